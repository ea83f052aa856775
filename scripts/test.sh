#!/usr/bin/env bash
# Builds everything and runs every test suite; ends with "N passed, N failed".
# Exit status 0 only when every suite ran and nothing failed.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
T_START=$(date +%s)

bash "$ROOT/scripts/deps.sh" || { echo "0 passed, 1 failed"; exit 1; }
build_all || { echo "0 passed, 1 failed"; exit 1; }
# The release files (make dist) of this build: the packages suite and the 32-bit run use them.
mkdir -p "$BUILD"
if ! QTM_DIST_SKIP_BUILD=1 bash "$ROOT/packaging/dist.sh" >"$BUILD/dist.log" 2>&1; then
  echo "the release files (packaging/dist.sh, as make dist) could not be made; its last lines:"
  tail -20 "$BUILD/dist.log" | sed 's/^/  /'
  echo "0 passed, 1 failed"; exit 1
fi
tail -1 "$BUILD/dist.log"
echo "== the packages, the build and the release files took $(($(date +%s) - T_START)) s"

LOGS="$BUILD/test-logs"
rm -rf "$LOGS"; mkdir -p "$LOGS"
total_pass=0; total_fail=0; total_skip=0
summary=()

# Each suite's line says how long it took (since the previous line), so that a
# slow or stuck suite shows in CI's output. A suite stops after SUITE_LIMIT s.
t_last=$(date +%s)
SUITE_LIMIT=1200
record() { # name pass fail skip
  local now; now=$(date +%s)
  total_pass=$((total_pass + $2)); total_fail=$((total_fail + $3)); total_skip=$((total_skip + $4))
  local line; line=$(printf '%-28s %5d passed %3d failed %3d skipped %5d s' "$1" "$2" "$3" "$4" $((now - t_last)))
  summary+=("$line"); echo "$line"
  t_last=$now
}

# limited SECONDS COMMAND...: the command, stopped with its whole process group
# when it runs longer than SECONDS (a stuck suite fails instead of holding the run).
limited() {
  local s=$1; shift
  # A shell function of this script runs as it is (the short ones: smoke).
  if [ "$(type -t "$1")" = function ]; then "$@"; return; fi
  timeout --kill-after=20 "$s" "$@"
  local rc=$?
  [ $rc -eq 124 ] || [ $rc -eq 137 ] && echo "the suite was stopped after $s s: it ran longer than its limit"
  return $rc
}

# failure_excerpt LOG: each failed assertion with the lines that say why (up to
# the next test line), then the failed tests' names; CI keeps only this output.
failure_excerpt() {
  awk '/: Failure|ERROR|error:/ { n = 12 } /^\[ / && !/^\[  FAILED  \]/ { n = 0 }
       /^\[  FAILED  \]/ || n > 0 { print; if (n > 0) n-- }' "$1" | head -60 | sed 's/^/  /'
}

# run_gtest NAME COMMAND...: a GoogleTest executable; a crash or a missing summary counts as a failure.
run_gtest() {
  local name=$1; shift
  local log="$LOGS/$name.log"
  limited "$SUITE_LIMIT" "$@" >"$log" 2>&1
  local rc=$?
  local p f s
  p=$(grep -E '^\[  PASSED  \] [0-9]+ test' "$log" | tail -1 | grep -oE '[0-9]+' | head -1)
  f=$(grep -E '^\[  FAILED  \] [0-9]+ test' "$log" | tail -1 | grep -oE '[0-9]+' | head -1)
  s=$(grep -E '^\[  SKIPPED \] [0-9]+ test' "$log" | tail -1 | grep -oE '[0-9]+' | head -1)
  p=${p:-0}; f=${f:-0}; s=${s:-0}
  if [ $rc -ne 0 ] && [ "$f" -eq 0 ]; then f=1; echo "  $name exited with $rc without a test failure (crash?)"; fi
  if [ "$f" -gt 0 ]; then failure_excerpt "$log"; fi
  record "$name" "$p" "$f" "$s"
}

# run_counted NAME COMMAND...: a script that prints one line "<word>: N passed, M failed".
run_counted() {
  local name=$1; shift
  local log="$LOGS/$name.log"
  limited "$SUITE_LIMIT" "$@" >"$log" 2>&1
  count_log "$name" "$log" $?
}

