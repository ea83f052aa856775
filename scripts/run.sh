#!/usr/bin/env bash
# Builds what running needs and starts the token manager under Wine with the software
# token, on a demo store made on first use (two slots, a factory-state token in
# slot 0), or, with QTM_RUN_MODULE (make run MODULE=...), the x64 program
# through the Wine bridge in front of that native PKCS#11 module. With a display the window opens there; without one it runs under
# Xvfb, a screenshot is saved, and the program is closed again.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

MODULE="${QTM_RUN_MODULE:-}"

# OpenSC reaches a card reader only through the PC/SC daemon: without a running
# pcscd the program would show an empty slot list and no reason for it.
pcscd_note() {
  case "$(basename "$1")" in opensc-pkcs11.so | onepin-opensc-pkcs11.so) ;; *) return 0 ;; esac
  pgrep -x pcscd >/dev/null 2>&1 && return 0
  [ -S /run/pcscd/pcscd.comm ] && return 0   # socket-activated: starts at the first use
  echo "note: pcscd is not running; OpenSC finds no reader without it."
  echo "      Install and start it: sudo apt-get install pcscd && sudo systemctl start pcscd"
}
if [ -n "$MODULE" ]; then
  pcscd_note "$MODULE"
  # QTM_RUN_NOTE_ONLY=1: the note alone, for the README check.
  [ -n "${QTM_RUN_NOTE_ONLY:-}" ] && exit 0
fi

bash "$ROOT/scripts/deps.sh"

# With a native module (make run MODULE=...), the x64 program runs with the
# Wine bridge standing as Quenvar11.dll in front of it; the software token is
# not used.
if [ -n "$MODULE" ]; then
  MODULE=$(readlink -f "$MODULE")
  [ -f "$MODULE" ] || { echo "no native module at $MODULE"; exit 1; }
  build_run win64 bridge || exit 1
  [ -f "$BUILD/bridge/quenvar11.dll.so" ] || { echo "the bridge is not built (winegcc missing?)"; exit 1; }
  TREE="$BUILD/win64"; WINEBIN="$WINE64"
  EXE="$TREE/dist/QuenvarTokenManager.exe"
  wine_ready
  # The program finds the bridge's stub on its search path; Wine loads the
  # built-in module from WINEDLLPATH in its place.
  export WINEPATH; WINEPATH="$(winpath "$BUILD/bridge")"
  export WINEDLLPATH="$BUILD/bridge" QUENVAR_NATIVE_MODULE="$MODULE"
  echo "the program uses $MODULE through the Wine bridge"
else
  if native_ia32; then build_run win32; else build_run win64; fi || exit 1

  STORE="${QUENVAR_DEMO_STORE:-$BUILD/demo-store}"
  CTL="$BUILD/native/softtoken/softtoken-ctl"
  if [ ! -d "$STORE" ]; then
    "$CTL" --dir "$STORE" init --slots 2 >/dev/null
    "$CTL" --dir "$STORE" insert 0 >/dev/null
    echo "demo store made in $STORE"
  fi
  "$CTL" --dir "$STORE" status

  # The 64-bit build runs under wine64 at native speed; the shipped 32-bit build is
  # used where this machine runs 32-bit processes itself.
  TREE="$BUILD/win64"; WINEBIN="$WINE64"
  if native_ia32; then TREE="$BUILD/win32"; WINEBIN=/usr/lib/wine/wine; export WINEARCH=win32 WINEPREFIX="$BUILD/wine32-prefix"; fi
  EXE="$TREE/dist/QuenvarTokenManager.exe"
  if [ ! -f "$EXE" ]; then
    echo "the program is not built yet; the software token above is ready"
    exit 0
  fi
  wine_ready

  export QUENVAR_SOFTTOKEN_DIR; QUENVAR_SOFTTOKEN_DIR="$(winpath "$STORE")"
  # The program finds the module through the DLL search path, as it finds the
  # vendor's module on a user's machine.
  export WINEPATH; WINEPATH="$(winpath "$TREE/dist/softtoken")"
  echo "drive the tokens from another terminal with:  $CTL --dir $STORE insert 1   (or remove 0, status, ...)"
fi

# On a desktop the window manager frames the window; on Xvfb there is none, and
# Wine would wait for one each time a window closes.
managed=N; [ -n "${DISPLAY:-}" ] && managed=Y
"$WINEBIN" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d "$managed" /f >/dev/null 2>&1 || true

if [ -n "${DISPLAY:-}" ]; then
  exec "$WINEBIN" "$EXE" "$@"
fi

SHOT="$BUILD/run-screenshot.png"
# A server started without a display would keep its desktop off screen: the
# program gets a fresh one inside Xvfb.
wine_stop
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  "$1" "$2" "${@:4}" & pid=$!
  for i in $(seq 1 150); do
    xwininfo -root -tree 2>/dev/null | grep -q "Quenvar Token Manager" && break
    sleep 0.2
  done
  sleep 1   # let the window finish painting before the picture is taken
  import -window root "$3"
  kill $pid 2>/dev/null; wait $pid 2>/dev/null || true
' _ "$WINEBIN" "$EXE" "$SHOT" "$@"
wine_stop
echo "no display: ran under Xvfb; screenshot saved to $SHOT"
