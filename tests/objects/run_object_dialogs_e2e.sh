#!/usr/bin/env bash
# The object list's "Properties" and "Rename..." dialogs in the real
# QuenvarTokenManager.exe (x86_64 build) under wine64 and Xvfb, driven from
# outside by the end-to-end driver, against what pkcs11-tool reads from the
# same token.
# Usage: tests/objects/run_object_dialogs_e2e.sh BUILD_DIR ours|softhsm
#   ours     the software token (win64 Quenvar11.dll), its store made by
#            softtoken-ctl and read natively by pkcs11-tool through
#            BUILD_DIR/native/softtoken/libquenvar11.so
#   softhsm  the program through the Wine bridge in front of SoftHSM2
# Objects of each type are made by pkcs11-tool and openssl (an RSA and an EC
# key pair, a certificate with the RSA pair's ID, a data object); the program
# logs in, lists, shows the properties of each type, renames the RSA pair
# (its certificate follows), one key alone, and a public object logged out.
# Prints "ok - NAME" / "not ok - NAME" per check and
# "object-dialogs-e2e-MODE: N passed, M failed"; screenshots of both
# dialogs go to BUILD_DIR/win64/object-dialogs-e2e-MODE/.
set -uo pipefail
build=$(readlink -f "$1")
mode=${2:-ours}
tree="$build/win64"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX="${WINEPREFIX:-$build/wine64-prefix}" WINEDEBUG=-all
WINE64=/usr/lib/wine/wine64

source "$here/../../scripts/wine_run.sh"
xvfb_again QTM_E2E_INNER "$0" "$@"
winpath() { local p; p=$(readlink -f "$1"); printf 'Z:%s' "${p//\//\\}"; }

out="$tree/object-dialogs-e2e-$mode"
rm -rf "$out"; mkdir -p "$out/app"
cp "$tree/app/QuenvarTokenManager.exe" "$tree/host/QuenvarModuleHost.exe" "$out/app/"
driver="$tree/tests/e2e/qtm_e2e_driver.exe"
exe=$(winpath "$out/app/QuenvarTokenManager.exe")

source "$here/../checks.sh"
run_driver() { CASE="${E2E_CASE:-}" driver_run "$out/driver.txt" "$WINE64" "$driver" "$@"; }
shot() { import -window root "$out/$1" && test -s "$out/$1"; }
PIN=123456

case "$mode" in
ours)
  mkdir -p "$out/module"
  cp "$tree/softtoken/Quenvar11.dll" "$tree/softtoken/softtoken-ctl.exe" "$out/module/"
  native="$build/native/softtoken/libquenvar11.so"
  store="$out/store"
  export QUENVAR_SOFTTOKEN_DIR; QUENVAR_SOFTTOKEN_DIR=$(winpath "$store")
  export WINEPATH; WINEPATH=$(winpath "$out/module")
  TOKEN="Quenvar Model-R1"
  ctl() { wine_run "$WINE64" "$out/module/softtoken-ctl.exe" --dir "$QUENVAR_SOFTTOKEN_DIR" "$@" >/dev/null </dev/null; }
  # pkcs11-tool reads the same store through the native module.
  p11() { QUENVAR_SOFTTOKEN_DIR="$store" pkcs11-tool --module "$native" "$@" 2>/dev/null; }
  make_token() { ctl init --slots 1 --pin-cost 1000 && ctl insert 0 &&
    p11 --login --login-type so --so-pin saffron --init-pin --new-pin "$PIN" >/dev/null; }
  ;;
softhsm)
  source "$here/../bridge/bridge_env.sh"
  SH=/usr/lib/softhsm/libsofthsm2.so
  bridge_env "$build" "$SH"
  export WINEPATH; WINEPATH=$(winpath "$build/bridge")
  export SOFTHSM2_CONF="$out/softhsm2.conf"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$out/tokens" >"$SOFTHSM2_CONF"
  TOKEN="Props A"
  p11() { pkcs11-tool --module "$SH" --token-label "$TOKEN" "$@" 2>/dev/null; }
  make_token() { mkdir -p "$out/tokens" &&
    softhsm2-util --init-token --free --label "$TOKEN" --so-pin so-secret --pin "$PIN" >/dev/null; }
  ;;
