# Sourced by clients.sh: the common tasks people do with a token through the
# clients they already use, each run against our module and against SoftHSM2
# as the control in the same run, each checked by what a user would look at.
#
#   NSS       pk12util -i of an RSA and an EC PFX (certificate and key listed
#             by certutil -L / -K under the PFX's nickname); certutil -R with
#             a key made on the token (the request verifies, its key is listed)
#   Java      keytool -genkeypair -keyalg EC and -changealias (the new alias
#             listed, the old one gone); SecureRandom.getInstance("PKCS11")
#   GnuTLS    p11tool --set-label (the new label listed by p11tool and by
#             pkcs11-tool, another process)
#   OpenSC    pkcs11-tool --derive with ECDH: the token's secret equals
#             OpenSSL's for the same two keys, and a second token key's
#
# Uses clients.sh's check/expect helpers, $work and $log. Needs $module (ours).

tasks_pin=135790
tasks_so_pin=saffron
java_src="$(dirname "${BASH_SOURCE[0]}")/java/P11Random.java"

# The PFX files both tokens import: an RSA and an EC key with their certificates.
tasks_fixtures() {
    local f="$work/tasks"
    mkdir -p "$f"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$f/rsa.key" -out "$f/rsa.crt" -subj "/CN=Task RSA" \
        -days 30 >>"$log" 2>&1 &&
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$f/ec.key" \
            -out "$f/ec.crt" -subj "/CN=Task EC" -days 30 >>"$log" 2>&1 &&
        openssl pkcs12 -export -in "$f/rsa.crt" -inkey "$f/rsa.key" -name "Task RSA Nick" \
            -passout pass:pfx-secret -out "$f/rsa.p12" >>"$log" 2>&1 &&
        openssl pkcs12 -export -in "$f/ec.crt" -inkey "$f/ec.key" -name "Task EC Nick" \
            -passout pass:pfx-secret -out "$f/ec.p12" >>"$log" 2>&1 &&
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$f/peer.pem" >>"$log" 2>&1 &&
        openssl pkey -in "$f/peer.pem" -pubout -outform DER -out "$f/peer-pub.der" >>"$log" 2>&1 &&
        printf 'pfx-secret\n' >"$f/pfx-pass" && printf '%s\n' "$tasks_pin" >"$f/pin" &&
        head -c 64 /dev/urandom >"$f/noise"
}

