#!/usr/bin/env bash
# The module host seen from outside: the real QuenvarTokenManager.exe (x86_64
# build) under wine64 and Xvfb with QuenvarModuleHost.exe beside it, in front
# of a module that hangs or crashes in C_FindObjects on demand
# (qtm_fault_module.dll as Quenvar11.dll, the software token behind it). The
# window keeps answering while the module hangs, offers to stop waiting after
# 10 seconds, and comes back with the token listed; a crash is told once and
# the window works on; the objects listed afterwards are all there; the call
# log names the calls and never the PIN.
# Then, with the plain software token: "Export certificate" given while
# "Display objects" fills the list with 1,000 objects, on the listing's session
# (the file written, no error box, the list complete); and the enrolment sequence (key pair, request, the issued
# certificate imported, a self-signed certificate, display, rename) run twice
# in one program start, on our token and on SoftHSM2 through the Wine bridge,
# each step read back with pkcs11-tool. Last, a native module behind the
# bridge (tests/bridge/fault_shim.cpp in front of SoftHSM2) hangs and then
# calls exit inside the module host: the same offer, the same one message, the
# token listed again whole.
# Usage: tests/e2e/run_host_e2e.sh BUILD_DIR   (win64, native and bridge trees built)
set -uo pipefail
build=$(readlink -f "$1"); tree="$build/win64"
export WINEPREFIX="${WINEPREFIX:-$build/wine64-prefix}" WINEDEBUG=-all
WINE64=/usr/lib/wine/wine64
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine_run.sh"
xvfb_again QTM_HOST_E2E_INNER "$0" "$@"
winpath() { local p; p=$(readlink -f "$1"); printf 'Z:%s' "${p//\//\\}"; }

out="$tree/host-e2e"
rm -rf "$out"; mkdir -p "$out/app" "$out/module"
cp "$tree/app/QuenvarTokenManager.exe" "$tree/host/QuenvarModuleHost.exe" "$out/app/"
cp "$tree/tests/e2e/qtm_fault_module.dll" "$out/module/Quenvar11.dll"
cp "$tree/softtoken/Quenvar11.dll" "$out/module/qtm_inner.dll"
driver="$tree/tests/e2e/qtm_e2e_driver.exe"
exe=$(winpath "$out/app/QuenvarTokenManager.exe")
store="$out/store"
export QUENVAR_SOFTTOKEN_DIR QTM_FAULT_INNER QTM_FAULT_FILE QUENVAR_CALL_LOG WINEPATH
QUENVAR_SOFTTOKEN_DIR=$(winpath "$store")
QTM_FAULT_INNER=$(winpath "$out/module/qtm_inner.dll")
touch "$out/fault"; QTM_FAULT_FILE=$(winpath "$out/fault"); rm -f "$out/fault"
touch "$out/calls.log"; QUENVAR_CALL_LOG=$(winpath "$out/calls.log")
WINEPATH=$(winpath "$out/module")
export QTM_E2E_DEADLINE_MS="${QTM_E2E_DEADLINE_MS:-30000}"

source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
run_driver() { CASE="${E2E_CASE:-}" driver_run "$out/driver.txt" "$WINE64" "$driver" "$@"; }
native_ctl="$build/native/softtoken/softtoken-ctl"
so="$build/native/softtoken/libquenvar11.so"
p11() { QUENVAR_SOFTTOKEN_DIR="$store" pkcs11-tool --module "$so" "$@"; }
OBJECTS=200
make_store() {
  rm -rf "$store"
  "$native_ctl" --dir "$store" init --slots 2 --pin-cost 1000 && "$native_ctl" --dir "$store" insert 0 &&
    p11 --login --login-type so --so-pin saffron --init-pin --new-pin 5739 >/dev/null
}
listed_public_box() {
  E2E_CASE="$1" run_driver answer 'Only public objects are visible.\nTo see all token objects, please login to token.\n\r' \
    "User not logged in" program ok
}

echo "# a module that hangs: the window answers, offers to stop waiting, and comes back"
check "a token with a user PIN" make_store
# One process makes them all (one pkcs11-tool run per object takes about 0.1 s).
run_driver fill-objects "$(winpath "$out/module/qtm_inner.dll")" 5739 $OBJECTS host-e2e
run_driver start "$exe" ""
run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
check "the module hangs from now on" bash -c 'echo hang >"$1"' _ "$out/fault"
run_driver click 104
listed_public_box "hang"
E2E_CASE="while the module hangs" run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
E2E_CASE="after 10 seconds" run_driver wait-dialog "Token module"
E2E_CASE="the offer names the module and the call" run_driver expect-field "Token module" 1003 'The token module has not answered for 10 seconds.\r\nQuenvar11.dll: ListObjects'
check "the module answers again" rm -f "$out/fault"
E2E_CASE="stop waiting" run_driver press "Token module" 1001
E2E_CASE="the stopped listing" run_driver answer 'General error occured!\r\n' "Find object error" program ok
E2E_CASE="after the new host" run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
run_driver click 104
# The token was selected afresh: the first listing warns again.
listed_public_box "after the new host"
E2E_CASE="listed again" run_driver keygen-expect-rows host-e2e $OBJECTS