*) echo "mode: ours or softhsm" >&2; exit 2 ;;
esac

login_pin() { run_driver click 101; run_driver fill "Login to token" 1003 "$1"; run_driver press "Login to token" 1; }
# objects: one line per object as pkcs11-tool lists it, "KIND|ID|LABEL".
objects() {
  p11 --login --pin "$PIN" -O | awk '
    function flush() { if (k != "") print k "|" i "|" l; k = "" }
    /^[^ ]/ { flush(); i = ""; l = "" }
    /^Public Key Object/ { k = "pub" } /^Private Key Object/ { k = "priv" }
    /^Certificate Object/ { k = "cert" } /^Data object/ { k = "data" }
    /^ +label:/ { sub(/^ +label: +/, ""); gsub(/\047/, ""); l = $0 }
    /^ +ID:/ { i = $2 }
    END { flush() }'
}
# field HEADER NAME: the value of NAME ("label:", "Usage:" ...) in the first
# object of `pkcs11-tool -O` whose header line begins with HEADER.
field() {
  awk -v h="$1" -v f="$2" 'index($0, h) == 1 {on = 1; next} /^[^ ]/ {on = 0}
    on && $1 == f {sub(/^ +[^ ]+ +/, ""); gsub(/\047/, ""); print; exit}' <<<"$listing"
}
has_object() { objects | grep -qxF "$1"; }
upper() { tr a-f A-F; }

# The properties of one key as pkcs11-tool sees it: label, ID, its usage and
# access flags as booleans.
key_properties() { # TYPE HEADER
  local type=$1 header=$2 usage access u
  E2E_CASE="$type" run_driver open-properties "$type"
  E2E_CASE="$type" run_driver expect-property CKA_LABEL "$(field "$header" label:)"
  E2E_CASE="$type" run_driver expect-property CKA_ID "$(field "$header" ID: | upper)"
  usage=$(field "$header" Usage: | tr -d ,)
  for u in $usage; do E2E_CASE="$type" run_driver expect-property "CKA_${u^^}" Yes; done
  access=$(field "$header" Access:)
  [[ "$access" == *"always sensitive"* ]] && E2E_CASE="$type" run_driver expect-property CKA_ALWAYS_SENSITIVE Yes
  [[ "$access" == *"never extractable"* ]] && E2E_CASE="$type" run_driver expect-property CKA_NEVER_EXTRACTABLE Yes
  [[ "$access" == *"local"* ]] && E2E_CASE="$type" run_driver expect-property CKA_LOCAL Yes
  if [[ "$access" == sensitive* ]]; then
    E2E_CASE="$type" run_driver expect-property CKA_SENSITIVE Yes
    E2E_CASE="$type" run_driver expect-property CKA_PRIVATE Yes
  fi
}

echo "# objects of each type made by pkcs11-tool and openssl ($mode)"
check "a token with a user PIN" make_token
check "an RSA 2048 key pair" p11 --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id 01 --label rsa-pair
check "an EC P-256 key pair" p11 --login --pin "$PIN" --keypairgen --key-type EC:prime256v1 --id 02 --label ec-pair
check "a certificate made by openssl" openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/cert.key" \
  -out "$out/cert.pem" -subj "/O=Quenvar/CN=props e2e" -days 30
check "its DER form" openssl x509 -in "$out/cert.pem" -outform der -out "$out/cert.der"
check "the certificate written with the RSA pair's ID" p11 --login --pin "$PIN" --write-object "$out/cert.der" \
  --type cert --id 01 --label rsa-cert
printf 'notes kept on the token\n' >"$out/notes.bin"
check "a public data object" p11 --login --pin "$PIN" --write-object "$out/notes.bin" --type data --label notes
listing=$(p11 --login --pin "$PIN" -O)

