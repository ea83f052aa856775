#!/usr/bin/env bash
# The files we ship, QuenvarTokenManager.exe as the x86 MSI installs it and
# build/win32/dist/softtoken/Quenvar11.dll, run as 32-bit processes: natively where the kernel
# runs 32-bit x86 processes, through qemu-user otherwise (the binfmt handler is
# registered as root). Both go through the same route: a 64-bit Wine prefix
# whose syswow64 holds the 32-bit system, the 32-bit loader /usr/lib/wine/wine
# and the native 64-bit Wine server. The program is driven from outside by
# qtm_ia32_driver.exe and the end-to-end driver qtm_e2e_driver.exe (x86_64
# builds, native): start-up, listing, a login and a certificate import, checked
# from outside and on the token with the native pkcs11-tool. With QTM_IA32_INPROCESS=1 the
# i686 object-browser suite also runs inside an emulated process and checks
# the cell texts (GTEST_FILTER narrows it).
# Usage: tests/ia32/run_ia32.sh BUILD_DIR   (with win32, win64 and native built, and BUILD_DIR/release made)
# QTM_IA32_PREFIX and QTM_IA32_OUT move the prefix and the output folder.
# Prints "ok - NAME" / "not ok - NAME" per check and finally "ia32: N passed, M failed".
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
build=$(readlink -f "$1")
W32="$build/win32"; W64="$build/win64"; N="$build/native"
# Its own prefix, beside the build's other one: made once per build folder.
export WINEPREFIX="${QTM_IA32_PREFIX:-$build/wine-ia32-prefix}" WINEARCH=win64 WINEDEBUG=-all
export WINESERVER=/usr/lib/wine/wineserver64
WINE32=/usr/lib/wine/wine
# The program is slow to start under emulation (about a minute cold).
export QTM_IA32_DEADLINE_MS="${QTM_IA32_DEADLINE_MS:-300000}"
export QTM_E2E_DEADLINE_MS="$QTM_IA32_DEADLINE_MS"

