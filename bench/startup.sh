#!/usr/bin/env bash
# Start-up time of the real QuenvarTokenManager.exe (x86_64 build under wine64
# and Xvfb) with four tokens: from process creation until the window answers
# messages, that is until the initial scan is done and the message loop runs;
# beside it, in the same run, a bare Win32 window as the yardstick, and ours as
# a ratio to it.
# Usage: bench/startup.sh WIN64_BUILD_DIR [RUNS]   (needs the e2e driver built)
set -uo pipefail
tree=$(readlink -f "$1"); runs=${2:-10}
export WINEPREFIX="${WINEPREFIX:-$(dirname "$tree")/wine64-prefix}" WINEDEBUG=-all
WINE64=/usr/lib/wine/wine64
if [ -z "${QTM_BENCH_INNER:-}" ]; then
  /usr/lib/wine/wineserver64 -p >/dev/null 2>&1 </dev/null || true
  "$WINE64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  /usr/lib/wine/wineserver64 -k >/dev/null 2>&1   # its desktop must start inside Xvfb
  QTM_BENCH_INNER=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
/usr/lib/wine/wineserver64 -p >/dev/null 2>&1 </dev/null || true
winpath() { local p; p=$(readlink -f "$1"); printf 'Z:%s' "${p//\//\\}"; }
work="$tree/bench-startup"; rm -rf "$work"; mkdir -p "$work/app" "$work/module"
cp "$tree/app/QuenvarTokenManager.exe" "$work/app/"
cp "$tree/softtoken/Quenvar11.dll" "$tree/softtoken/softtoken-ctl.exe" "$work/module/"
export QUENVAR_SOFTTOKEN_DIR WINEPATH
QUENVAR_SOFTTOKEN_DIR=$(winpath "$work/store"); WINEPATH=$(winpath "$work/module")
ctl() { "$WINE64" "$work/module/softtoken-ctl.exe" --dir "$QUENVAR_SOFTTOKEN_DIR" "$@" >/dev/null; }
cp "$tree/bench/qtm_bare_window.exe" "$work/app/"
# measure EXE: the driver's line "... min A ms, median B ms, max C ms"; prints B.
measure() {
  "$WINE64" "$tree/tests/e2e/qtm_e2e_driver.exe" measure "$(winpath "$1")" "" "$runs" >"$work/result.txt" 2>&1 </dev/null
  cat "$work/result.txt" >&2
  sed -nE 's/.*median ([0-9.]+) ms.*/\1/p' "$work/result.txt"
}
# In the same run: a bare window (Wine's process start and a first window),
# the program with four empty slots (module load, C_Initialize, the window and
# its controls) and the program with four tokens (the slot scan on top).
ctl init --slots 4
echo "$runs runs each (process start under wine64 included)"
echo "bare Win32 window:" >&2
bare=$(measure "$work/app/qtm_bare_window.exe")
echo "the program, 4 empty slots:" >&2
empty=$(measure "$work/app/QuenvarTokenManager.exe")
for s in 0 1 2 3; do ctl insert "$s" --label "Bench-$s"; done
echo "the program, 4 tokens in 4 slots:" >&2
full=$(measure "$work/app/QuenvarTokenManager.exe")
awk -v b="$bare" -v e="$empty" -v f="$full" 'BEGIN {
  printf "medians: bare window %.1f ms, program without tokens %.1f ms, program with 4 tokens %.1f ms\n", b, e, f
  printf "ours as a ratio to the bare window: %.2f (without tokens %.2f); the slot scan of 4 tokens adds %.1f ms\n", f / b, e / b, f - e
}'
