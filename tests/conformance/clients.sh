#!/usr/bin/env bash
# Real PKCS#11 clients against the software token.
#
# Usage:
#   bash tests/conformance/clients.sh NATIVE_BUILD_DIR [WIN64_BUILD_DIR WINEPREFIX]
#
#   NATIVE_BUILD_DIR  a native build without sanitizers (OpenSC and GnuTLS load
#                     the module into their own processes), holding
#                     softtoken/libquenvar11.so and softtoken/softtoken-ctl;
#                     QTM_P11_MODULE and QTM_P11_CTL, when set, name them instead.
#   WIN64_BUILD_DIR   optional: an x86_64 MinGW build holding
#                     softtoken/softtoken-ctl.exe (or QTM_P11_CTL_EXE), run under
#                     wine64 in WINEPREFIX, to check that both builds read and
#                     write the same store.
#
# Each run makes a fresh store in a temporary folder, drives OpenSC pkcs11-tool
# GnuTLS p11tool, OpenSSL (with its pkcs11 engine) and NSS against it and checks
# what they print and what the keys it makes do. The common client tasks of
# client_tasks.sh (NSS, Java, GnuTLS, OpenSC) run against ours and against
# SoftHSM2 as the control. Output: one line
# per check, "ok - NAME" or "not ok - NAME", then "clients: N passed, M failed".
# The exit status is non-zero when a check failed.
set -u

native=${1:-}
win64=${2:-}
wineprefix=${3:-}
if [[ -z "$native" && ( -z "${QTM_P11_MODULE:-}" || -z "${QTM_P11_CTL:-}" ) ]]; then
    sed -n '2,22p' "$0" >&2
    exit 2
fi
module=${QTM_P11_MODULE:-$native/softtoken/libquenvar11.so}
ctl=${QTM_P11_CTL:-$native/softtoken/softtoken-ctl}
ctl_exe=${QTM_P11_CTL_EXE:-${win64:+$win64/softtoken/softtoken-ctl.exe}}
# p11-kit looks for a relative module path in its own module folder.
module=$(realpath -- "$module")
ctl=$(realpath -- "$ctl")
[[ -n "$ctl_exe" ]] && ctl_exe=$(realpath -- "$ctl_exe")
[[ -n "$wineprefix" ]] && wineprefix=$(realpath -- "$wineprefix")
wine=${WINE64:-/usr/lib/wine/wine64}
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine_run.sh"

passed=0
failed=0
work=$(mktemp -d "${TMPDIR:-/tmp}/qtm-clients-XXXXXX")
log="$work/clients.log"
keep_work=0
trap '[[ $keep_work == 0 ]] && rm -rf "$work"' EXIT

ok() {
    echo "ok - $1"
    passed=$((passed + 1))
}

not_ok() {
    echo "not ok - $1"
    failed=$((failed + 1))
    keep_work=1
    # The output that made the check fail, indented, for the reader.
    if [[ -n "${2:-}" && -f "$2" ]]; then sed 's/^/#   /' "$2" | tail -n 25; fi
}

# check NAME COMMAND...: the command must succeed; its output goes to $work/out.
check() {
    local name=$1
    shift
    if "$@" >"$work/out" 2>&1; then ok "$name"; else not_ok "$name" "$work/out"; fi
    cat "$work/out" >>"$log"
}

# check_fails NAME COMMAND...: the command must fail.
check_fails() {
    local name=$1
    shift
    if "$@" >"$work/out" 2>&1; then not_ok "$name" "$work/out"; else ok "$name"; fi
    cat "$work/out" >>"$log"
}

# capture COMMAND...: output to $work/out whatever the exit status (p11tool
# fails when it finds nothing to list).
capture() {
    "$@" >"$work/out" 2>&1
    cat "$work/out" >>"$log"
}

# expect NAME FILE PATTERN: FILE has a line matching the extended regex.
expect() {
    if grep -Eq -- "$3" "$2"; then ok "$1"; else not_ok "$1" "$2"; fi
}

# expect_not NAME FILE PATTERN: no line of FILE matches.
expect_not() {
    if grep -Eq -- "$3" "$2"; then not_ok "$1" "$2"; else ok "$1"; fi
}

