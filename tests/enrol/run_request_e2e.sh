#!/usr/bin/env bash
# Certificate requests and self-signed certificates through the real
# QuenvarTokenManager.exe (x86_64 build) under wine64 and Xvfb, driven from
# outside by the end-to-end driver; key pairs made on the token by the program
# itself (by pkcs11-tool for the self-signed case), requests checked and signed
# by OpenSSL, the issued certificates imported with "Import Cert/PFX" and read
# back natively.
# Usage: tests/enrol/run_request_e2e.sh BUILD_DIR ours|softhsm
#   ours     the software token (win64 Quenvar11.dll) on a store made by
#            softtoken-ctl, read natively through build/native's libquenvar11.so
#   softhsm  the program through the Wine bridge in front of SoftHSM2
# Prints "ok - NAME" / "not ok - NAME" per check and "request-e2e-MODE: N passed, M failed";
# the dialog's screenshots go to BUILD_DIR/win64/enrol-request-e2e-MODE/.
set -uo pipefail
build=$(readlink -f "$1")
mode=${2:-ours}
tree="$build/win64"
export WINEPREFIX="${WINEPREFIX:-$build/wine64-prefix}" WINEDEBUG=-all
WINE64=/usr/lib/wine/wine64

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine_run.sh"
xvfb_again QTM_E2E_INNER "$0" "$@"
winpath() { local p; p=$(readlink -f "$1"); printf 'Z:%s' "${p//\//\\}"; }

# No folder of the path begins with r or n: the driver reads "\r" and "\n" in message texts as line breaks.
out="$tree/enrol-request-e2e-$mode"
chattr -i "$out/files/sealed" 2>/dev/null
rm -rf "$out"; mkdir -p "$out/app" "$out/files"
cp "$tree/app/QuenvarTokenManager.exe" "$tree/host/QuenvarModuleHost.exe" "$out/app/"
driver="$tree/tests/e2e/qtm_e2e_driver.exe"
exe=$(winpath "$out/app/QuenvarTokenManager.exe")
files="$out/files"

source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
run_driver() { CASE="${E2E_CASE:-}" driver_run "$out/driver.txt" "$WINE64" "$driver" "$@"; }
shot() { import -window root "$out/$1" && test -s "$out/$1"; }
PIN=123456
T="Certificate request"

if [ "$mode" = softhsm ]; then
  source "$(dirname "${BASH_SOURCE[0]}")/../bridge/bridge_env.sh"
  module=/usr/lib/softhsm/libsofthsm2.so
  bridge_env "$build" "$module"
  export WINEPATH; WINEPATH=$(winpath "$build/bridge")
  export SOFTHSM2_CONF="$out/softhsm2.conf"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$out/tokens" >"$SOFTHSM2_CONF"
  LABEL="Request A"
  fresh_token() {
    rm -rf "$out/tokens" && mkdir -p "$out/tokens" &&
      softhsm2-util --init-token --free --label "$LABEL" --so-pin so-secret --pin "$PIN" >/dev/null
  }
  p11() { pkcs11-tool --module "$module" --token-label "$LABEL" "$@"; }
else
  module="$build/native/softtoken/libquenvar11.so"
  nctl="$build/native/softtoken/softtoken-ctl"
  store="$out/store"
  mkdir -p "$out/module"
  cp "$tree/softtoken/Quenvar11.dll" "$out/module/"
  export WINEPATH; WINEPATH=$(winpath "$out/module")
  # The program and the native tools share the store: each is told it in its own form.
  export QUENVAR_SOFTTOKEN_DIR; QUENVAR_SOFTTOKEN_DIR=$(winpath "$out")\\store
  LABEL="Quenvar Model-R1"
  ctl() { QUENVAR_SOFTTOKEN_DIR="$store" "$nctl" --dir "$store" "$@" >/dev/null; }
  p11() { QUENVAR_SOFTTOKEN_DIR="$store" pkcs11-tool --module "$module" --slot 0 "$@"; }
  fresh_token() {
    rm -rf "$store" && mkdir -p "$store" && ctl init --slots 1 --pin-cost 1000 && ctl insert 0 &&
      p11 --login --login-type so --so-pin saffron --init-pin --new-pin "$PIN" >/dev/null
  }