echo "# two listings at once on one session: no error box, the list complete"
run_driver click-twice 104
E2E_CASE="two listings at once" run_driver keygen-expect-rows host-e2e $OBJECTS
E2E_CASE="two listings at once" run_driver expect-no-box
run_driver click 104
run_driver click-twice 104
E2E_CASE="three listings" run_driver keygen-expect-rows host-e2e $OBJECTS
E2E_CASE="three listings" run_driver expect-no-box

echo "# a module that crashes: one message, and the window works on"
check "the module crashes from now on" bash -c 'echo crash >"$1"' _ "$out/fault"
run_driver click 104
E2E_CASE="crash" run_driver answer 'The token module stopped unexpectedly and was started again.\r\n' "Token module" program ok
check "the module is mended" rm -f "$out/fault"
E2E_CASE="the crashed listing" run_driver answer 'General error occured!\r\n' "Find object error" program ok
E2E_CASE="after the crash" run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
run_driver click 104
listed_public_box "after the crash"
E2E_CASE="listed after the crash" run_driver keygen-expect-rows host-e2e $OBJECTS

echo "# a login through the host, and the call log"
run_driver click 101
run_driver fill "Login to token" 1003 "5739"
run_driver press "Login to token" 1
run_driver expect-slot 0 "Quenvar Model-R1" "Logged in"
run_driver close 0
check "the log names the login and the listing" bash -c 'grep -q "C_Login(session=[0-9]* user=1 pin=(4 bytes)) -> CKR_OK" "$1" && grep -q "ListObjects(" "$1"' _ "$out/calls.log"
check "the log never holds the PIN" bash -c '! grep -q 5739 "$1"' _ "$out/calls.log"
check "the host was initialised through the layer" grep -q 'C_Initialize() -> CKR_OK' "$out/calls.log"

unset QUENVAR_CALL_LOG QTM_FAULT_INNER QTM_FAULT_FILE
# From here on the software token itself, as the program ships beside it.
mkdir -p "$out/plain" "$out/files"
cp "$tree/softtoken/Quenvar11.dll" "$out/plain/"
WINEPATH=$(winpath "$out/plain")
files="$out/files"
login_pin() { run_driver click 101; run_driver fill "Login to token" 1003 "$1"; run_driver press "Login to token" 1; }

echo "# Export of a certificate while the list fills with 1,000 objects (on the listing's session)"
MANY=1000
store="$out/store-many"
QUENVAR_SOFTTOKEN_DIR=$(winpath "$store")
check "a token with a user PIN" bash -c '"$1" --dir "$2" init --slots 1 --pin-cost 1000 && "$1" --dir "$2" insert 0' _ "$native_ctl" "$store"
check "its user PIN" p11 --login --login-type so --so-pin saffron --init-pin --new-pin 5739
check "a certificate made by openssl" openssl req -x509 -newkey rsa:2048 -nodes -keyout "$files/many.key" \
  -outform der -out "$files/many.der" -subj "/CN=host e2e many" -days 30
# The certificate first: it is among the first rows listed.
check "the certificate on the token" p11 --login --pin 5739 --write-object "$files/many.der" --type cert --id 01 --label many-cert
# One process makes the rest (one pkcs11-tool run per object takes about 0.1 s).
run_driver fill-objects Quenvar11.dll 5739 $((MANY - 1)) many
run_driver start "$exe" ""
login_pin 5739
run_driver expect-slot 0 "Quenvar Model-R1" "Logged in"
rm -f "$files/exported.crt"
E2E_CASE="Export" run_driver command-during-listing 107 "Digital certificate" $MANY
E2E_CASE="Export" run_driver cert-choose "$(winpath "$files")\\exported.crt"
# The program writes the file after its save dialog has closed.
check "the exported file is the certificate" eventually cmp "$files/exported.crt" "$files/many.der"
E2E_CASE="after the export" run_driver cert-expect-types $MANY
E2E_CASE="after the export" run_driver keygen-expect-rows many $((MANY - 1))
E2E_CASE="after the export" run_driver expect-no-box
run_driver close 0