echo "# the program lists them"
run_driver start "$exe" ""
run_driver expect-slot 0 "$TOKEN" "Not logged in"
login_pin "$PIN"
run_driver expect-slot 0 "$TOKEN" "Logged in"
run_driver click 104
run_driver cert-expect-types 6 "RSA Public key" "RSA private key" "EC Public key" "EC private key" \
  "Digital certificate" "Data object"

echo "# properties of each type against pkcs11-tool"
key_properties "RSA Public key" "Public Key Object; RSA"
bits=$(awk '/^Public Key Object; RSA/ {print $(NF-1); exit}' <<<"$listing")
E2E_CASE="RSA Public key" run_driver expect-property CKA_MODULUS_BITS "$bits bits"
E2E_CASE="RSA Public key" run_driver expect-property CKA_PRIVATE No
E2E_CASE="RSA Public key" run_driver expect-property CKA_CLASS CKO_PUBLIC_KEY
E2E_CASE="RSA Public key" run_driver expect-property CKA_KEY_TYPE CKK_RSA
run_driver close-properties
key_properties "RSA private key" "Private Key Object; RSA"
E2E_CASE="RSA private key" run_driver expect-property CKA_PRIVATE_EXPONENT sensitive
E2E_CASE="RSA private key" run_driver expect-property CKA_EXTRACTABLE No
E2E_CASE="RSA private key" run_driver expect-property CKA_KEY_GEN_MECHANISM CKM_RSA_PKCS_KEY_PAIR_GEN
run_driver close-properties
key_properties "EC Public key" "Public Key Object; EC"
ec_bits=$(awk '/^Public Key Object; EC/ {print $(NF-1); exit}' <<<"$listing")
curve=$(field "Public Key Object; EC" EC_PARAMS: | xxd -r -p | openssl asn1parse -inform der 2>/dev/null |
  sed -n 's/.*OBJECT *://p' | tr -d ' ')
E2E_CASE="EC Public key" run_driver expect-property-has CKA_EC_PARAMS "${curve:-<openssl gave no curve>}"
E2E_CASE="EC Public key" run_driver expect-property-has CKA_EC_PARAMS ", $ec_bits bits (OID 1.2.840.10045.3.1.7)"
E2E_CASE="EC Public key" run_driver expect-property CKA_EC_POINT "$(field "Public Key Object; EC" EC_POINT: | upper)"
run_driver close-properties
key_properties "EC private key" "Private Key Object; EC"
E2E_CASE="EC private key" run_driver expect-property CKA_VALUE sensitive
E2E_CASE="EC private key" run_driver expect-property-has CKA_EC_PARAMS "${curve:-<openssl gave no curve>}"
run_driver close-properties

check "pkcs11-tool reads the certificate back" p11 --login --pin "$PIN" --read-object --type cert --id 01 -o "$out/read.der"
x509() { openssl x509 -inform der -in "$out/read.der" -noout "$@" | cut -d= -f2-; }
E2E_CASE="certificate" run_driver open-properties "Digital certificate"
E2E_CASE="certificate" run_driver expect-property CKA_CLASS CKO_CERTIFICATE
E2E_CASE="certificate" run_driver expect-property CKA_CERTIFICATE_TYPE CKC_X_509
E2E_CASE="certificate" run_driver expect-property CKA_LABEL "$(field "Certificate Object" label:)"
E2E_CASE="certificate" run_driver expect-property CKA_ID "$(field "Certificate Object" ID: | upper)"
E2E_CASE="certificate" run_driver expect-property "Serial number" "$(x509 -serial)"
E2E_CASE="certificate" run_driver expect-property "SHA-1 fingerprint" "$(x509 -fingerprint -sha1)"
E2E_CASE="certificate" run_driver expect-property "SHA-256 fingerprint" "$(x509 -fingerprint -sha256)"
E2E_CASE="certificate" run_driver expect-property "Subject" "O=Quenvar, CN=props e2e"
E2E_CASE="certificate" run_driver expect-copied CKA_VALUE "$(od -An -v -tx1 "$out/read.der" | tr -d ' \n' | upper)"
check "screenshot of the properties dialog" shot properties-dialog.png
run_driver close-properties

