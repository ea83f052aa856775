#!/usr/bin/env bash
# Runs qtm_win32_tests.exe (x86_64 build) under wine64 and Xvfb.
# Usage: tests/win32/run_win32_tests.sh WIN64_BUILD_DIR [gtest arguments...]
# WINEPREFIX defaults to WIN64_BUILD_DIR/../wine64-prefix; it is created on first use.
set -uo pipefail
tree=$(readlink -f "$1"); shift
export WINEPREFIX="${WINEPREFIX:-$(dirname "$tree")/wine64-prefix}" WINEDEBUG=-all
WINE64=/usr/lib/wine/wine64
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"; WINEDLLOVERRIDES="mscoree,mshtml=" "$WINE64" wineboot -i >/dev/null 2>&1; /usr/lib/wine/wineserver64 -w
fi
/usr/lib/wine/wineserver64 -p >/dev/null 2>&1 </dev/null || true
# Without a window manager on Xvfb, Wine waits two seconds for every managed
# window it destroys; unmanaged windows close at once.
"$WINE64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
# The server's desktop takes the display it starts with: start it inside Xvfb,
# on a screen as large as a 200 % laptop's (2560 x 1600), where the window laid
# out for 192 DPI fits whole.
/usr/lib/wine/wineserver64 -k >/dev/null 2>&1
cd "$tree/tests/win32" || exit 1
exec xvfb-run -a -s "-screen 0 2560x1600x24" "$WINE64" qtm_win32_tests.exe "$@"