# The test CA, made now: it signs the requests with subjectKeyIdentifier=hash.
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$files/ca.key" -out "$files/ca.pem" -subj "/CN=Host E2E CA" \
    -days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 &&
    printf 'subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nbasicConstraints=CA:FALSE\n' >"$files/leaf.ext"
}
ca_signs() {
  openssl x509 -req -in "$1" -CA "$files/ca.pem" -CAkey "$files/ca.key" -CAcreateserial -days 30 \
    -copy_extensions copy -extfile "$files/leaf.ext" -out "$2" 2>/dev/null
}
# objects: one line per object as pkcs11-tool lists it, "KIND|ID|LABEL", sorted.
objects() {
  p11 --login --pin "$PIN" -O 2>/dev/null | awk '
    function flush() { if (k != "") print k "|" i "|" l; k = "" }
    /^[^ ]/ { flush(); i = ""; l = "" }
    /^Public Key Object/ { k = "pub" } /^Private Key Object/ { k = "priv" }
    /^Certificate Object/ { k = "cert" } /^Data object/ { k = "data" }
    /^ +label:/ { sub(/^ +label: +/, ""); gsub(/\047/, ""); l = $0 }
    /^ +ID:/ { i = tolower($2) }
    END { flush() }' | sort
}
# pair_renamed LABEL: exactly the pair and its two certificates carry LABEL,
# with one CKA_ID (not empty), the SHA-1 the issued certificate names as its
# subjectKeyIdentifier.
pair_renamed() {
  local lines kinds ids ski
  lines=$(objects | grep "|$1\$")
  kinds=$(cut -d'|' -f1 <<<"$lines" | paste -sd' ')
  ids=$(cut -d'|' -f2 <<<"$lines" | sort -u)
  ski=$(openssl x509 -in "$2" -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' :\n' | tr 'A-F' 'a-f')
  echo "objects labelled $1: $kinds; IDs: $ids; the certificate's key identifier: $ski"
  [ "$kinds" = "cert cert priv pub" ] && [ -n "$ids" ] && [ "$(wc -l <<<"$ids")" = 1 ] && [ "$ids" = "$ski" ]
}
has_objects() { local n; n=$(objects | wc -l); echo "$n objects"; [ "$n" = "$1" ]; }
T="Certificate request"
# enrol_round N TYPE ROWTYPE: a key pair of TYPE made through the window, a
# request for it signed by the test CA and the certificate imported, a
# self-signed certificate for it stored, the objects displayed and the pair
# renamed with its certificates; pkcs11-tool reads each step back.
enrol_round() {
  local n=$1 type=$2 row=$3 csr="$files/round$1-$mode.csr" pem="$files/round$1-$mode.pem"
  local self="$files/self$1-$mode.pem"
  E2E_CASE="round $n" run_driver generate "$type" "pair-$n"
  run_driver cert-select "$row"
  run_driver request-open
  run_driver fill "$T" 3051 "round $n"
  run_driver press "$T" 1
  run_driver request-save "$(winpath "$files")\\$(basename "$csr")"
  run_driver request-saved "$(winpath "$files")\\$(basename "$csr")" request
  run_driver request-expect-closed
  check "round $n ($mode): openssl req -verify accepts the request" openssl req -verify -noout -in "$csr"
  check "round $n ($mode): the CA signs it" ca_signs "$csr" "$pem"
  run_driver cert-import "$(winpath "$pem")"
  run_driver cert-expect-types $((4 * n - 1))
  run_driver cert-select "$row"
  run_driver request-open
  run_driver fill "$T" 3051 "self $n"
  run_driver select "$T" 3060
  run_driver fill "$T" 3061 "30"
  run_driver press "$T" 1
  run_driver request-save "$(winpath "$files")\\$(basename "$self")"
  run_driver request-saved "$(winpath "$files")\\$(basename "$self")" self
  run_driver request-expect-closed
  check "round $n ($mode): the self-signed certificate verifies against itself" openssl verify -CAfile "$self" "$self"
  run_driver click 104
  E2E_CASE="round $n displayed" run_driver cert-expect-types $((4 * n))
  run_driver rename "$row" "renamed-$n"
  E2E_CASE="round $n renamed" run_driver expect-no-box
  E2E_CASE="round $n renamed" run_driver keygen-expect-rows "renamed-$n" 4
  check "round $n ($mode): pkcs11-tool counts $((4 * n)) objects" has_objects $((4 * n))
  check "round $n ($mode): pkcs11-tool: the pair and both certificates renamed, one CKA_ID, the issued certificate's" \
    pair_renamed "renamed-$n" "$pem"
}
enrol_twice() {
  echo "# the enrolment sequence twice in one program start ($mode)"
  check "a fresh token with a user PIN ($mode)" fresh_token
  run_driver start "$exe" ""
  run_driver expect-slot 0 "$LABEL" "Not logged in"
  login_pin "$PIN"
  run_driver expect-slot 0 "$LABEL" "Logged in"
  enrol_round 1 "RSA 2048" "RSA private key"
  enrol_round 2 "EC P-256" "EC private key"
  check "round 1 ($mode): its pair kept its label in round 2" pair_renamed renamed-1 "$files/round1-$mode.pem"
  run_driver close 0
}