check "pkcs11-tool reads the data object back" p11 --login --pin "$PIN" --read-object --type data --label notes -o "$out/read.bin"
E2E_CASE="data object" run_driver open-properties "Data object"
E2E_CASE="data object" run_driver expect-property CKA_CLASS CKO_DATA
E2E_CASE="data object" run_driver expect-property CKA_LABEL "$(field "Data object" label:)"
E2E_CASE="data object" run_driver expect-property CKA_PRIVATE No
E2E_CASE="data object" run_driver expect-property CKA_VALUE "$(od -An -v -tx1 "$out/read.bin" | tr -d ' \n' | upper)"
run_driver close-properties

echo "# rename: the RSA pair with its certificate, then one key alone"
run_driver open-rename "RSA private key"
run_driver expect-field "Rename object" 3110 "rsa-pair"
run_driver fill "Rename object" 3111 "renamed-pair"
check "screenshot of the rename dialog" shot rename-dialog.png
run_driver press "Rename object" 1
run_driver expect-gone "Rename object"
run_driver expect-no-box
run_driver cert-expect-types 6 "RSA Public key" "RSA private key" "EC Public key" "EC private key" \
  "Digital certificate" "Data object"
run_driver cert-expect-cell "RSA private key" 4 "renamed-pair"
run_driver cert-expect-cell "Digital certificate" 4 "renamed-pair"
check "pkcs11-tool -O: the private key renamed" has_object "priv|01|renamed-pair"
check "pkcs11-tool -O: the public key followed" has_object "pub|01|renamed-pair"
check "pkcs11-tool -O: the certificate followed" has_object "cert|01|renamed-pair"
check "pkcs11-tool -O: the EC pair kept its labels" bash -c '[ "$(grep -c "|02|ec-pair$" <<<"$1")" = 2 ]' _ "$(objects)"
run_driver rename "EC Public key" "ec-public-alone" keep-others
run_driver expect-no-box
run_driver cert-expect-cell "EC Public key" 4 "ec-public-alone"
check "pkcs11-tool -O: the EC public key renamed alone" has_object "pub|02|ec-public-alone"
check "pkcs11-tool -O: its private key kept its label" has_object "priv|02|ec-pair"

if [ "$mode" = ours ]; then
  echo "# a rename the module refuses (a fault of the software token)"
  check "the next C_SetAttributeValue answers CKR_ATTRIBUTE_READ_ONLY" ctl fault C_SetAttributeValue CKR_ATTRIBUTE_READ_ONLY 1
  run_driver open-rename "RSA Public key"
  run_driver fill "Rename object" 3111 "refused"
  run_driver press "Rename object" 1
  E2E_CASE="refused" run_driver answer 'The RSA Public key "renamed-pair" could not be renamed: the module answered CKR_ATTRIBUTE_READ_ONLY.\r\nNothing was renamed.\r\n' "Rename object" dialog ok
  run_driver expect-gone "Rename object"
  check "pkcs11-tool -O: no object took the refused label" bash -c '! grep -q "|refused$" <<<"$1"' _ "$(objects)"
  check "pkcs11-tool -O: the pair keeps its label" has_object "pub|01|renamed-pair"
fi

echo "# a public object renamed while logged out"
run_driver click 101
run_driver expect-slot 0 "$TOKEN" "Not logged in"
run_driver click 104
E2E_CASE="public objects only" run_driver answer 'Only public objects are visible.\nTo see all token objects, please login to token.\n\r' "User not logged in" program ok
run_driver cert-expect-types 4 "RSA Public key" "EC Public key" "Digital certificate" "Data object"
run_driver rename "Data object" "notes-renamed"
run_driver expect-no-box
run_driver cert-expect-cell "Data object" 4 "notes-renamed"
check "pkcs11-tool -O: the data object renamed" has_object "data||notes-renamed"
run_driver close 0

echo "screenshots: $out/properties-dialog.png $out/rename-dialog.png"
echo "object-dialogs-e2e-$mode: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
