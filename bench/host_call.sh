#!/usr/bin/env bash
# The round trip of one C_GetSessionInfo through the module host, beside the
# same call on the module in the caller's process:
#  - natively: host_call_bench (the host's service loop in a child process
#    over two pipes, the module layer in front, our libquenvar11.so);
#  - under wine64 and Xvfb: host_call_bench.exe, which starts
#    QuenvarModuleHost.exe the program's way, then the same in-process.
# Each prints microseconds per call (medians of five rounds). The software
# token looks at its store at every call: its own share is the in-process figure.
# Usage: bash bench/host_call.sh [BUILD_DIR] [CALLS]   (native and win64 host_call_bench built)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
BUILD=$(readlink -f "${1:-$BUILD}")
calls=${2:-2000}
N="$BUILD/native"; W="$BUILD/win64"
work="$BUILD/host-call-bench"
rm -rf "$work"; mkdir -p "$work"
echo "== natively"
"$N/bench/host_call_bench" "$N/softtoken/libquenvar11.so" "$N/softtoken/softtoken-ctl" "$work/store" $((calls * 10))
wine_ready
wine_stop
echo "== under wine64 (the program's own start of the host)"
xvfb-run -a -s "-screen 0 1280x1024x24" "$WINE64" "$W/bench/host_call_bench.exe" "$calls" 2>/dev/null
xvfb-run -a -s "-screen 0 1280x1024x24" "$WINE64" "$W/bench/host_call_bench.exe" "$calls" in-process 2>/dev/null
wine_stop
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