p11() { pkcs11-tool --module "$module" "$@"; }

export QUENVAR_SOFTTOKEN_DIR="$work/store"
so_pin=saffron
user_pin=135790
new_pin=246802
label="Clients Token"
serial=5150AB12

for tool in pkcs11-tool p11tool openssl certutil modutil; do
    if ! command -v "$tool" >/dev/null; then not_ok "$tool is installed"; fi
done

check "softtoken-ctl init makes a store" "$ctl" init --slots 2 --pin-cost 1000
check "softtoken-ctl insert puts a token in slot 0" "$ctl" insert 0 --label "$label" --serial "$serial"

# --- pkcs11-tool: slots and tokens ---------------------------------------
check "pkcs11-tool -L" p11 -L
cp "$work/out" "$work/slots"
expect "-L shows the token label" "$work/slots" "token label +: $label\$"
expect "-L shows the serial number" "$work/slots" "serial num +: $serial\$"
expect "-L shows the second slot" "$work/slots" "^Slot 1 \\(0x1\\)"
expect "-L shows the second slot empty" "$work/slots" "^ +\\(empty\\)\$"

check "pkcs11-tool -T" p11 -T
cp "$work/out" "$work/tokens"
expect "-T shows the token label" "$work/tokens" "token label +: $label\$"
expect "-T shows the model" "$work/tokens" "token model +: QV-R1\$"
expect "-T shows the token initialised without a user PIN" "$work/tokens" \
    "token flags +:.*token initialized"
expect_not "-T shows no user PIN yet" "$work/tokens" "PIN initialized"

# --- initialisation and PINs ----------------------------------------------
check "pkcs11-tool --init-token" p11 --slot 0 --init-token --label "Renamed Token" --so-pin "$so_pin"
check "pkcs11-tool -T after --init-token" p11 -T
expect "--init-token stored the new label" "$work/out" "token label +: Renamed Token\$"
check_fails "--init-token refuses a wrong SO PIN" \
    p11 --slot 0 --init-token --label "Never" --so-pin wrong-so
check "pkcs11-tool --init-pin" p11 --slot 0 --login --login-type so --so-pin "$so_pin" \
    --init-pin --new-pin "$user_pin"
check "pkcs11-tool -T after --init-pin" p11 -T
expect "--init-pin set the user PIN" "$work/out" "token flags +:.*PIN initialized"
check "pkcs11-tool --login with the user PIN" p11 --slot 0 --login --pin "$user_pin" -O

# --- a certificate ---------------------------------------------------------
if openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -subj "/CN=Quenvar Clients Test" -days 30 >>"$log" 2>&1 &&
    openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der" >>"$log" 2>&1; then
    ok "openssl makes a DER certificate"
else
    not_ok "openssl makes a DER certificate" "$log"
fi
check "pkcs11-tool --write-object of the certificate" p11 --slot 0 --login --pin "$user_pin" \
    --write-object "$work/cert.der" --type cert --label "Client Cert" --id 4a5b6c
check "pkcs11-tool -O" p11 --slot 0 --login --pin "$user_pin" -O
cp "$work/out" "$work/objects"
expect "-O lists the certificate's label" "$work/objects" "label: +Client Cert\$"
expect "-O lists the certificate's ID" "$work/objects" "ID: +4a5b6c\$"
expect "-O lists the certificate's subject" "$work/objects" "subject: +DN: CN ?= ?Quenvar Clients Test"
check "pkcs11-tool --read-object gives the certificate back" p11 --slot 0 \
    --read-object --type cert --label "Client Cert" --output-file "$work/back.der"
if cmp -s "$work/cert.der" "$work/back.der"; then ok "the certificate read back is the one written"
else not_ok "the certificate read back is the one written"; fi