# run_tasks TAG MODULE TOKEN_LABEL SLOT_ID: every task against one module. The
# caller has set the module's environment (its store or configuration).
run_tasks() {
    local tag=$1 mod=$2 token=$3 slot=$4
    local f="$work/tasks" d="$work/tasks-$tag"
    local uri_token=${token// /%20}
    mkdir -p "$d/nss"
    local nss="sql:$d/nss"
    tp11() { pkcs11-tool --module "$mod" --slot "$slot" "$@"; }

    # --- NSS: PFX import and a request with a key made on the token --------------
    check "[$tag] certutil makes an NSS database" certutil -N -d "$nss" --empty-password
    check "[$tag] modutil adds the module" modutil -dbdir "$nss" -add "Task Module" -libfile "$mod" -force
    check "[$tag] pk12util -i imports the RSA PFX to the token" pk12util -i "$f/rsa.p12" -d "$nss" \
        -h "$token" -k "$f/pin" -w "$f/pfx-pass"
    check "[$tag] pk12util -i imports the EC PFX to the token" pk12util -i "$f/ec.p12" -d "$nss" \
        -h "$token" -k "$f/pin" -w "$f/pfx-pass"
    check "[$tag] certutil -L lists the token's certificates" certutil -L -d "$nss" -h "$token" -f "$f/pin"
    expect "[$tag] certutil -L shows the RSA certificate's nickname" "$work/out" "^$token:Task RSA Nick +u,u,u"
    expect "[$tag] certutil -L shows the EC certificate's nickname" "$work/out" "^$token:Task EC Nick +u,u,u"
    check "[$tag] certutil -K lists the token's keys" certutil -K -d "$nss" -h "$token" -f "$f/pin"
    cp "$work/out" "$d/keys-after-import"
    expect "[$tag] certutil -K shows the RSA key under its nickname" "$d/keys-after-import" \
        "rsa +[0-9a-f]{40} +Task RSA Nick\$"
    expect "[$tag] certutil -K shows the EC key under its nickname" "$d/keys-after-import" \
        "ec +[0-9a-f]{40} +Task EC Nick\$"
    expect_not "[$tag] no key is left without its certificate" "$d/keys-after-import" "orphan"
    check "[$tag] pkcs11-tool -O lists the imported objects" tp11 --login --pin "$tasks_pin" -O
    expect "[$tag] the RSA private key carries the nickname as its label" "$work/out" "label: +Task RSA Nick\$"

    check "[$tag] certutil -R makes a request with a new EC key on the token" certutil -R -d "$nss" -h "$token" \
        -f "$f/pin" -s "CN=Task Request" -k ec -q nistp256 -z "$f/noise" -o "$d/req.der"
    check "[$tag] openssl verifies the request's signature" openssl req -verify -in "$d/req.der" -inform DER -noout
    local keyid
    keyid=$(openssl req -in "$d/req.der" -inform DER -pubkey -noout 2>>"$log" | openssl pkey -pubin -outform DER 2>>"$log" |
        tail -c 65 | sha1sum | cut -c1-40)
    check "[$tag] certutil -K after the request" certutil -K -d "$nss" -h "$token" -f "$f/pin"
    expect "[$tag] certutil -K lists the request's key by its ID" "$work/out" "ec +$keyid +\\(orphan\\)\$"

    # --- GnuTLS: relabel an object -------------------------------------------------
    check "[$tag] p11tool --set-label renames the RSA certificate" env GNUTLS_PIN="$tasks_pin" \
        p11tool --provider "$mod" --login --set-label "Relabelled RSA" \
        "pkcs11:token=$uri_token;object=Task%20RSA%20Nick;type=cert"
    check "[$tag] p11tool --list-all-certs after the relabelling" p11tool --provider "$mod" \
        --list-all-certs "pkcs11:token=$uri_token"
    expect "[$tag] p11tool lists the new label" "$work/out" "Label: Relabelled RSA\$"
    expect_not "[$tag] p11tool lists the old label no more" "$work/out" "Label: Task RSA Nick\$"
    check "[$tag] pkcs11-tool -O --type cert in another process" tp11 -O --type cert
    expect "[$tag] pkcs11-tool sees the new label" "$work/out" "label: +Relabelled RSA\$"

    # --- Java: keytool and the provider's random numbers ----------------------------
    printf 'name = Tasks%s\nlibrary = %s\nslot = %s\n' "$tag" "$mod" "$slot" >"$d/java.cfg"
    local kt=(keytool -keystore NONE -storetype PKCS11 -addprovider SunPKCS11 -providerArg "$d/java.cfg"
        -storepass "$tasks_pin")
    check "[$tag] keytool -genkeypair -keyalg EC" "${kt[@]}" -genkeypair -alias "java-ec" -keyalg EC \
        -groupname secp256r1 -dname "CN=Java EC" -validity 30
    check "[$tag] keytool -changealias" "${kt[@]}" -changealias -alias "java-ec" -destalias "java-ec-renamed"
    check "[$tag] keytool -list" "${kt[@]}" -list
    expect "[$tag] keytool lists the new alias with its key" "$work/out" "^java-ec-renamed, PrivateKeyEntry,"
    expect_not "[$tag] keytool lists the old alias no more" "$work/out" "^java-ec,"
    check "[$tag] Java SecureRandom.getInstance(\"PKCS11\")" java "$java_src" "$d/java.cfg"
    cp "$work/out" "$d/random"
    expect "[$tag] the random numbers come from the token's provider" "$d/random" "^provider: SunPKCS11-Tasks$tag\$"
    expect "[$tag] a draw has 32 bytes" "$d/random" "^first: [0-9a-f]{64}\$"
    if [[ $(grep '^first:' "$d/random" | cut -c8-) != "$(grep '^second:' "$d/random" | cut -c9-)" ]]; then
        ok "[$tag] two draws differ"
    else not_ok "[$tag] two draws differ" "$d/random"; fi

    # --- OpenSC: ECDH with a key on the token ------------------------------------------
    check "[$tag] pkcs11-tool --keypairgen of an EC key for deriving" tp11 --login --pin "$tasks_pin" --keypairgen \
        --key-type EC:prime256v1 --id 3a --label "ECDH A" --usage-derive
    check "[$tag] pkcs11-tool --keypairgen of a second one" tp11 --login --pin "$tasks_pin" --keypairgen \
        --key-type EC:prime256v1 --id 3b --label "ECDH B" --usage-derive
    check "[$tag] pkcs11-tool exports the first public key" tp11 --read-object --type pubkey --id 3a \
        --output-file "$d/a-pub.der"
    openssl pkey -pubin -inform DER -in "$d/a-pub.der" -out "$d/a-pub.pem" >>"$log" 2>&1
    check "[$tag] pkcs11-tool --derive with the token key and OpenSSL's public key" tp11 --login \
        --pin "$tasks_pin" --derive -m ECDH1-DERIVE --id 3a --input-file "$f/peer-pub.der" \
        --output-file "$d/token-secret"
    check "[$tag] openssl derives with its key and the token's public key" openssl pkeyutl -derive \
        -inkey "$f/peer.pem" -peerkey "$d/a-pub.pem" -out "$d/openssl-secret"
    if [[ -s "$d/token-secret" ]] && cmp -s "$d/token-secret" "$d/openssl-secret"; then
        ok "[$tag] both sides have the same secret"
    else not_ok "[$tag] both sides have the same secret"; fi
    check "[$tag] pkcs11-tool --derive with the second token key and the first's public key" tp11 --login \
        --pin "$tasks_pin" --derive -m ECDH1-DERIVE --id 3b --input-file "$d/a-pub.der" --output-file "$d/b-secret"
    check "[$tag] pkcs11-tool exports the second public key" tp11 --read-object --type pubkey --id 3b \
        --output-file "$d/b-pub.der"
    check "[$tag] pkcs11-tool --derive with the first token key and the second's public key" tp11 --login \
        --pin "$tasks_pin" --derive -m ECDH1-DERIVE --id 3a --input-file "$d/b-pub.der" --output-file "$d/a-secret"
    if [[ -s "$d/a-secret" ]] && cmp -s "$d/a-secret" "$d/b-secret"; then
        ok "[$tag] two token keys reach the same secret"
    else not_ok "[$tag] two token keys reach the same secret"; fi
}

for tool in pk12util keytool java; do
    if ! command -v "$tool" >/dev/null; then not_ok "$tool is installed"; fi
done
if tasks_fixtures; then ok "openssl makes the tasks' PFX files and keys"
else not_ok "openssl makes the tasks' PFX files and keys" "$log"; fi

# Ours: a token of its own in a store of its own.
tasks_store="$work/tasks-store"
saved_store=$QUENVAR_SOFTTOKEN_DIR
export QUENVAR_SOFTTOKEN_DIR="$tasks_store"
check "[ours] softtoken-ctl makes the tasks' store" "$ctl" init --slots 1 --pin-cost 1000
check "[ours] softtoken-ctl inserts the tasks' token" "$ctl" insert 0 --label "Tasks Token"
check "[ours] the tasks' token gets its label and SO PIN" pkcs11-tool --module "$module" --slot 0 \
    --init-token --label "Tasks Token" --so-pin "$tasks_so_pin"
check "[ours] the tasks' token gets its user PIN" pkcs11-tool --module "$module" --slot 0 --login \
    --login-type so --so-pin "$tasks_so_pin" --init-pin --new-pin "$tasks_pin"
run_tasks ours "$module" "Tasks Token" 0
export QUENVAR_SOFTTOKEN_DIR="$saved_store"

# SoftHSM2: the control, with its tokens in the work folder.
softhsm_module=${QTM_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
mkdir -p "$work/softhsm-tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/softhsm-tokens" \
    >"$work/softhsm2.conf"
export SOFTHSM2_CONF="$work/softhsm2.conf"
check "[softhsm2] softhsm2-util makes the control token" softhsm2-util --init-token --free --label "Control Token" \
    --so-pin "$tasks_so_pin" --pin "$tasks_pin"
softhsm_slot=$(sed -n 's/.*reassigned to slot \([0-9]*\).*/\1/p' "$work/out")
if [[ -n "$softhsm_slot" ]]; then
    run_tasks softhsm2 "$softhsm_module" "Control Token" "$softhsm_slot"
else
    not_ok "[softhsm2] softhsm2-util names the control token's slot" "$work/out"
fi
unset SOFTHSM2_CONF
