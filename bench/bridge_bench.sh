#!/usr/bin/env bash
# The Wine bridge on SoftHSM2: 1,000 token objects made in SoftHSM2, then
#  - the program's own listing ("Display objects", listing_bench.exe in-process
#    under Wine and Xvfb, the same measure as for our token) through the bridge;
#  - the bridge's own cost per call: bridge_bench natively on SoftHSM2 and the
#    Windows bridge_bench.exe through the bridge, taking turns, medians.
# Usage: bash bench/bridge_bench.sh [BUILD_DIR] [ROUNDS]   (after make build)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
BUILD=$(readlink -f "${1:-$BUILD}")
rounds=${2:-5}
N="$BUILD/native"; W="$BUILD/win64"
source "$ROOT/tests/bridge/bridge_env.sh"
SH=/usr/lib/softhsm/libsofthsm2.so
work="$BUILD/bridge-bench"
rm -rf "$work"; mkdir -p "$work/tokens" "$work/listing"
export SOFTHSM2_CONF="$work/softhsm2.conf"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/tokens" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label "Bench" --so-pin saffron --pin 1234 >/dev/null
"$N/bench/bridge_bench" "$SH" 1234 1000 1 | head -1

wine_ready
bridge_env "$BUILD" "$SH"
# The program's listing: the bench with the bridge's stub as the module beside it.
cp "$W/bench/listing_bench.exe" "$W/softtoken/softtoken-ctl.exe" "$work/listing/"
cp "$BUILD/bridge/Quenvar11.dll" "$work/listing/"
echo "== the program's listing through the bridge (listing_bench.exe, token filled beforehand)"
wine_stop
LISTING_BENCH_PIN=1234 xvfb-run -a -s "-screen 0 1280x1024x24" "$WINE64" "$work/listing/listing_bench.exe" 1000
wine_stop
wine_ready

echo "== the bridge's own cost per call (native calls, then the same through the bridge; $rounds turns each)"
stub=$(winpath "$BUILD/bridge/Quenvar11.dll")
: >"$work/native.txt"; : >"$work/bridge.txt"
for i in $(seq 1 "$rounds"); do
  "$N/bench/bridge_bench" "$SH" 1234 0 20000 >>"$work/native.txt"
  "$WINE64" "$W/bench/bridge_bench.exe" "$stub" 1234 0 20000 >>"$work/bridge.txt"
done
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
figure() { # FILE PATTERN FIELD: the median of that field of the matching lines
  grep "$2" "$1" | awk -v f="$3" '{print $f}' | median; }
for what in "C_GetSessionInfo:" "C_GetAttributeValue(CKA_CLASS):"; do
  n=$(figure "$work/native.txt" "$what" 2); b=$(figure "$work/bridge.txt" "$what" 2)
  printf '%-32s native %8.3f us/call, through the bridge %8.3f us/call, the bridge adds %7.3f us/call\n' \
    "$what" "$n" "$b" "$(echo "$b - $n" | bc -l)"
done
n=$(figure "$work/native.txt" "listing run" 9); b=$(figure "$work/bridge.txt" "listing run" 9)
printf '%-32s native %8.1f us/object, through the bridge %8.1f us/object (the lister'"'"'s calls, no window)\n' \
  "listing 1000 objects:" "$n" "$b"