# --- GnuTLS p11tool ----------------------------------------------------------
p11tool_run() { p11tool --provider "$module" "$@"; }
check "p11tool --list-tokens" p11tool_run --list-tokens
cp "$work/out" "$work/p11tokens"
expect "p11tool shows the token label" "$work/p11tokens" "Label: Renamed Token\$"
expect "p11tool shows the serial number" "$work/p11tokens" "Serial: $serial\$"
expect "p11tool shows the model" "$work/p11tokens" "Model: QV-R1\$"
check "p11tool --list-all-certs" p11tool_run --list-all-certs "pkcs11:token=Renamed%20Token"
cp "$work/out" "$work/p11certs"
expect "p11tool lists the certificate's label" "$work/p11certs" "Label: Client Cert\$"
expect "p11tool lists the certificate's ID" "$work/p11certs" "ID: 4a:5b:6c\$"
check "p11tool --login --list-all" env GNUTLS_PIN="$user_pin" p11tool --provider "$module" \
    --login --list-all "pkcs11:token=Renamed%20Token"
expect "p11tool --list-all with login shows the certificate" "$work/out" "Label: Client Cert\$"

# --- deleting ------------------------------------------------------------------
check "pkcs11-tool --delete-object" p11 --slot 0 --login --pin "$user_pin" \
    --delete-object --type cert --label "Client Cert"
check "pkcs11-tool -O after the deletion" p11 --slot 0 --login --pin "$user_pin" -O
expect_not "the certificate is gone for pkcs11-tool" "$work/out" "Client Cert"
capture p11tool_run --list-all-certs "pkcs11:token=Renamed%20Token"
expect_not "the certificate is gone for p11tool" "$work/out" "Client Cert"

# --- a private data object, seen only after login ---------------------------------
printf 'private note' >"$work/note.txt"
check "pkcs11-tool --write-object of a private data object" p11 --slot 0 --login --pin "$user_pin" \
    --write-object "$work/note.txt" --type data --label "Private Note" --private
capture p11tool_run --list-all "pkcs11:token=Renamed%20Token"
expect_not "p11tool without login does not list the private object" "$work/out" "Private Note"
check "p11tool --login --list-all with the private object" env GNUTLS_PIN="$user_pin" \
    p11tool --provider "$module" --login --list-all "pkcs11:token=Renamed%20Token"
expect "p11tool with login lists the private object" "$work/out" "Label: Private Note\$"

# --- changing the user PIN ---------------------------------------------------------
check "pkcs11-tool --change-pin" p11 --slot 0 --login --pin "$user_pin" --change-pin \
    --new-pin "$new_pin"
check_fails "the old PIN no longer logs in" p11 --slot 0 --login --pin "$user_pin" -O
check "the new PIN logs in" p11 --slot 0 --login --pin "$new_pin" -O
check "p11tool logs in with the new PIN" env GNUTLS_PIN="$new_pin" p11tool --provider "$module" \
    --login --list-all "pkcs11:token=Renamed%20Token"
expect "p11tool with the new PIN lists the private object" "$work/out" "Label: Private Note\$"
capture env GNUTLS_PIN="$user_pin" p11tool --provider "$module" --login --list-all \
    "pkcs11:token=Renamed%20Token"
expect_not "p11tool with the old PIN does not list the private object" "$work/out" "Private Note"

# --- keys made on the token, used by real clients ------------------------------------
pin=$new_pin
printf 'a message to sign' >"$work/msg.txt"
check "pkcs11-tool --keypairgen RSA 2048" p11 --slot 0 --login --pin "$pin" --keypairgen \
    --key-type rsa:2048 --id 0a --label "Client RSA"
check "pkcs11-tool --keypairgen EC P-256" p11 --slot 0 --login --pin "$pin" --keypairgen \
    --key-type EC:prime256v1 --id 0b --label "Client EC"
check "pkcs11-tool -O lists the generated keys" p11 --slot 0 --login --pin "$pin" -O
expect "the RSA private key is listed" "$work/out" "^Private Key Object; RSA"
expect "the EC public key is listed" "$work/out" "^Public Key Object; EC"
expect "generated keys are local" "$work/out" "Access: +.*local"
expect "generated private keys are never extractable" "$work/out" "Access: +.*never extractable"
check "pkcs11-tool exports the RSA public key" p11 --slot 0 --read-object --type pubkey --id 0a \
    --output-file "$work/rsa.der"
check "openssl reads the RSA public key" openssl pkey -pubin -inform DER -in "$work/rsa.der" -out "$work/rsa.pem"
check "pkcs11-tool exports the EC public key" p11 --slot 0 --read-object --type pubkey --id 0b \
    --output-file "$work/ec.der"