prefix_ok() { [ -f "$WINEPREFIX/system.reg" ] && [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; }

if [ -z "${QTM_IA32_INNER:-}" ]; then
  export QTM_IA32_T0; QTM_IA32_T0=$(date +%s)
  if native_ia32; then
    echo "# 32-bit processes run natively"
  elif enable_ia32_emulation; then
    echo "# 32-bit processes run through qemu-i386 ($(cat /proc/sys/fs/binfmt_misc/qemu-i386 | head -1))"
    export QTM_IA32_EMULATED=1
  else
    echo "not ok - 32-bit processes can run: this kernel has no IA32 support and the qemu-i386 handler" \
      "cannot be registered (needs root and qemu-user-static)"
    echo "ia32: 0 passed, 1 failed"
    exit 1
  fi
  # wineboot fills syswow64 only when 32-bit processes can already run: a
  # prefix made before the handler existed lacks it and is made again.
  if ! prefix_ok; then
    "$WINESERVER" -k >/dev/null 2>&1
    rm -rf "$WINEPREFIX"; mkdir -p "$WINEPREFIX"
    echo "# creating the prefix $WINEPREFIX (once per build folder; a few minutes)"
    WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
    "$WINESERVER" -w
    if ! prefix_ok; then
      echo "not ok - the prefix holds the 32-bit system (no syswow64/kernel32.dll)"
      echo "ia32: 0 passed, 1 failed"
      exit 1
    fi
  fi
  # No window manager on Xvfb: unmanaged windows close without Wine's wait.
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  # The server's desktop takes the display it starts with: start it inside Xvfb.
  "$WINESERVER" -k >/dev/null 2>&1
  # A display of its own, away from the numbers that xvfb-run -a hands out to
  # the suites that run beside this one.
  display=(-n 177); [ -e /tmp/.X177-lock ] && display=(-a)
  QTM_IA32_INNER=1 exec xvfb-run "${display[@]}" -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

"$WINESERVER" -p >/dev/null 2>&1 </dev/null || true
trap '"$WINESERVER" -k >/dev/null 2>&1' EXIT

out="${QTM_IA32_OUT:-$build/ia32}"
rm -rf "$out"; mkdir -p "$out"
store="$out/store"
export QUENVAR_SOFTTOKEN_DIR; QUENVAR_SOFTTOKEN_DIR=$(winpath "$store")
# The program finds the module by name on the search path, as on an installed machine.
export WINEPATH; WINEPATH=$(winpath "$W32/dist/softtoken")
# The program as the x86 package installs it (make dist's MSI, by the 64-bit msiexec).
msi=$(ls "$build"/release/QuenvarTokenManager-*-x86.msi 2>/dev/null | head -1)
msiexec() { WINEDLLOVERRIDES="winemenubuilder.exe=d" wine_run /usr/lib/wine/wine64 msiexec "$@" /qn >/dev/null </dev/null; }
[ -n "$msi" ] && msiexec /x "$(winpath "$msi")"   # what an interrupted run left
exe='C:\Program Files (x86)\Quenvar Token Manager\QuenvarTokenManager.exe'

source "$ROOT/tests/checks.sh"
# One scenario line each. The output goes through a file: the program a driver
# starts inherits its output, and a pipe would stay open while the program runs.
# A suite that runs past its budget (a program stuck under emulation, each step
# then waiting out its deadline) skips its remaining steps: one failure says so.
budget=$((QTM_IA32_T0 + ${QTM_IA32_BUDGET_S:-1500}))
over_budget() {
  [ "$(date +%s)" -lt "$budget" ] && return 1
  if [ -z "${budget_told:-}" ]; then
    budget_told=1; failed=$((failed + 1))
    echo "not ok - the suite ends within its budget of ${QTM_IA32_BUDGET_S:-1500} s: the remaining steps are skipped"
  fi
  return 0
}
drive() { over_budget || driver_run "$out/step.txt" /usr/lib/wine/wine64 "$W64/tests/ia32/qtm_ia32_driver.exe" "$@"; }
e2e() { over_budget || driver_run "$out/step.txt" /usr/lib/wine/wine64 "$W64/tests/e2e/qtm_e2e_driver.exe" "$@"; }
ctl() { "$N/softtoken/softtoken-ctl" --dir "$store" "$@"; }
# A program that did not end when its window was closed (its window thread
# hung) is stopped with the Wine server, so that the next scenario runs alone.
stop_leftover() {
  if grep -aq '^not ok' "$out/step.txt"; then
    echo "# the program did not end: stopping it with the Wine server"
    "$WINESERVER" -k >/dev/null 2>&1; "$WINESERVER" -w
    "$WINESERVER" -p >/dev/null 2>&1 </dev/null
  fi
}
fresh_store() { rm -rf "$store"; ctl init --slots 2 --pin-cost 1000 && ctl insert 0; }
gtest() { # NAME EXE...: a GoogleTest executable in the emulated process; its tests are counted
  local name=$1 log="$out/$1.log"; shift
  "$@" >"$log" 2>&1 </dev/null
  local rc=$? p f
  p=$(grep -E '^\[  PASSED  \] [0-9]+ test' "$log" | tail -1 | grep -oE '[0-9]+' | head -1)
  f=$(grep -E '^\[  FAILED  \] [0-9]+ test' "$log" | tail -1 | grep -oE '[0-9]+' | head -1)
  p=${p:-0}; f=${f:-0}
  if [ $rc -ne 0 ] && [ "$f" -eq 0 ]; then f=1; echo "not ok - $name exited with $rc (log: $log)"; fi
  grep -E '^\[  FAILED  \] [A-Za-z]' "$log" | sed 's/^/not ok - /'
  echo "# $name: $p tests passed, $f failed"
  passed=$((passed + p)); failed=$((failed + f))
}
t0=$QTM_IA32_T0
stamp() { echo "# $1 after $(($(date +%s) - t0)) s"; }

if [ -n "$msi" ] && msiexec /i "$(winpath "$msi")" && [ -f "$WINEPREFIX/drive_c/Program Files (x86)/Quenvar Token Manager/QuenvarTokenManager.exe" ]; then
  echo "ok - the x86 package installs the program in Program Files (x86)"; passed=$((passed + 1))
else echo "not ok - the x86 package installs the program in Program Files (x86) (${msi:-no MSI in $build/release})"; failed=$((failed + 1)); fi

echo "# the module alone: the smoke run of the 32-bit Quenvar11.dll"
check "store for the smoke run" fresh_store
wine_run "$WINE32" "$W32/tests/layout/p11smoke.exe" "$(winpath "$W32/dist/softtoken/Quenvar11.dll")" >"$out/smoke.txt" 2>&1 </dev/null
CASE=p11smoke count "$out/smoke.txt"
grep -q '^smoke: [0-9]* passed, 0 failed' "$out/smoke.txt" || { echo "not ok - p11smoke ran to its end"; failed=$((failed + 1)); }
stamp "smoke run"

echo "# normal mode: slots, token information, three public objects listed"
check "store with a factory token in slot 0" fresh_store
drive create-objects "$(winpath "$W64/softtoken/Quenvar11.dll")" 0 ia32-one ia32-two ia32-three
drive start "$exe" ""
e2e check-window normal
drive rows 110 2
drive selected 110 0
drive rows 120 6
drive columns 130 70 100 70 70 225 205 85 95
drive click 104
e2e answer 'Only public objects are visible.\nTo see all token objects, please login to token.\n\r' "User not logged in" program ok
drive rows 130 3
drive enabled 104 1
stamp "normal mode"

echo "# login with the default user PIN and a certificate import, the same program"
e2e click 102
CASE="default PIN" e2e answer 'User pincode is set to 7391' "Successful set pin" program ok
e2e click 101
e2e fill "Login to token" 1003 7391
e2e press "Login to token" 1
e2e expect-gone "Login to token"
e2e expect-button 101 "Log out"
native_module="$N/softtoken/libquenvar11.so"
p11() { QUENVAR_SOFTTOKEN_DIR="$store" pkcs11-tool --module "$native_module" "$@"; }
# A certificate made by openssl at test time, imported as PEM through the
# program's real open dialog.
check "a certificate made by openssl" bash -c '
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1/cert-key.pem" \
    -subj "/CN=Quenvar ia32 import" -days 30 -out "$1/cert.pem" &&
  openssl x509 -in "$1/cert.pem" -outform DER -out "$1/cert.der"' _ "$out"
# Through qemu, Wine's open dialog, asked for within a minute of the login,
# never appears and takes the window's thread with it (every try of four,
# with or without a listing between; a minute later it opens at once, and
# natively always): the import is checked where 32-bit processes run natively.
if [ -z "${QTM_IA32_EMULATED:-}" ]; then
  e2e cert-import "$(winpath "$out/cert.pem")"
  drive rows 130 4
else
  echo "# through qemu the certificate import is not tried (see above)"
fi
drive close 0
stop_leftover
# The store is read natively only once the program has ended.
check "pkcs11-tool logs in natively with the PIN the program set" p11 --login --pin 7391 -O
[ -z "${QTM_IA32_EMULATED:-}" ] && check "the token holds the imported certificate, byte for byte" bash -c '
  listing=$(QUENVAR_SOFTTOKEN_DIR="$1" pkcs11-tool --module "$2" -O --type cert) &&
  [ "$(grep -c "^Certificate Object" <<<"$listing")" = 1 ] &&
  grep -q "CN=Quenvar ia32 import" <<<"$listing" &&
  id=$(sed -n "s/^ *ID: *//p" <<<"$listing" | head -1) && [ -n "$id" ] &&
  QUENVAR_SOFTTOKEN_DIR="$1" pkcs11-tool --module "$2" --read-object --type cert --id "$id" -o "$3/cert-read.der" &&
  cmp "$3/cert-read.der" "$3/cert.der"' _ "$store" "$native_module" "$out"
stamp "login and certificate import"

echo "# administrator mode"
check "fresh store" fresh_store
drive start "$exe" "-x 1"
e2e check-window admin
drive rows 110 2
drive rows 120 6
drive close 0
stamp "administrator mode"

# The program closes while its slot watcher waits inside C_WaitForSlotEvent
# (in the module host): each close must end with code 0, the module finalised
# and the host let go. Three rounds where 32-bit processes run natively, one
# through qemu (each start costs about two minutes there); QTM_IA32_CLOSE_ROUNDS
# sets the number.
echo "# start, list, close with the slot watcher parked in the module"
check "fresh store for the close rounds" fresh_store
rounds=3; [ -n "${QTM_IA32_EMULATED:-}" ] && rounds=1
for round in $(seq 1 "${QTM_IA32_CLOSE_ROUNDS:-$rounds}"); do
  drive start "$exe" ""
  drive rows 110 2
  drive close 0
done
stamp "start, list, close rounds"

# Cell texts are read inside the emulated process. Every test of that suite
# starts softtoken-ctl.exe twice, and each emulated process costs about a
# minute to start: about 3.5 minutes per test, so it runs when asked for.
if [ "${QTM_IA32_INPROCESS:-0}" = 1 ]; then
  echo "# cell texts, inside the emulated process: the i686 object-browser suite"
  cd "$W32/tests/objects" && gtest objects-i686 "$WINE32" qtm_objects_win32_tests.exe; cd "$build"
  stamp "object-browser suite"
fi

check "the x86 package is removed" msiexec /x "$(winpath "$msi")"
stamp "the whole suite, the prefix included"
echo "ia32: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
