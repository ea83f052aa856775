#!/usr/bin/env bash
# The module host seen from outside: the real QuenvarTokenManager.exe (x86_64
# build) under wine64 and Xvfb with QuenvarModuleHost.exe beside it, in front
# of a module that hangs or crashes in C_FindObjects on demand
# (qtm_fault_module.dll as Quenvar11.dll, the software token behind it). The
# window keeps answering while the module hangs, offers to stop waiting after
# 10 seconds, and comes back with the token listed; a crash is told once and
# the window works on; the objects listed afterwards are all there; the call
# log names the calls and never the PIN.
# Usage: tests/e2e/run_host_e2e.sh BUILD_DIR   (win64 and native trees built)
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
    p11 --login --login-type so --so-pin saffron --init-pin --new-pin 5739 >/dev/null &&
    printf 'data' >"$out/value.bin" &&
    for i in $(seq 1 $OBJECTS); do
      p11 --login --pin 5739 --write-object "$out/value.bin" --type data --label host-e2e >/dev/null || return 1
    done
}
listed_public_box() {
  E2E_CASE="$1" run_driver answer 'Only public objects are visible.\nTo see all token objects, please login to token.\n\r' \
    "User not logged in" program ok
}

echo "# a module that hangs: the window answers, offers to stop waiting, and comes back"
check "store with $OBJECTS data objects" make_store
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

echo "host-e2e: $passed passed, $failed failed"
