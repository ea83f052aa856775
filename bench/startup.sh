#!/usr/bin/env bash
# Start-up time of the real QuenvarTokenManager.exe (x86_64 build under wine64
# and Xvfb) with four tokens: from process creation until the window answers
# messages, that is until the initial scan is done and the message loop runs.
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
ctl init --slots 4 && for s in 0 1 2 3; do ctl insert "$s" --label "Bench-$s"; done
echo "4 tokens in 4 slots; $runs runs (process start under wine64 included)"
"$WINE64" "$tree/tests/e2e/qtm_e2e_driver.exe" measure "$(winpath "$work/app/QuenvarTokenManager.exe")" "" "$runs" \
  >"$work/result.txt" 2>&1 </dev/null
cat "$work/result.txt"