check "openssl reads the EC public key" openssl pkey -pubin -inform DER -in "$work/ec.der" -out "$work/ec.pem"

for mech in SHA256-RSA-PKCS SHA384-RSA-PKCS SHA256-RSA-PKCS-PSS; do
    check "pkcs11-tool --sign $mech" p11 --slot 0 --login --pin "$pin" --sign --id 0a -m "$mech" \
        --input-file "$work/msg.txt" --output-file "$work/sig-$mech"
    check "pkcs11-tool --verify $mech" p11 --slot 0 --verify --id 0a -m "$mech" \
        --input-file "$work/msg.txt" --signature-file "$work/sig-$mech"
done
check "openssl verifies the SHA256-RSA-PKCS signature" openssl dgst -sha256 -verify "$work/rsa.pem" \
    -signature "$work/sig-SHA256-RSA-PKCS" "$work/msg.txt"
check "openssl verifies the SHA256-RSA-PKCS-PSS signature" openssl dgst -sha256 -verify "$work/rsa.pem" \
    -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -signature "$work/sig-SHA256-RSA-PKCS-PSS" \
    "$work/msg.txt"
check "pkcs11-tool --sign ECDSA-SHA256" p11 --slot 0 --login --pin "$pin" --sign --id 0b -m ECDSA-SHA256 \
    --signature-format openssl --input-file "$work/msg.txt" --output-file "$work/sig-ec"
check "openssl verifies the ECDSA signature" openssl dgst -sha256 -verify "$work/ec.pem" \
    -signature "$work/sig-ec" "$work/msg.txt"
printf 'x' >>"$work/msg.txt"
check_fails "a changed message does not verify" openssl dgst -sha256 -verify "$work/rsa.pem" \
    -signature "$work/sig-SHA256-RSA-PKCS" "$work/msg.txt"

printf 'for the token only' >"$work/plain.txt"
check "openssl encrypts with OAEP SHA-256 to the token key" openssl pkeyutl -encrypt -pubin -inkey "$work/rsa.pem" \
    -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 \
    -in "$work/plain.txt" -out "$work/oaep.bin"
check "pkcs11-tool --decrypt RSA-PKCS-OAEP" p11 --slot 0 --login --pin "$pin" --decrypt --id 0a \
    -m RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256 --input-file "$work/oaep.bin" \
    --output-file "$work/oaep.out"
if cmp -s "$work/plain.txt" "$work/oaep.out"; then ok "OAEP decryption gives the plain text back"
else not_ok "OAEP decryption gives the plain text back"; fi
check "openssl encrypts with PKCS#1 v1.5 to the token key" openssl pkeyutl -encrypt -pubin -inkey "$work/rsa.pem" \
    -in "$work/plain.txt" -out "$work/pkcs1.bin"
check "pkcs11-tool --decrypt RSA-PKCS" p11 --slot 0 --login --pin "$pin" --decrypt --id 0a -m RSA-PKCS \
    --input-file "$work/pkcs1.bin" --output-file "$work/pkcs1.out"
if cmp -s "$work/plain.txt" "$work/pkcs1.out"; then ok "PKCS#1 decryption gives the plain text back"
else not_ok "PKCS#1 decryption gives the plain text back"; fi