check "the test CA" make_ca
PIN=123456
mode=ours
store="$out/store-enrol"
QUENVAR_SOFTTOKEN_DIR=$(winpath "$store")
LABEL="Quenvar Model-R1"
fresh_token() {
  rm -rf "$store" && "$native_ctl" --dir "$store" init --slots 1 --pin-cost 1000 >/dev/null &&
    "$native_ctl" --dir "$store" insert 0 >/dev/null &&
    p11 --login --login-type so --so-pin saffron --init-pin --new-pin "$PIN" >/dev/null
}
# The call log named by the settings file beside the program this time.
printf '[Module]\r\nCallLog=%s\r\n' "$(winpath "$out")\\settings-calls.log" >"$out/app/QuenvarTokenManager.ini"
enrol_twice
check "the settings file's call log names the login, the key pairs and the signatures" \
  bash -c 'grep -q "C_Login(session=[0-9]* user=1 pin=(6 bytes)) -> CKR_OK" "$1" && grep -q "C_GenerateKeyPair(" "$1" &&
    grep -q "C_Sign(" "$1"' _ "$out/settings-calls.log"
check "the settings file's call log never holds the PIN" bash -c '! grep -q "$2" "$1"' _ "$out/settings-calls.log" "$PIN"
rm -f "$out/app/QuenvarTokenManager.ini"

if [ -d "$build/bridge" ]; then
  mode=softhsm
  source "$(dirname "${BASH_SOURCE[0]}")/../bridge/bridge_env.sh"
  SH=/usr/lib/softhsm/libsofthsm2.so
  bridge_env "$build" "$SH"
  WINEPATH=$(winpath "$build/bridge")
  export SOFTHSM2_CONF="$out/softhsm2.conf"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$out/tokens" >"$SOFTHSM2_CONF"
  LABEL="Host A"
  fresh_token() {
    rm -rf "$out/tokens" && mkdir -p "$out/tokens" &&
      softhsm2-util --init-token --free --label "$LABEL" --so-pin so-secret --pin "$PIN" >/dev/null
  }
  p11() { pkcs11-tool --module "$SH" --token-label "$LABEL" "$@"; }
  enrol_twice

  echo "# a native module behind the bridge that hangs, then calls exit, in the module host"
  # The token keeps the two renamed pairs: without a login 3 public objects each.
  bridge_env "$build" "$build/native/tests/bridge/libqtm_fault_shim.so"
  export QTM_FAULT_INNER="$SH" QTM_FAULT_FILE="$out/native-fault"
  rm -f "$QTM_FAULT_FILE"
  run_driver start "$exe" ""
  run_driver expect-slot 0 "$LABEL" "Not logged in"
  check "the native module hangs from now on" bash -c 'echo hang >"$1"' _ "$QTM_FAULT_FILE"
  run_driver click 104
  listed_public_box "native hang"
  E2E_CASE="native hang: after 10 seconds" run_driver wait-dialog "Token module"
  check "the native module answers again" rm -f "$QTM_FAULT_FILE"
  E2E_CASE="native hang: stop waiting" run_driver press "Token module" 1001
  E2E_CASE="native hang: the stopped listing" run_driver answer 'General error occured!\r\n' "Find object error" program ok
  E2E_CASE="native hang: after the new host" run_driver expect-slot 0 "$LABEL" "Not logged in"
  run_driver click 104
  listed_public_box "native hang: listed again"
  E2E_CASE="native hang: listed again" run_driver keygen-expect-rows renamed-1 3
  E2E_CASE="native hang: listed again" run_driver keygen-expect-rows renamed-2 3
  check "the native module calls exit from now on" bash -c 'echo exit >"$1"' _ "$QTM_FAULT_FILE"
  run_driver click 104
  E2E_CASE="native exit" run_driver answer 'The token module stopped unexpectedly and was started again.\r\n' \
    "Token module" program ok
  check "the native module is mended" rm -f "$QTM_FAULT_FILE"
  E2E_CASE="native exit: the listing" run_driver answer 'General error occured!\r\n' "Find object error" program ok
  E2E_CASE="native exit: after the new host" run_driver expect-slot 0 "$LABEL" "Not logged in"
  run_driver click 104
  listed_public_box "native exit: listed again"
  E2E_CASE="native exit: listed again" run_driver keygen-expect-rows renamed-1 3
  E2E_CASE="native exit: listed again" run_driver keygen-expect-rows renamed-2 3
  check "the token still holds its 8 objects" has_objects 8
  run_driver close 0
  unset QTM_FAULT_INNER QTM_FAULT_FILE
else
  check "the Wine bridge is built ($build/bridge)" false
fi

echo "host-e2e: $passed passed, $failed failed"
