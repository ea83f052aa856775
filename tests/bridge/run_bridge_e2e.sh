#!/usr/bin/env bash
# The real QuenvarTokenManager.exe (x86_64 build) under wine64 and Xvfb with the
# Wine bridge standing as Quenvar11.dll in front of SoftHSM2, driven from
# outside by the end-to-end driver. Tokens are made by softhsm2-util, objects
# by pkcs11-tool and p11tool, and what the program did is read back natively.
# Usage: tests/bridge/run_bridge_e2e.sh BUILD_DIR
# Prints "ok - NAME" / "not ok - NAME" per check and "bridge-e2e: N passed, M failed".
# With QTM_BRIDGE_E2E_SHIM=1 the bridge stands in front of the wide-handle shim
# (tests/bridge/wide_shim.cpp) in front of SoftHSM2: every session and object
# handle the program gets through the bridge was beyond 32 bits natively; the
# summary line then says "bridge-e2e-wide".
#
# Where SoftHSM2 differs from our token, the check says so and holds SoftHSM2
# to what it does: it keeps no retry counter (no last-chance question, no
# lock), it has no slot events (the program's polling finds new tokens), and a
# token made by another process appears as a new slot.
set -uo pipefail
build=$(readlink -f "$1")
tree="$build/win64"
export WINEPREFIX="${WINEPREFIX:-$build/wine64-prefix}" WINEDEBUG=-all
WINE64=/usr/lib/wine/wine64

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine_run.sh"
xvfb_again QTM_E2E_INNER "$0" "$@"
winpath() { local p; p=$(readlink -f "$1"); printf 'Z:%s' "${p//\//\\}"; }

suite=bridge-e2e
suiteModule=/usr/lib/softhsm/libsofthsm2.so
if [ "${QTM_BRIDGE_E2E_SHIM:-}" = 1 ]; then
  suite=bridge-e2e-wide
  { cmake --build "$build/native" -j "${QTM_JOBS:-2}" --target bridge_wide_shim >/dev/null 2>&1 ||
    { cmake "$build/native" >/dev/null 2>&1 && cmake --build "$build/native" --target bridge_wide_shim >/dev/null 2>&1; }; } ||
    { echo "the wide-handle shim could not be built"; echo "$suite: 0 passed, 1 failed"; exit 1; }
  suiteModule="$build/native/tests/bridge/libbridge_wide_shim.so"
fi
out="$tree/$suite"
rm -rf "$out"; mkdir -p "$out/app"
cp "$tree/app/QuenvarTokenManager.exe" "$tree/host/QuenvarModuleHost.exe" "$out/app/"
driver="$tree/tests/e2e/qtm_e2e_driver.exe"
exe=$(winpath "$out/app/QuenvarTokenManager.exe")

source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/bridge_env.sh"
run_driver() { CASE="${E2E_CASE:-}" driver_run "$out/driver.txt" "$WINE64" "$driver" "$@"; }
shot() { import -window root "$out/$1" && test -s "$out/$1"; }

# The program finds only the bridge's stub on its search path.
bridge_env "$build" "$suiteModule"
export WINEPATH; WINEPATH=$(winpath "$build/bridge")
SH=/usr/lib/softhsm/libsofthsm2.so
export SOFTHSM2_CONF="$out/softhsm2.conf"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$out/tokens" >"$SOFTHSM2_CONF"
SO=so-secret PIN=123456
fresh_tokens() {
  rm -rf "$out/tokens" && mkdir -p "$out/tokens" &&
    softhsm2-util --init-token --free --label "Bridge A" --so-pin "$SO" --pin "$PIN" >/dev/null
}
p11() { pkcs11-tool --module "$SH" --token-label "Bridge A" "$@" 2>/dev/null; }
login_pin() { run_driver click 101; run_driver fill "Login to token" 1003 "$1"; run_driver press "Login to token" 1; }

echo "# no native module, or none that can serve: the program's loading error"
zlib=$(ls /usr/lib/x86_64-linux-gnu/libz.so.1 2>/dev/null || echo /lib/x86_64-linux-gnu/libz.so.1)
while IFS='|' read -r name module; do
  E2E_CASE="$name" QUENVAR_NATIVE_MODULE="$module" run_driver expect-fail "$exe" "" 1 \
    'Error in loading Quenvar module\r\n' "PKCS#11 loading Failed"