fi

# key_id FILE: the SHA-1 of the subjectPublicKey bits of an SPKI in DER, in hex.
key_id() {
  python3 - "$1" <<'PY'
import hashlib, sys
from cryptography.hazmat.primitives import serialization as s
from cryptography.hazmat.primitives.asymmetric import ec, rsa
k = s.load_der_public_key(open(sys.argv[1], 'rb').read())
if isinstance(k, rsa.RSAPublicKey):
    bits = k.public_bytes(s.Encoding.DER, s.PublicFormat.PKCS1)
else:
    bits = k.public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint)
print(hashlib.sha1(bits).hexdigest())
PY
}

# make_key TYPE LABEL TEMPID: a key pair made on the token under a temporary
# identifier, then given the SHA-1 of its public key bits; the id is left in $files/LABEL.id.
make_key() {
  p11 --login --pin "$PIN" --keypairgen --key-type "$1" --id "$3" --label "$2" >/dev/null &&
    p11 --read-object --type pubkey --id "$3" -o "$files/$2.spki" >/dev/null &&
    local id && id=$(key_id "$files/$2.spki") &&
    p11 --login --pin "$PIN" --type privkey --id "$3" --set-id "$id" >/dev/null &&
    p11 --login --pin "$PIN" --type pubkey --id "$3" --set-id "$id" >/dev/null &&
    echo "$id" >"$files/$2.id"
}
# generated_id LABEL: the pair the program made under LABEL has as CKA_ID the
# SHA-1 of its public key bits; the id is left in $files/LABEL.id.
generated_id() {
  p11 --read-object --type pubkey --label "$1" -o "$files/$1.spki" >/dev/null 2>&1 || return 1
  local want seen
  want=$(key_id "$files/$1.spki") || return 1
  seen=$(p11 --login --pin "$PIN" -O --type pubkey 2>/dev/null |
    awk -v l="$1" '/^Public Key Object/ {p = 0} $1 == "label:" && $2 == l {p = 1} p && $1 == "ID:" {print tolower($2); exit}')
  echo "$want" >"$files/$1.id"
  [ -n "$want" ] && [ "$want" = "$seen" ]
}
id_of() { cat "$files/$1.id"; }
# generated_point_id LABEL: as generated_id, from the EC_POINT pkcs11-tool
# lists (it cannot export a P-384 public key as a file).
generated_point_id() {
  local line point seen want
  line=$(p11 --login --pin "$PIN" -O --type pubkey 2>/dev/null |
    awk -v l="$1" '/^Public Key Object/ {pt = ""; p = 0} $1 == "EC_POINT:" {pt = $2} $1 == "label:" {p = ($2 == l)}
      p && $1 == "ID:" {print pt, tolower($2); exit}')
  point=${line% *}; seen=${line#* }
  want=$(python3 -c 'import hashlib, sys
p = bytes.fromhex(sys.argv[1]); n = 2 + (p[1] & 0x7F if p[1] & 0x80 else 0)
print(hashlib.sha1(p[n:]).hexdigest())' "$point") || return 1
  echo "$want" >"$files/$1.id"
  [ -n "$point" ] && [ "$want" = "$seen" ]
}
# usage_is LABEL KIND WORDS: pkcs11-tool's "Usage:" line of the key of that
# kind ("Private Key", "Public Key") and label, its words sorted, is WORDS (sorted the same way).
usage_is() {
  local seen want
  seen=$(p11 --login --pin "$PIN" -O 2>/dev/null |
    awk -v l="$1" -v k="$2" '/Object;/ {p = index($0, k) > 0; q = 0} p && $1 == "label:" {q = ($2 == l)}
      p && q && $1 == "Usage:" {sub(/^ *Usage: */, ""); print; exit}' | tr -d ' ' | tr ',' '\n' | sort | paste -sd,)
  want=$(echo "$3" | tr -d ' ' | tr ',' '\n' | sort | paste -sd,)
  [ -n "$seen" ] && [ "$seen" = "$want" ] || { echo "usage: '$seen', expected '$want'"; return 1; }
}
# asn1_has FILE TEXT: openssl asn1parse of the PEM file shows TEXT.
asn1_has() { openssl asn1parse -in "$1" >"$1.asn1" 2>&1 && grep -Eq -- "$2" "$1.asn1"; }
# rsa_sig_null FILE: after each sha256WithRSAEncryption comes a NULL (both of a certificate, the one of a request).
rsa_sig_null() {
  openssl asn1parse -in "$1" >"$1.asn1" 2>&1 || return 1
  local algs nulls
  algs=$(grep -c "sha256WithRSAEncryption" "$1.asn1")
  nulls=$(grep -A1 "sha256WithRSAEncryption" "$1.asn1" | grep -c "prim: NULL")
  [ "$algs" -ge 1 ] && [ "$algs" = "$nulls" ]
}
# ecdsa_no_params FILE OID_NAME: the ECDSA algorithm identifiers carry no parameters.
ecdsa_no_params() {
  openssl asn1parse -in "$1" >"$1.asn1" 2>&1 || return 1
  grep -q "$2" "$1.asn1" && ! grep -A1 "$2" "$1.asn1" | grep -q "prim: NULL"
}
# valid_until_year FILE YEAR: notAfter lies in that year.
valid_until_year() { openssl x509 -in "$1" -noout -enddate | grep -q " $2 GMT"; }
# objects_with_id ID: how many objects pkcs11-tool lists with that CKA_ID.
objects_with_id() { p11 --login --pin "$PIN" -O 2>/dev/null | grep -Eic "^ *ID: *$1\$"; }
has_objects_with_id() { [ "$(objects_with_id "$1")" = "$2" ]; }
cert_label_is() { p11 --login --pin "$PIN" -O --type cert 2>/dev/null | grep -Eq "^ *label: *$1\$"; }
stored_is_saved() {
  p11 --read-object --type cert --id "$1" -o "$files/stored.der" >/dev/null 2>&1 &&
    openssl x509 -in "$2" -outform DER -out "$files/saved.der" && cmp "$files/stored.der" "$files/saved.der"
}
login_pin() { run_driver click 101; run_driver fill "Login to token" 1003 "$1"; run_driver press "Login to token" 1; }

# request_for ROWTYPE FILE CN [ID TEXT]...: the dialog for that row's key, the
# fields typed in, OK, and FILE given to the save dialog.
request_for() { local row=$1 file=$2 cn=$3; shift 3; sign_on_token request "$row" "$file" "$cn" - "$@"; }
# self_signed_for ROWTYPE FILE CN DAYS [ID TEXT]...: the same for a
# self-signed certificate valid for DAYS days.
self_signed_for() { sign_on_token self "$@"; }
# sign_on_token request|self ROWTYPE FILE CN DAYS [ID TEXT]...: what both share
# (DAYS is "-" for a request).
sign_on_token() {
  local kind=$1 row=$2 file=$3 cn=$4 days=$5; shift 5
  run_driver cert-select "$row"
  run_driver request-open
  run_driver fill "$T" 3051 "$cn"
  while [ $# -ge 2 ]; do run_driver fill "$T" "$1" "$2"; shift 2; done
  if [ "$kind" = self ]; then
    run_driver select "$T" 3060
    run_driver fill "$T" 3061 "$days"
  fi
  run_driver press "$T" 1
  run_driver request-save "$(winpath "$(dirname "$file")")\\$(basename "$file")"
  run_driver request-saved "$(winpath "$(dirname "$file")")\\$(basename "$file")" "$kind"
  run_driver request-expect-closed
}

req_verifies() { openssl req -verify -noout -text -in "$1" >"$1.txt" 2>&1 && grep -q "verify OK" "$1.txt"; }
req_says() { grep -Fq -- "$2" "$1.txt"; }

# The test CA, made now: it signs the requests with subjectKeyIdentifier=hash.
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$files/ca.key" -out "$files/ca.pem" -subj "/CN=Request E2E CA" \
    -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 &&
    printf 'subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nbasicConstraints=CA:FALSE\n' >"$files/leaf.ext"
}
ca_signs() {
  openssl x509 -req -in "$1" -CA "$files/ca.pem" -CAkey "$files/ca.key" -CAcreateserial -days 30 \
    -copy_extensions copy -extfile "$files/leaf.ext" -out "$2" 2>/dev/null
}
cert_ski() { openssl x509 -in "$1" -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' :\n' | tr 'A-F' 'a-f'; }
is_id() { [ "$(cert_ski "$1")" = "$2" ]; }

# token_signature_verifies LABEL KIND CERT: pkcs11-tool signs with the key on
# the token, OpenSSL verifies with the certificate's public key.
token_signature_verifies() {
  local id; id=$(id_of "$1")
  printf 'data signed on the token\n' >"$files/data"
  openssl x509 -in "$3" -pubkey -noout >"$files/$1.pub.pem" || return 1
  if [ "$2" = rsa ]; then
    p11 --login --pin "$PIN" --sign --id "$id" -m SHA256-RSA-PKCS -i "$files/data" -o "$files/$1.sig" >/dev/null &&
      openssl dgst -sha256 -verify "$files/$1.pub.pem" -signature "$files/$1.sig" "$files/data"
  else
    openssl dgst -sha256 -binary "$files/data" >"$files/data.sha256" &&
      p11 --login --pin "$PIN" --sign --id "$id" -m ECDSA --signature-format openssl -i "$files/data.sha256" \
        -o "$files/$1.sig" >/dev/null &&
      openssl pkeyutl -verify -pubin -inkey "$files/$1.pub.pem" -in "$files/data.sha256" -sigfile "$files/$1.sig"
  fi
}

echo "# key pairs made on the token through the window's own command ($mode)"
check "a fresh token with user PIN" fresh_token
check "the test CA" make_ca
run_driver start "$exe" ""
run_driver expect-slot 0 "$LABEL" "Not logged in"
login_pin "$PIN"
run_driver expect-slot 0 "$LABEL" "Logged in"
run_driver generate "RSA 2048" rsa-key
run_driver generate "EC P-256" ec-key
check "pkcs11-tool: the RSA pair's CKA_ID is the SHA-1 of its public key" generated_id rsa-key
check "pkcs11-tool: the EC pair's CKA_ID is the SHA-1 of its public key" generated_id ec-key
check "pkcs11-tool: the RSA private key may sign and decrypt, nothing else" usage_is rsa-key "Private Key" "decrypt, sign"
check "pkcs11-tool: the RSA public key may verify and encrypt, nothing else" usage_is rsa-key "Public Key" "encrypt, verify"
check "pkcs11-tool: the EC private key may sign and derive, nothing else" usage_is ec-key "Private Key" "sign, derive"
check "pkcs11-tool: the EC public key may verify, nothing else" usage_is ec-key "Public Key" "verify"
run_driver click 104
run_driver cert-expect-types 4 "RSA private key" "RSA Public key" "EC private key" "EC Public key"

echo "# an RSA request, checked and signed by OpenSSL, the certificate imported beside its key"
run_driver cert-select "RSA private key"
run_driver request-open
run_driver fill "$T" 3051 "www.example.org"
run_driver fill "$T" 3052 "Example Ltd"
run_driver fill "$T" 3053 "Web"
run_driver fill "$T" 3054 "Zurich"
run_driver fill "$T" 3055 "ZH"
run_driver fill "$T" 3056 "CH"
run_driver fill "$T" 3057 "ops@example.org"
run_driver fill "$T" 3058 'www.example.org, api.example.org\r\nops@example.org'
check "screenshot of the certificate request dialog" shot request-dialog.png
run_driver press "$T" 1
run_driver request-save "$(winpath "$files")\\rsa.csr"
run_driver request-saved "$(winpath "$files")\\rsa.csr" request
run_driver request-expect-closed
check "the RSA request is PEM" grep -q -- "-----BEGIN CERTIFICATE REQUEST-----" "$files/rsa.csr"
check "openssl req -verify accepts the RSA request" req_verifies "$files/rsa.csr"
check "its subject" req_says "$files/rsa.csr" "Subject: C = CH, ST = ZH, L = Zurich, O = Example Ltd, OU = Web, CN = www.example.org, emailAddress = ops@example.org"
check "its alternative names" req_says "$files/rsa.csr" "DNS:www.example.org, DNS:api.example.org, email:ops@example.org"
check "its signature algorithm" req_says "$files/rsa.csr" "sha256WithRSAEncryption"
check "openssl asn1parse: sha256WithRSAEncryption with its NULL parameters" rsa_sig_null "$files/rsa.csr"
check "the CA signs it" ca_signs "$files/rsa.csr" "$files/rsa.pem"
check "the issued certificate's subjectKeyIdentifier is the key's CKA_ID" is_id "$files/rsa.pem" "$(id_of rsa-key)"
run_driver cert-import "$(winpath "$files/rsa.pem")"
run_driver cert-expect-types 5 "Digital certificate" "RSA private key" "RSA Public key" "EC private key" "EC Public key"
check "pkcs11-tool: certificate, private and public key with one CKA_ID" has_objects_with_id "$(id_of rsa-key)" 3
check "a signature by pkcs11-tool verifies with the issued certificate" token_signature_verifies rsa-key rsa "$files/rsa.pem"

echo "# an EC request for the public key's row"
request_for "EC Public key" "$files/ec.csr" "Ada Lovelace" 3058 "ada@example.org"
check "openssl req -verify accepts the EC request" req_verifies "$files/ec.csr"
check "its subject" req_says "$files/ec.csr" "Subject: CN = Ada Lovelace"
check "its alternative name" req_says "$files/ec.csr" "email:ada@example.org"
check "its signature algorithm" req_says "$files/ec.csr" "ecdsa-with-SHA256"
check "openssl asn1parse: ecdsa-with-SHA256 without parameters" ecdsa_no_params "$files/ec.csr" ecdsa-with-SHA256
check "the CA signs it" ca_signs "$files/ec.csr" "$files/ec.pem"
run_driver cert-import "$(winpath "$files/ec.pem")"
run_driver cert-expect-types 6
check "pkcs11-tool: the EC certificate and keys with one CKA_ID" has_objects_with_id "$(id_of ec-key)" 3
check "an ECDSA signature by pkcs11-tool verifies with the issued certificate" token_signature_verifies ec-key ec "$files/ec.pem"

run_driver close 0

echo "# a self-signed certificate stored on a fresh token and saved"
check "a fresh token" fresh_token
check "an EC P-256 key pair for the self-signed certificate" make_key EC:prime256v1 self-key ff03
run_driver start "$exe" ""
login_pin "$PIN"
run_driver expect-slot 0 "$LABEL" "Logged in"
run_driver click 104
run_driver cert-expect-types 2 "EC private key" "EC Public key"
run_driver cert-select "EC private key"
run_driver request-open
run_driver fill "$T" 3051 "Self Signed"
run_driver fill "$T" 3056 "de"
run_driver fill "$T" 3058 "self.example.org"
run_driver select "$T" 3060
run_driver fill "$T" 3061 "30"
check "screenshot of the dialog for a self-signed certificate" shot request-dialog-self-signed.png
run_driver press "$T" 1
run_driver request-save "$(winpath "$files")\\self.pem"
run_driver request-saved "$(winpath "$files")\\self.pem" self
run_driver request-expect-closed
run_driver cert-expect-types 3 "Digital certificate" "EC private key" "EC Public key"
run_driver cert-expect-cell "Digital certificate" 4 "Self Signed"
check "the saved certificate verifies against itself" openssl verify -CAfile "$files/self.pem" "$files/self.pem"
check "its subjectKeyIdentifier is the key's CKA_ID" is_id "$files/self.pem" "$(id_of self-key)"
check "it is valid for 30 days" bash -c "openssl x509 -in '$files/self.pem' -noout -checkend $((29 * 86400)) >/dev/null && ! openssl x509 -in '$files/self.pem' -noout -checkend $((31 * 86400)) >/dev/null"
check "pkcs11-tool: the certificate is on the token with the key's CKA_ID" has_objects_with_id "$(id_of self-key)" 3
check "pkcs11-tool: its label is the common name" cert_label_is "Self Signed"
check "the stored certificate is the saved one" stored_is_saved "$(id_of self-key)" "$files/self.pem"

echo "# faults: a message each, nothing created, nothing written"
before=$(objects_with_id "$(id_of self-key)")
run_driver cert-select "EC private key"
run_driver request-open
run_driver press "$T" 1
E2E_CASE="empty common name" run_driver answer 'The common name is required.\r\n' "$T" dialog ok
run_driver fill "$T" 3051 "faults"
run_driver fill "$T" 3056 "DEU"
run_driver press "$T" 1
E2E_CASE="bad country" run_driver answer 'The country must be two letters from A to Z, such as DE.\r\n' "$T" dialog ok
run_driver fill "$T" 3056 ""
# A folder where no file can be made, not even by root: immutable.
if mkdir -p "$files/sealed" && chattr +i "$files/sealed" 2>/dev/null; then
  run_driver press "$T" 1
  run_driver request-save "$(winpath "$files")\\sealed\\out.csr"
  E2E_CASE="unwritable file" run_driver answer "The file cannot be written:\\r\\n$(winpath "$files")\\sealed\\out.csr\\r\\n" "$T" dialog ok
  check "nothing was written there" test ! -e "$files/sealed/out.csr"
  chattr -i "$files/sealed"
else
  echo "# this file system has no immutable folders: the unwritable file is checked in-process only"
fi
if [ "$mode" = ours ]; then
  check "the module will refuse the next C_SignInit" ctl fault C_SignInit CKR_DEVICE_ERROR 1
  run_driver press "$T" 1
  run_driver request-save "$(winpath "$files")\\refused.csr"
  E2E_CASE="signing refused" run_driver answer 'The token refused to sign: CKR_DEVICE_ERROR.\r\n' "$T" dialog ok
  check "no file for the refused request" test ! -e "$files/refused.csr"
  check "the token is taken out while the dialog is open" ctl remove 0
  run_driver expect-slot 0 "" ""
  run_driver press "$T" 1
  E2E_CASE="token removed" run_driver answer 'The token was removed while the dialog was open. Nothing was created.\r\n' "$T" dialog ok
  run_driver request-expect-closed
  run_driver expect-no-box
else
  echo "# SoftHSM2 takes no injected faults and its tokens cannot be taken out: those two cases run on ours only"
  run_driver press "$T" 2
  run_driver request-expect-closed
fi
run_driver close 0
[ "$mode" = ours ] && check "the token back" ctl insert 0
check "nothing was created by the faults" has_objects_with_id "$(id_of self-key)" "$before"
# SoftHSM2 makes P-384 keys; the software token's curve is P-256 alone.
if [ "$mode" = softhsm ]; then curve=384; else curve=256; fi
echo "# P-$curve and RSA self-signed for 10,000 days, and a P-$curve request for an IP address"
check "a fresh token" fresh_token
check "an RSA key pair" make_key rsa:2048 rsa-self-key ff05
run_driver start "$exe" ""
login_pin "$PIN"
run_driver expect-slot 0 "$LABEL" "Logged in"
run_driver generate "EC P-$curve" p384-key
check "pkcs11-tool: the P-$curve pair's CKA_ID is the SHA-1 of its public key" generated_point_id p384-key
check "pkcs11-tool: the P-$curve private key may sign and derive, nothing else" usage_is p384-key "Private Key" "sign, derive"
run_driver click 104
self_signed_for "EC private key" "$files/p384.pem" "P-$curve long" 10000 3057 "p384@example.org" \
  3058 '192.168.1.10, 2001:db8::1'
year=$(date -u -d "+10000 days" +%Y)
check "openssl verify accepts the P-$curve certificate valid for 10,000 days" openssl verify -CAfile "$files/p384.pem" "$files/p384.pem"
check "its notAfter lies in $year" valid_until_year "$files/p384.pem" "$year"
check "openssl asn1parse: its notAfter is a GeneralizedTime" asn1_has "$files/p384.pem" "GENERALIZEDTIME"
check "openssl asn1parse: its notBefore is a UTCTime" asn1_has "$files/p384.pem" "UTCTIME"
check "openssl asn1parse: ecdsa-with-SHA$curve without parameters" ecdsa_no_params "$files/p384.pem" "ecdsa-with-SHA$curve"
check "its alternative names: the addresses as IP entries, the subject's e-mail address" bash -c "openssl x509 -in '$files/p384.pem' -noout -ext subjectAltName | grep -Fq 'IP Address:192.168.1.10, IP Address:2001:DB8:0:0:0:0:0:1, email:p384@example.org'"
self_signed_for "RSA private key" "$files/rsa-long.pem" "RSA long" 10000
check "openssl verify accepts the RSA certificate valid for 10,000 days" openssl verify -CAfile "$files/rsa-long.pem" "$files/rsa-long.pem"
check "openssl asn1parse: its notAfter is a GeneralizedTime" asn1_has "$files/rsa-long.pem" "GENERALIZEDTIME"
check "openssl asn1parse: both sha256WithRSAEncryption with their NULL parameters" rsa_sig_null "$files/rsa-long.pem"
request_for "EC Public key" "$files/p384.csr" "p384 request" 3058 "10.0.0.7"
check "openssl req -verify accepts the P-$curve request" req_verifies "$files/p384.csr"
check "its signature algorithm follows the curve" req_says "$files/p384.csr" "ecdsa-with-SHA$curve"
check "its alternative name is an IP address" req_says "$files/p384.csr" "IP Address:10.0.0.7"
run_driver cert-expect-types 6 "Digital certificate" "Digital certificate" "EC private key" "EC Public key" "RSA private key" "RSA Public key"
run_driver close 0
if [ "$mode" = softhsm ]; then
  echo "# P-521: signed with SHA-512, verified by the platform before it is stored"
  check "a fresh token" fresh_token
  run_driver start "$exe" ""
  login_pin "$PIN"
  run_driver expect-slot 0 "$LABEL" "Logged in"
  run_driver generate "EC P-521" p521-key
  run_driver click 104
  self_signed_for "EC private key" "$files/p521.pem" "P-521" 365
  check "openssl verify accepts the P-521 certificate" openssl verify -CAfile "$files/p521.pem" "$files/p521.pem"
  check "openssl asn1parse: ecdsa-with-SHA512 without parameters" ecdsa_no_params "$files/p521.pem" ecdsa-with-SHA512
  run_driver close 0
fi

echo "screenshots: $out/request-dialog.png $out/request-dialog-self-signed.png"
echo "request-e2e-$mode: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
