#!/usr/bin/env bash
# The bridge's probe tests (probe_tests.cpp, probe_softhsm_tests.cpp):
#   run_probe.sh probe BUILD           bridge_probe_tests.exe under wine64, the bridge in front of the probe module
#   run_probe.sh softhsm BUILD         the same program, the bridge in front of SoftHSM2
#   run_probe.sh softhsm-native BUILD  the SoftHSM2 cases natively, straight on SoftHSM2 (the answers the bridge must give)
# The native probe module and test program are built here (in BUILD/native) if
# they are not yet; the Windows program comes from BUILD/win64.
set -uo pipefail
kind=$1
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
BUILD=$(readlink -f "$2")
source "$ROOT/tests/bridge/bridge_env.sh"
N="$BUILD/native"; W="$BUILD/win64"
# (a tree configured before these targets existed learns them first)
targets=(--target bridge_probe_module --target bridge_wide_shim --target bridge_probe_tests)
cmake --build "$N" -j "$JOBS" "${targets[@]}" >"$BUILD/bridge-probe.build.log" 2>&1 ||
  { cmake "$N" >>"$BUILD/bridge-probe.build.log" 2>&1 && cmake --build "$N" -j "$JOBS" "${targets[@]}" >>"$BUILD/bridge-probe.build.log" 2>&1; } ||
  { tail -30 "$BUILD/bridge-probe.build.log"; exit 1; }
export QTM_BRIDGE_PROBE=${kind%-native} QTM_BRIDGE_PROBE_PIN=135790
if [ "$kind" != probe ]; then
  # A token of SoftHSM2's own, made by softhsm2-util.
  dir="$BUILD/bridge-probe-$kind"
  rm -rf "$dir"; mkdir -p "$dir/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir/tokens" >"$dir/softhsm2.conf"
  export SOFTHSM2_CONF="$dir/softhsm2.conf"
  softhsm2-util --init-token --free --label "Probe" --so-pin saffron --pin "$QTM_BRIDGE_PROBE_PIN" >/dev/null ||
    { echo "softhsm2-util failed"; exit 1; }
fi
if [ "$kind" = softhsm-native ]; then
  QTM_BRIDGE_PROBE_MODULE=/usr/lib/softhsm/libsofthsm2.so exec "$N/tests/bridge/bridge_probe_tests"
fi
wine_ready
if [ "$kind" = probe ]; then
  bridge_env "$BUILD" "$N/tests/bridge/libbridge_probe_module.so"
else
  bridge_env "$BUILD" /usr/lib/softhsm/libsofthsm2.so SOFTHSM2_CONF
fi
export QTM_BRIDGE_PROBE_MODULE; QTM_BRIDGE_PROBE_MODULE=$(winpath "$BUILD/bridge/Quenvar11.dll")
exec "$WINE64" "$W/tests/bridge/bridge_probe_tests.exe"