done <<EOF_CASES
QUENVAR_NATIVE_MODULE empty|
no file at that path|$out/no-such-module.so
a library without C_GetFunctionList|$zlib
EOF_CASES

echo "# slot list and token information of SoftHSM2's token"
check "a SoftHSM2 token made by softhsm2-util" fresh_tokens
serial=$(softhsm2-util --show-slots | awk '/Serial number:/ && NF >= 3 {print $3; exit}')
check "an RSA key pair made by pkcs11-tool" p11 --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id 0a1b --label rsa-pair
check "certificate fixtures made by Python's cryptography" /usr/bin/python3 "$(dirname "$0")/../certs/make_fixtures.py" "$out/certs"
check "a certificate made by openssl" openssl req -x509 -newkey rsa:2048 -nodes -keyout "$out/outside.key" \
  -out "$out/outside.pem" -subj /CN=outside -days 30
check "the certificate written by p11tool" p11tool --provider "$SH" --login --set-pin="$PIN" --write --no-mark-private \
  --load-certificate "$out/outside.pem" --label p11tool-cert "pkcs11:token=Bridge%20A"
run_driver start "$exe" ""
run_driver check-window normal
run_driver expect-slot 0 "Bridge A" "Not logged in"
# SoftHSM2 always shows one more slot, with a token never initialised: no
# session can be opened there, so its row stays blank (and no error box).
run_driver expect-slot 1 " " ""
run_driver expect-no-box
run_driver expect-selected 0
run_driver expect-info "Slot ID:" 0
run_driver expect-info "Manufacturer:" "SoftHSM project"
run_driver expect-info "Model:" "SoftHSM v2"
run_driver expect-info "Serial:" "$serial"
check "screenshot of the program on SoftHSM2" shot softhsm-normal.png

echo "# login, the object list and its columns, logout"
# SoftHSM2 keeps no retry counter: wrong PINs are refused, no last-chance
# question comes and the PIN never locks.
login_pin 0000
E2E_CASE="first wrong PIN" run_driver answer 'The entered pincode is wrong\r\n' "Login error" dialog ok
for n in 2 3 4; do
  run_driver fill "Login to token" 1003 "0000"; run_driver press "Login to token" 1
  E2E_CASE="wrong PIN $n (no last-chance question on SoftHSM2)" run_driver answer 'The entered pincode is wrong\r\n' "Login error" dialog ok
done
run_driver fill "Login to token" 1003 "$PIN"; run_driver press "Login to token" 1
run_driver expect-gone "Login to token"
run_driver expect-slot 0 "Bridge A" "Logged in"
run_driver expect-button 101 "Log out"
run_driver click 104
run_driver cert-expect-rows 3
# SoftHSM2 lists its objects in no fixed order: rows are found by their type.
run_driver cert-expect-types 3 "RSA Public key" "RSA private key" "Digital certificate"
# Columns: handle, type, private, modifiable, label, ID, sensitive, key length.
run_driver cert-expect-cell "RSA Public key" 2 "No"
run_driver cert-expect-cell "RSA Public key" 4 "rsa-pair"
run_driver cert-expect-cell "RSA Public key" 5 "0A1B"
run_driver cert-expect-cell "RSA Public key" 7 "2048"
run_driver cert-expect-cell "RSA private key" 2 "Yes"
run_driver cert-expect-cell "RSA private key" 5 "0A1B"
run_driver cert-expect-cell "RSA private key" 6 "No"  # pkcs11-tool makes it not extractable
run_driver cert-expect-cell "Digital certificate" 4 "p11tool-cert"
run_driver cert-expect-cell "Digital certificate" 7 "N/A"
check "screenshot of SoftHSM2's objects" shot softhsm-objects.png

echo "# delete the certificate p11tool wrote"
run_driver cert-select "Digital certificate"
run_driver click 105
E2E_CASE="removal question" run_driver answer 'Do you want to remove selected objects?\n\r' "Remove object" main yes
run_driver cert-expect-types 2 "RSA Public key" "RSA private key"
certs_on_token() { p11 --login --pin "$1" -O --type cert | grep -c '^Certificate Object'; }
check "pkcs11-tool finds no certificate on the token" test "$(certs_on_token "$PIN")" = 0

