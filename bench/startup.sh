#!/usr/bin/env bash
# Start-up time of the real QuenvarTokenManager.exe (x86_64 build under wine64
# and Xvfb) with four tokens: from process creation until the window answers
# messages, that is until the initial scan is done and the message loop runs.
# Beside it, in the same run and taking turns with it, bench/bare_window.exe: a
# program that only opens one window and runs its loop, so Wine's own process
# start is known; ours is given as a ratio to it (medians).
# Two passes: first with every process (Xvfb, the Wine server, both programs)
# on one CPU, then free on all. A Wine program talks to the Wine server
# thousands of times while it starts; on a virtual machine a talk whose other
# end waits on another CPU costs several times one on the same CPU, and which
# it is changes from run to run, so the free pass scatters widely (its medians
# move by a third between runs); the one-CPU pass is the steady figure.
# Usage: bench/startup.sh WIN64_BUILD_DIR [RUNS]
# (needs QuenvarTokenManager, quenvar11, softtoken-ctl, qtm_e2e_driver and bare_window built)
set -uo pipefail
tree=$(readlink -f "$1"); runs=${2:-10}
export WINEPREFIX="${WINEPREFIX:-$(dirname "$tree")/wine64-prefix}" WINEDEBUG=-all
WINE64=/usr/lib/wine/wine64
if [ -z "${QTM_BENCH_PASS:-}" ]; then
  /usr/lib/wine/wineserver64 -p >/dev/null 2>&1 </dev/null || true
  "$WINE64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  status=0
  for pass in one-cpu all-cpus; do
    /usr/lib/wine/wineserver64 -k >/dev/null 2>&1   # its desktop must start inside Xvfb (and on its CPUs)
    pin=(); [ "$pass" = one-cpu ] && pin=(taskset -c 0)
    echo "== $pass"
    QTM_BENCH_PASS=$pass "${pin[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@" || status=1
  done
  /usr/lib/wine/wineserver64 -k >/dev/null 2>&1
  exit $status
fi
/usr/lib/wine/wineserver64 -p >/dev/null 2>&1 </dev/null || true
winpath() { local p; p=$(readlink -f "$1"); printf 'Z:%s' "${p//\//\\}"; }
work="$tree/bench-startup/$QTM_BENCH_PASS"; rm -rf "$work"; mkdir -p "$work/app" "$work/module"
# The binaries as packaging/dist.sh ships them: without debugging sections,
# which the loader would otherwise read into memory at every start.
strip64() { x86_64-w64-mingw32-strip --strip-debug -o "$2/$(basename "$1")" "$1"; }
strip64 "$tree/app/QuenvarTokenManager.exe" "$work/app"; strip64 "$tree/bench/bare_window.exe" "$work/app"
strip64 "$tree/host/QuenvarModuleHost.exe" "$work/app"
# The module beside the program, as the demo package ships it.
strip64 "$tree/softtoken/Quenvar11.dll" "$work/app"; cp "$tree/softtoken/softtoken-ctl.exe" "$work/module/"
export QUENVAR_SOFTTOKEN_DIR
QUENVAR_SOFTTOKEN_DIR=$(winpath "$work/store")
ctl() { "$WINE64" "$work/module/softtoken-ctl.exe" --dir "$QUENVAR_SOFTTOKEN_DIR" "$@" >/dev/null; }
ctl init --slots 4 && for s in 0 1 2 3; do ctl insert "$s" --label "Bench-$s"; done
echo "4 tokens in 4 slots; $runs runs of each, taking turns (process start under wine64 included)"
# One start of EXE as the driver measures it; prints its milliseconds.
# What the driver said when it measured nothing goes to failures.txt.
once() {
  local said code
  said=$("$WINE64" "$tree/tests/e2e/qtm_e2e_driver.exe" measure "$(winpath "$work/app/$1")" "" 1 </dev/null 2>&1)
  code=$?
  sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' <<<"$said" | grep . ||
    printf '%s: exit code %s\n%s\n' "$1" "$code" "$said" >>"$work/failures.txt"
}
once bare_window.exe >/dev/null; once QuenvarTokenManager.exe >/dev/null   # warm the file cache, not counted
: >"$work/bare.txt"; : >"$work/ours.txt"
for ((i = 0; i < runs; i++)); do
  t=$(once bare_window.exe); [ -n "$t" ] || { echo "bare_window.exe did not start"; cat "$work/failures.txt"; exit 1; }; echo "$t" >>"$work/bare.txt"
  t=$(once QuenvarTokenManager.exe); [ -n "$t" ] || { echo "QuenvarTokenManager.exe did not start"; cat "$work/failures.txt"; exit 1; }
  echo "$t" >>"$work/ours.txt"
done
summary() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "min %.1f ms, median %.1f ms, max %.1f ms", v[1], v[int(NR / 2) + 1], v[NR] }'; }
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
{
  echo "bare window:         $(summary "$work/bare.txt")"
  echo "QuenvarTokenManager: $(summary "$work/ours.txt")"
  awk -v o="$(median "$work/ours.txt")" -v b="$(median "$work/bare.txt")" \
    'BEGIN { printf "ratio of medians (ours / bare): %.2f\n", o / b }'
  # Other processes' load only ever adds time: the fastest runs show best what
  # each program itself costs.
  awk -v o="$(sort -g "$work/ours.txt" | head -1)" -v b="$(sort -g "$work/bare.txt" | head -1)" \
    'BEGIN { printf "ratio of minimums (ours / bare): %.2f\n", o / b }'
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$work/result.txt"
