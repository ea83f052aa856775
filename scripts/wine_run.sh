# wine_run WINE PROGRAM [ARGS...]: one Windows process that a test script starts
# for a check. Standard input and output pass through; the exit code is the
# process's own, or 125 when it never started. Sourced by scripts/lib.sh and tests/checks.sh.
#
# Wine under load now and then starts nothing: the loader ends without the
# program ever being loaded, and a check then sees an empty answer as if the
# program had said so. Wine's loader trace (loaddll) names every module it
# maps, the program's own file first, so a run whose trace never names the
# program did not start: that run is said and tried again (three tries). A run
# that started and failed is said with its exit code and what it printed on
# standard error, and is never tried again (its work may have been done in
# part). Both reports go to standard error, which callers show when a check
# fails; the trace lines themselves are dropped.
wine_run() {
  local prog=$2 name err rc try
  name=${prog//\\//}; name=${name##*/}; name=${name%.[eE][xX][eE]}
  err=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || return 125
  for try in 1 2 3; do
    WINEDEBUG="${WINEDEBUG:+$WINEDEBUG,}+loaddll" "$@" 2>"$err"; rc=$?
    # The trace writes the path with doubled backslashes: ...\\reg.exe" at ...
    if grep -aiqF "\\$name.exe\" at " "$err"; then
      grep -av ':trace:loaddll:' "$err" >&2
      [ "$rc" -eq 0 ] || echo "# wine_run: $name ran and ended with exit code $rc: ${*:2}" >&2
      rm -f "$err"; return "$rc"
    fi
    echo "# wine_run: $name did not start (try $try of 3, exit code $rc): ${*:2}" >&2
    grep -av ':trace:loaddll:' "$err" | head -5 | sed 's/^/#   /' >&2
  done
  rm -f "$err"; return 125
}

# wine_refuses WINE PROGRAM [ARGS...]: the process started and ended with an
# error (a refusal that a check expects); a run that never started is no refusal.
wine_refuses() {
  local rc
  wine_run "$@"; rc=$?
  [ "$rc" -ne 0 ] && [ "$rc" -ne 125 ]
}

# xvfb_again VAR SCRIPT [ARGS...]: the start of a suite that drives windows.
# Unless VAR is set (the second pass), makes the prefix once, turns window
# management off (no window manager on Xvfb: unmanaged windows close without
# Wine's wait), stops the server, and runs SCRIPT again inside Xvfb with VAR
# set: the server's desktop takes the display (and screen size) it starts
# with. In the second pass it starts the persistent server.
xvfb_again() {
  local var=$1 script=$2; shift 2
  if [ -z "${!var:-}" ]; then
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"; WINEDLLOVERRIDES="mscoree,mshtml=" /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
      /usr/lib/wine/wineserver64 -w
    fi
    /usr/lib/wine/wineserver64 -p >/dev/null 2>&1 </dev/null || true
    /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
    /usr/lib/wine/wineserver64 -k >/dev/null 2>&1
    export "$var=1"
    exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$script" "$@"
  fi
  /usr/lib/wine/wineserver64 -p >/dev/null 2>&1 </dev/null || true
}