# count_log NAME LOG RC: the counts of such a script's log, recorded.
count_log() {
  local name=$1 log=$2 rc=$3
  local line p f
  line=$(grep -aE '^[A-Za-z0-9_-]+: [0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
  p=$(echo "$line" | sed -E 's/.*: ([0-9]+) passed.*/\1/'); f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')
  [ -n "$line" ] || { p=0; f=0; }
  if [ $rc -ne 0 ] && [ "$f" -eq 0 ]; then f=1; echo "  $name exited with $rc"; fi
  if [ "$f" -gt 0 ]; then grep -aE '^not ok' "$log" | head -20 | sed 's/^/  /'; tail -5 "$log" | sed 's/^/  /'; fi
  record "$name" "$p" "$f" 0
}

fresh_store() { local d; d=$(mktemp -d "$BUILD/store.XXXXXX"); echo "$d"; }

N="$BUILD/native"; A="$BUILD/native-asan"; W="$BUILD/win64"; W32="$BUILD/win32"

# The shipped 32-bit program and module as 32-bit processes, through qemu-user
# where the kernel has no IA32 support (its own prefix, Wine server, display
# and store): it runs beside the other suites, which it shares nothing with,
# and is counted at the end. Under qemu it is the longest suite by far.
ia32_started=$(date +%s)
limited 2400 bash "$ROOT/tests/ia32/run_ia32.sh" "$BUILD" >"$LOGS/ia32.log" 2>&1 &
ia32_pid=$!

echo "== native tests"
run_gtest unit-native "$A/tests/unit/qtm_unit_tests"
run_gtest panel-native "$A/tests/win32/qtm_portable_tests"
run_gtest objects-native "$A/tests/objects/qtm_objects_tests"
run_gtest auth-native "$A/tests/auth/qtm_auth_tests"
run_gtest certs-native "$A/tests/certs/qtm_certs_tests"
run_gtest bridge-native "$A/tests/bridge/qtm_bridge_tests"
run_gtest enrol-native "$A/tests/enrol/qtm_enrol_tests"
if configure fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQTM_FUZZ=ON && build_tree fuzz qtm_certs_fuzz; then
  run_counted certs-fuzz bash "$ROOT/tests/certs/run_fuzz.sh" "$BUILD/fuzz/tests/certs/qtm_certs_fuzz" 30
else record certs-fuzz 0 1 0; fi
if build_tree fuzz qtm_store_fuzz; then
  run_counted store-fuzz bash "$ROOT/tests/unit/fuzz/run_store_fuzz.sh" "$BUILD/fuzz/tests/unit/qtm_store_fuzz" \
    "$N/softtoken/softtoken-ctl" 20
else record store-fuzz 0 1 0; fi
if build_tree fuzz qtm_module_fuzz; then
  run_counted module-fuzz bash "$ROOT/tests/unit/fuzz/run_module_fuzz.sh" "$BUILD/fuzz/tests/unit/qtm_module_fuzz" 25
else record module-fuzz 0 1 0; fi
run_gtest softtoken-tsan "$BUILD/tsan/tests/unit/softtoken_tsan_tests"
QTM_P11_KIND=ours QTM_P11_MODULE="$A/softtoken/libquenvar11.so" QTM_P11_CTL="$A/softtoken/softtoken-ctl" \
  run_gtest conformance-ours "$A/tests/conformance/conformance_tests"
QTM_P11_KIND=softhsm QTM_P11_MODULE=/usr/lib/softhsm/libsofthsm2.so ASAN_OPTIONS=detect_leaks=0 \
  run_gtest conformance-softhsm "$A/tests/conformance/conformance_tests"

echo "== Windows tests (x86_64 build under wine64)"
wine_ready
trap wine_stop EXIT
run_counted clients bash "$ROOT/tests/conformance/clients.sh" "$N" "$W" "$WINEPREFIX"
QTM_P11_KIND=ours QTM_P11_MODULE="$(winpath "$W/softtoken/Quenvar11.dll")" \
  QTM_P11_CTL="$(winpath "$W/softtoken/softtoken-ctl.exe")" \
  run_gtest conformance-wine "$WINE64" "$W/tests/conformance/conformance_tests.exe"
# The same suite through the Wine bridge, in front of our native module and of SoftHSM2.
run_gtest bridge-ours bash "$ROOT/tests/bridge/run_conformance.sh" ours "$BUILD"
run_gtest bridge-softhsm bash "$ROOT/tests/bridge/run_conformance.sh" softhsm "$BUILD"
run_gtest bridge-probe bash "$ROOT/tests/bridge/run_probe.sh" probe "$BUILD"
run_gtest bridge-probe-softhsm bash "$ROOT/tests/bridge/run_probe.sh" softhsm "$BUILD"
run_gtest bridge-probe-native bash "$ROOT/tests/bridge/run_probe.sh" softhsm-native "$BUILD"

smoke() { # tree wine-binary
  local store; store=$(fresh_store)
  "$N/softtoken/softtoken-ctl" --dir "$store" init --slots 2 --pin-cost 1000 >/dev/null &&
    "$N/softtoken/softtoken-ctl" --dir "$store" insert 0 >/dev/null || return 1
  QUENVAR_SOFTTOKEN_DIR="$(winpath "$store")" wine_run "$2" "$1/tests/layout/p11smoke.exe" "$(winpath "$1/softtoken/Quenvar11.dll")"
}
run_counted smoke-win64 smoke "$W" "$WINE64"
run_gtest program-win32 bash "$ROOT/tests/win32/run_win32_tests.sh" "$W"
wine_stop   # the next server starts inside Xvfb, with its desktop on that display
run_gtest objects-win32 bash -c 'cd "$1/tests/objects" && xvfb-run -a -s "-screen 0 1280x1024x24" "$2" qtm_objects_win32_tests.exe' _ "$W" "$WINE64"
run_gtest auth-win32 bash -c 'cd "$1/tests/auth" && xvfb-run -a -s "-screen 0 1280x1024x24" "$2" qtm_auth_win32_tests.exe' _ "$W" "$WINE64"
run_gtest certs-win32 bash "$ROOT/tests/certs/run_win32.sh" "$W"
run_gtest enrol-win32 bash -c 'cd "$1/tests/enrol" && xvfb-run -a -s "-screen 0 1280x1024x24" "$2" qtm_enrol_win32_tests.exe' _ "$W" "$WINE64"
run_counted e2e bash "$ROOT/tests/e2e/run_e2e.sh" "$W"
run_counted host-e2e bash "$ROOT/tests/e2e/run_host_e2e.sh" "$BUILD"
run_counted bridge-e2e bash "$ROOT/tests/bridge/run_bridge_e2e.sh" "$BUILD"
run_counted bridge-e2e-wide env QTM_BRIDGE_E2E_SHIM=1 bash "$ROOT/tests/bridge/run_bridge_e2e.sh" "$BUILD"
# Enrolment through the real window: on our token, and on SoftHSM2 through the bridge.
run_counted enrol-e2e-ours bash "$ROOT/tests/enrol/run_enrol_e2e.sh" "$BUILD" ours
run_counted enrol-e2e-softhsm bash "$ROOT/tests/enrol/run_enrol_e2e.sh" "$BUILD" softhsm
run_counted request-e2e-ours bash "$ROOT/tests/enrol/run_request_e2e.sh" "$BUILD" ours
run_counted request-e2e-softhsm bash "$ROOT/tests/enrol/run_request_e2e.sh" "$BUILD" softhsm
run_counted object-dialogs-e2e-ours bash "$ROOT/tests/objects/run_object_dialogs_e2e.sh" "$BUILD" ours
run_counted object-dialogs-e2e-softhsm bash "$ROOT/tests/objects/run_object_dialogs_e2e.sh" "$BUILD" softhsm
run_counted packages bash "$ROOT/tests/packages/run_packages.sh" "$BUILD"
run_counted screenshots bash "$ROOT/scripts/screenshots.sh" "$BUILD/screenshots-check"
# The README's by-hand commands, as a newcomer types them.
run_counted readme bash "$ROOT/scripts/readme_commands.sh"

echo "== 32-bit tests (the shipped i686 build), started with the native tests"
wait "$ia32_pid"
ia32_rc=$?
t_last=$ia32_started   # its line counts from its own start
count_log ia32 "$LOGS/ia32.log" "$ia32_rc"

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "logs: $LOGS"
echo "all of it took $(($(date +%s) - T_START)) s"
echo "$total_pass passed, $total_fail failed, $total_skip skipped"
[ "$total_fail" -eq 0 ]