echo "# DER and PEM import, export byte for byte"
run_driver cert-import "$(winpath "$out/certs/leaf.der")"
run_driver cert-expect-types 3 "RSA Public key" "RSA private key" "Digital certificate"
run_driver cert-export "Digital certificate" "$(winpath "$out/exported.crt")"
check "the exported file equals the DER file" eventually cmp "$out/exported.crt" "$out/certs/leaf.der"
run_driver cert-import "$(winpath "$out/certs/leaf.pem")"
run_driver cert-expect-types 4 "RSA Public key" "RSA private key" "Digital certificate" "Digital certificate"
check "pkcs11-tool finds the two imported certificates" test "$(certs_on_token "$PIN")" = 2
check "the imported certificate reads back from SoftHSM2 byte for byte" bash -c '
  d=$(mktemp -d) && id=$(pkcs11-tool --module "$1" --token-label "Bridge A" --login --pin "$2" -O --type cert 2>/dev/null |
    awk "/ID:/ {print \$2; exit}") &&
  pkcs11-tool --module "$1" --token-label "Bridge A" --login --pin "$2" --read-object --type cert --id "$id" -o "$d/c.der" 2>/dev/null &&
  cmp "$d/c.der" "$3"' _ "$SH" "$PIN" "$out/certs/leaf.der"

