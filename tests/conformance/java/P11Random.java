// Draws random bytes through Java's PKCS#11 provider, as an application asks
// for SecureRandom.getInstance("PKCS11"). Argument: the provider's
// configuration file. Prints the algorithm, the provider and two draws in hex.
import java.security.Provider;
import java.security.SecureRandom;
import java.security.Security;
import java.util.HexFormat;

public class P11Random {
    public static void main(String[] args) throws Exception {
        Provider provider = Security.getProvider("SunPKCS11").configure(args[0]);
        Security.addProvider(provider);
        SecureRandom random = SecureRandom.getInstance("PKCS11");
        byte[] first = new byte[32], second = new byte[32];
        random.nextBytes(first);
        random.nextBytes(second);
        System.out.println("algorithm: " + random.getAlgorithm());
        System.out.println("provider: " + random.getProvider().getName());
        System.out.println("first: " + HexFormat.of().formatHex(first));
        System.out.println("second: " + HexFormat.of().formatHex(second));
    }
}
