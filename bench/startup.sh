#!/usr/bin/env bash
# Start-up time of the real QuenvarTokenManager.exe (x86_64 build under wine64
# and Xvfb) with four tokens: from process creation until the window answers
# messages, that is until the initial scan is done and the message loop runs.
# Ours is measured twice, the module in the module host (QuenvarModuleHost.exe
# beside the program, the default) and in the program's own process
# (QUENVAR_MODULE_IN_PROCESS=1). Beside them, in the same run and taking turns
# with them, bench/bare_window.exe: a program that only opens one window and
# runs its loop, so Wine's own process start is known; ours is given as a
# ratio to it (medians; the goal with the host is within 1.2).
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
echo "4 tokens in 4 slots; $runs runs of each way, taking turns (process start under wine64 included)"
# One start of EXE as the driver measures it (with the environment VAR=VALUE
# given after it); prints its milliseconds. What the driver said when it
# measured nothing goes to failures.txt.
once() {
  local said code exe=$1; shift
  said=$(env "$@" "$WINE64" "$tree/tests/e2e/qtm_e2e_driver.exe" measure "$(winpath "$work/app/$exe")" "" 1 </dev/null 2>&1)
  code=$?
  sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' <<<"$said" | grep . ||
    printf '%s %s: exit code %s\n%s\n' "$exe" "$*" "$code" "$said" >>"$work/failures.txt"
}
# The three ways, by name: the program and its environment.
run_way() {
  case $1 in
  bare) once bare_window.exe ;;
  host) once QuenvarTokenManager.exe -u QUENVAR_MODULE_IN_PROCESS ;;
  in-process) once QuenvarTokenManager.exe QUENVAR_MODULE_IN_PROCESS=1 ;;
  esac
}
ways=(bare host in-process)
for way in "${ways[@]}"; do run_way "$way" >/dev/null; : >"$work/$way.txt"; done   # warm the file cache, not counted
for ((i = 0; i < runs; i++)); do
  for way in "${ways[@]}"; do
    t=$(run_way "$way"); [ -n "$t" ] || { echo "$way: the program did not start"; cat "$work/failures.txt"; exit 1; }
    echo "$t" >>"$work/$way.txt"
  done
done
summary() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "min %.1f ms, median %.1f ms, max %.1f ms", v[1], v[int(NR / 2) + 1], v[NR] }'; }
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
minimum() { sort -g "$1" | head -1; }
ratio() { awk -v o="$2" -v b="$3" -v n="$1" 'BEGIN { printf "%s: %.2f\n", n, o / b }'; }
{
  echo "bare window:                    $(summary "$work/bare.txt")"
  echo "QuenvarTokenManager, host:      $(summary "$work/host.txt")"
  echo "QuenvarTokenManager, in-process: $(summary "$work/in-process.txt")"
  ratio "ratio of medians, host / bare (goal 1.2)" "$(median "$work/host.txt")" "$(median "$work/bare.txt")"
  ratio "ratio of medians, in-process / bare" "$(median "$work/in-process.txt")" "$(median "$work/bare.txt")"
  ratio "ratio of medians, host / in-process" "$(median "$work/host.txt")" "$(median "$work/in-process.txt")"
  # Other processes' load only ever adds time: the fastest runs show best what
  # each program itself costs.
  ratio "ratio of minimums, host / bare" "$(minimum "$work/host.txt")" "$(minimum "$work/bare.txt")"
  ratio "ratio of minimums, in-process / bare" "$(minimum "$work/in-process.txt")" "$(minimum "$work/bare.txt")"
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$work/result.txt"