# --- OpenSSL's pkcs11 engine ------------------------------------------------------------
engine_so=$(ls /usr/lib/*/engines-3/pkcs11.so 2>/dev/null | head -1)
if [[ -z "$engine_so" ]]; then not_ok "the OpenSSL pkcs11 engine is installed"; else
    printf '%s\n' "openssl_conf = init" "[init]" "engines = engines" "[engines]" "pkcs11 = pkcs11_section" \
        "[pkcs11_section]" "engine_id = pkcs11" "dynamic_path = $engine_so" "MODULE_PATH = $module" "init = 0" \
        >"$work/openssl.cnf"
    key_uri="pkcs11:token=Renamed%20Token;object=Client%20RSA;type=private"
    ossl() { OPENSSL_CONF="$work/openssl.cnf" openssl "$@"; }
    check "the engine makes a certificate with the token key" ossl req -new -x509 -engine pkcs11 -keyform engine \
        -key "$key_uri" -passin "pass:$pin" -subj "/CN=Quenvar Token Key" -days 30 -out "$work/token-cert.pem"
    check "openssl checks the certificate's own signature" openssl verify -CAfile "$work/token-cert.pem" \
        "$work/token-cert.pem"
    printf 'signed through the engine' >"$work/engine-msg.txt"
    check "the engine signs with the token key" ossl dgst -sha256 -engine pkcs11 -keyform engine -sign "$key_uri" \
        -passin "pass:$pin" -out "$work/engine-sig" "$work/engine-msg.txt"
    openssl x509 -in "$work/token-cert.pem" -pubkey -noout >"$work/token-cert-pub.pem" 2>>"$log"
    check "openssl verifies the engine's signature with the certificate" openssl dgst -sha256 \
        -verify "$work/token-cert-pub.pem" -signature "$work/engine-sig" "$work/engine-msg.txt"
    openssl x509 -in "$work/token-cert.pem" -outform DER -out "$work/token-cert.der" 2>>"$log"
    check "pkcs11-tool stores the certificate beside its key" p11 --slot 0 --login --pin "$pin" \
        --write-object "$work/token-cert.der" --type cert --id 0a --label "Client RSA"
fi

# --- NSS ---------------------------------------------------------------------------------
nssdb="sql:$work/nss"
mkdir -p "$work/nss"
printf '%s\n' "$pin" >"$work/nss-pin"
check "certutil makes an NSS database" certutil -N -d "$nssdb" --empty-password
check "modutil -add loads the module" modutil -dbdir "$nssdb" -add "Quenvar Software Token" -libfile "$module" -force
check "certutil -L -h lists the token's certificates" certutil -L -d "$nssdb" -h "Renamed Token" -f "$work/nss-pin"
expect "NSS sees the certificate" "$work/out" "^Renamed Token:Client RSA"
check "certutil -K -h lists the token's keys" certutil -K -d "$nssdb" -h "Renamed Token" -f "$work/nss-pin"
expect "NSS sees the RSA key" "$work/out" "rsa +[0-9a-f]+ +.*Client RSA"
expect "NSS sees the EC key" "$work/out" "ec +[0-9a-f]+ +.*Client EC"

# --- the common client tasks, ours beside SoftHSM2 --------------------------------------
source "$(dirname "${BASH_SOURCE[0]}")/client_tasks.sh"

# --- one store for the native and the Windows build ----------------------------------
if [[ -n "$ctl_exe" && -n "$wineprefix" ]]; then
    # Wine maps / to drive Z:.
    winstore="Z:${QUENVAR_SOFTTOKEN_DIR//\//\\}"
    wine_ctl() {
        WINEPREFIX="$wineprefix" WINEDEBUG=-all QUENVAR_SOFTTOKEN_DIR="$winstore" \
            wine_run "$wine" "$ctl_exe" "$@"
    }
    check "softtoken-ctl.exe status reads the native store" wine_ctl status
    cp "$work/out" "$work/winstatus"
    expect "softtoken-ctl.exe sees the label set through the native module" "$work/winstatus" \
        "Renamed Token"
    expect "softtoken-ctl.exe sees the serial number" "$work/winstatus" "$serial"
    check "softtoken-ctl.exe inserts a token into the native store" \
        wine_ctl insert 1 --label "Wine Token" --serial W1NE0001
    check "pkcs11-tool -L after the Windows insertion" p11 -L
    expect "pkcs11-tool lists the token inserted by the .exe" "$work/out" "token label +: Wine Token\$"
    expect "pkcs11-tool shows its serial number" "$work/out" "serial num +: W1NE0001\$"
    check "the native tool reads the store after the .exe wrote it" "$ctl" status
    expect "the native status shows both tokens" "$work/out" "Wine Token"
    source "$(dirname "${BASH_SOURCE[0]}")/cross_build.sh"
fi

if [[ $keep_work == 1 ]]; then echo "# work folder kept: $work"; fi
echo "clients: $passed passed, $failed failed"
[[ $failed == 0 ]]
