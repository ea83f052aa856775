# Sourced by clients.sh once the native clients have made keys on the token
# (RSA 2048 as ID 0a, EC P-256 as ID 0b, user PIN $pin): the DLL under Wine
# uses the same store through softtoken-probe.exe. A signature made by one
# build verifies with the other, and PKCS#1 v1.5 (deterministic) gives the
# same bytes from both.
probe_exe=${QTM_PROBE_EXE:-$win64/softtoken/softtoken-probe.exe}
winp() { local p; p=$(readlink -f -- "$1"); printf 'Z:%s' "${p//\//\\}"; }
wine_probe() {
    WINEPREFIX="$wineprefix" WINEDEBUG=-all QUENVAR_SOFTTOKEN_DIR="$winstore" wine_run "$wine" "$probe_exe" "$@"
}
same_file() { if cmp -s "$2" "$3"; then ok "$1"; else not_ok "$1"; fi; }

cross="$work/cross"
mkdir -p "$cross"
printf 'one message for both builds' >"$cross/msg"
for mech in SHA256-RSA-PKCS SHA256-RSA-PKCS-PSS ECDSA-SHA256; do
    id=0a; [[ $mech == ECDSA-* ]] && id=0b
    check "natively signed $mech" p11 --slot 0 --login --pin "$pin" --sign --id $id -m "$mech" \
        --input-file "$cross/msg" --output-file "$cross/native-$mech"
    check "the DLL under Wine signs $mech with the same key" wine_probe sign "$pin" $id "$mech" \
        "$(winp "$cross/msg")" "$(winp "$cross/.")\\wine-$mech"
    check "the DLL verifies the native $mech signature" wine_probe verify $id "$mech" \
        "$(winp "$cross/msg")" "$(winp "$cross/native-$mech")"
    check "the native module verifies the DLL's $mech signature" p11 --slot 0 --verify --id $id -m "$mech" \
        --input-file "$cross/msg" --signature-file "$cross/wine-$mech"
done
same_file "PKCS#1 v1.5 signatures of both builds are the same bytes" \
    "$cross/native-SHA256-RSA-PKCS" "$cross/wine-SHA256-RSA-PKCS"
check "openssl verifies the DLL's PSS signature" openssl dgst -sha256 -verify "$work/rsa.pem" \
    -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -signature "$cross/wine-SHA256-RSA-PKCS-PSS" "$cross/msg"
cp "$cross/native-ECDSA-SHA256" "$cross/bad-ec"
printf '\x01' | dd of="$cross/bad-ec" bs=1 seek=40 conv=notrunc 2>/dev/null
check_fails "the DLL refuses a changed ECDSA signature" wine_probe verify 0b ECDSA-SHA256 \
    "$(winp "$cross/msg")" "$(winp "$cross/bad-ec")"

check "the DLL decrypts what openssl encrypted to the token key" wine_probe decrypt "$pin" 0a RSA-PKCS \
    "$(winp "$work/pkcs1.bin")" "$(winp "$cross/.")\\plain"
same_file "the DLL's decryption gives the plain text back" "$work/plain.txt" "$cross/plain"

# An EC key made elsewhere carries no public point with its private half;
# the DLL takes it from the public key of the same ID and refuses the key
# without one.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$cross/ec-key.pem" >>"$log" 2>&1
openssl pkey -in "$cross/ec-key.pem" -pubout -out "$cross/ec-pub.pem" >>"$log" 2>&1
check "pkcs11-tool writes an EC private key made by openssl" p11 --slot 0 --login --pin "$pin" \
    --write-object "$cross/ec-key.pem" --type privkey --id 0c --label "Imported EC"
capture wine_probe sign "$pin" 0c ECDSA-SHA256 "$(winp "$cross/msg")" "$(winp "$cross/.")\\wine-imported"
expect "without its public key the DLL refuses it (CKR_KEY_TYPE_INCONSISTENT)" "$work/out" "^sign: 0x63([^0-9a-f]|$)"
check "natively it signs without the public key" p11 --slot 0 --login --pin "$pin" --sign --id 0c \
    -m ECDSA-SHA256 --input-file "$cross/msg" --output-file "$cross/native-imported"
check "pkcs11-tool writes the matching public key" p11 --slot 0 --login --pin "$pin" \
    --write-object "$cross/ec-pub.pem" --type pubkey --id 0c --label "Imported EC"
check "with its public key the DLL signs with it" wine_probe sign "$pin" 0c ECDSA-SHA256 \
    "$(winp "$cross/msg")" "$(winp "$cross/.")\\wine-imported"
check "the native module verifies that signature" p11 --slot 0 --verify --id 0c -m ECDSA-SHA256 \
    --input-file "$cross/msg" --signature-file "$cross/wine-imported"