echo "# an RSA PFX with its chain: one CKA_ID for the certificate and the key pair"
run_driver cert-import "$(winpath "$out/certs/chain_legacy.pfx")"
run_driver wait-dialog "Import pfx properties"
run_driver fill "Import pfx properties" 1003 "pfx-secret"
run_driver select "Import pfx properties" 1009
run_driver press "Import pfx properties" 1
run_driver expect-gone "Import pfx properties"
run_driver cert-expect-rows 9
# kind and ID of each object, as pkcs11-tool sees them
kinds_ids() { p11 --login --pin "$PIN" -O | awk '/^Certificate Object/ {k = "cert"} /^Private Key Object/ {k = "priv"}
  /^Public Key Object/ {k = "pub"} /^ *ID:/ {print k, $2}'; }
check "pkcs11-tool: five certificates and two RSA key pairs" bash -c '
  [ "$(grep -c "^cert" <<<"$1")" = 5 ] && [ "$(grep -c "^priv" <<<"$1")" = 2 ] && [ "$(grep -c "^pub" <<<"$1")" = 2 ]' _ "$(kinds_ids)"
check "the PFX's key pair and a certificate share one CKA_ID" bash -c '
  for id in $(awk "\$1 == \"priv\" && \$2 != \"0a1b\" {print \$2}" <<<"$1"); do
    grep -qx "pub $id" <<<"$1" && grep -qx "cert $id" <<<"$1" && exit 0; done; exit 1' _ "$(kinds_ids)"
check "the imported key signs in SoftHSM2 and the PFX's certificate verifies it" bash -c '
  d=$(mktemp -d) && echo "signed by the key the program imported" >"$d/data" &&
  id=$(pkcs11-tool --module "$1" --token-label "Bridge A" --login --pin "$2" -O --type privkey 2>/dev/null |
    awk "/ID:/ && \$2 != \"0a1b\" {print \$2; exit}") &&
  pkcs11-tool --module "$1" --token-label "Bridge A" --login --pin "$2" --sign --id "$id" --mechanism SHA256-RSA-PKCS \
    -i "$d/data" -o "$d/sig" >/dev/null 2>&1 &&
  openssl x509 -in "$3" -pubkey -noout >"$d/pub.pem" &&
  openssl dgst -sha256 -verify "$d/pub.pem" -signature "$d/sig" "$d/data"' _ "$SH" "$PIN" "$out/certs/leaf.pem"

echo "# change the user PIN, log out"
run_driver click 103
run_driver fill "Change pincode" 1003 "$PIN"
run_driver fill "Change pincode" 1006 "246810"
run_driver fill "Change pincode" 1007 "246810"
run_driver press "Change pincode" 1
E2E_CASE="PIN changed" run_driver answer 'The user pincode changed successfully.\r\n' "Successful change pin operation" dialog ok
run_driver expect-gone "Change pincode"
PIN=246810
check "pkcs11-tool logs in with the new PIN" p11 --login --pin "$PIN" -O
run_driver click 101
run_driver expect-slot 0 "Bridge A" "Not logged in"
run_driver expect-button 101 "Login"
run_driver close 0

echo "# administrator mode: no PIN policy, SO PIN change, unblock, clear token"
run_driver start "$exe" "-x 1"
run_driver check-window admin
run_driver expect-slot 0 "Bridge A" "Not logged in"
# No vendor functions behind the bridge: the PIN policy button is never offered.
run_driver expect-disabled 204
login_pin "$PIN"
run_driver expect-slot 0 "Bridge A" "Logged in"
run_driver expect-disabled 204
run_driver click 101
run_driver expect-slot 0 "Bridge A" "Not logged in"
run_driver click 203
run_driver fill "Change SO pincode" 1003 "$SO"
run_driver fill "Change SO pincode" 1006 "so-secret-2"
run_driver fill "Change SO pincode" 1007 "so-secret-2"
run_driver press "Change SO pincode" 1
E2E_CASE="SO PIN changed" run_driver answer 'The SO pincode changed successfully.\r\n' "Successful change pin" dialog ok
SO=so-secret-2
# (an SO login needs a read/write session: pkcs11-tool opens one to set a user PIN)
check "pkcs11-tool logs in as SO with the new SO PIN" p11 --login --login-type so --so-pin "$SO" --init-pin --new-pin 135790
run_driver click 202
run_driver fill "Unblock user pincode" 1008 "$SO"
run_driver fill "Unblock user pincode" 1006 "777777"
run_driver fill "Unblock user pincode" 1007 "777777"
run_driver press "Unblock user pincode" 1
E2E_CASE="unblocked" run_driver answer 'User pincode initialized successfully.\r\n' "" dialog ok
PIN=777777
check "pkcs11-tool logs in with the PIN the SO set" p11 --login --pin "$PIN" -O
run_driver expect-disabled 204
run_driver click 201
E2E_CASE="clear warning" run_driver answer 'Initializing token removes all objects and closes all sessions.\nDo you want to continue?\n\r' "Warning" dialog yes
# The program proposes its own default label, whatever the token's.
run_driver expect-field "Clear token" 1004 "Quenvar Model-R1"
run_driver fill "Clear token" 1003 "$SO"
run_driver fill "Clear token" 1004 "Bridge Cleared"
run_driver press "Clear token" 1
E2E_CASE="cleared" run_driver answer 'Token initialized successfully.\r\n' "" dialog ok
run_driver expect-slot 0 "Bridge Cleared" "Not logged in"
check "pkcs11-tool sees the cleared token without objects" bash -c '
  pkcs11-tool --module "$1" --token-label "Bridge Cleared" -O 2>/dev/null | grep -q Object && exit 1
  pkcs11-tool --module "$1" -L 2>/dev/null | grep -q "token label *: Bridge Cleared"' _ "$SH"

echo "# a token made by softhsm2-util while the program runs"
# SoftHSM2 has no slot events (the program watches by polling its slot list),
# and it reads its token folder only in C_Initialize: a token another process
# makes is not seen by a running program, and is there on the next start.
check "softhsm2-util makes a second token" softhsm2-util --init-token --free --label "Bridge B" --so-pin "$SO" --pin "$PIN"
run_driver expect-slot 0 "Bridge Cleared" "Not logged in"
run_driver expect-slot 1 " " ""
run_driver close 0
# The row of the new token: SoftHSM2's own order of slots, as pkcs11-tool lists them.
row=$(pkcs11-tool --module "$SH" -L 2>/dev/null | awk '/^Slot [0-9]/ {n = $2} /token label *: Bridge B/ {print n; exit}')
check "pkcs11-tool lists the new token" test -n "$row"
run_driver start "$exe" "-x 1"
run_driver expect-slot "${row:-9}" "Bridge B" "Not logged in"
run_driver expect-disabled 204
check "screenshot with the new token" shot softhsm-new-token.png
run_driver close 0
echo "$suite: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
