#!/usr/bin/env bash
# Takes the README's screenshots (docs/*.png) from the real program: the
# x86_64 build under wine64 and Xvfb with the software token, driven by the
# end-to-end driver as in tests/e2e. Each picture is the window or dialog
# alone, cut from the screen.
# Usage: bash scripts/screenshots.sh [OUT_DIR]   (default: docs/; win64 and native built)
# The test command makes them in build/screenshots-check/ to keep this script working.
# Then the main window at 150 % and 200 % (Wine's LogPixels 144 and 192), not for
# the README: build/screenshots-dpi/, with the driver's checks of the scaled
# window (its size, its buttons' captions drawn whole, its columns).
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
docs=$(readlink -f "${1:-$ROOT/docs}")
W="$BUILD/win64"
if [ -z "${QTM_SHOTS_INNER:-}" ]; then
  wine_ready
  "$WINE64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  wine_stop   # the server's desktop takes the display it starts with: start it inside Xvfb
  # A screen as large as a 200 % laptop's, where the window at 192 DPI fits.
  QTM_SHOTS_INNER=1 exec xvfb-run -a -s "-screen 0 2560x1600x24" bash "$0" "$@"
fi
"$WINESERVER64" -p >/dev/null 2>&1 </dev/null || true
# LogPixels is the prefix's, which the other suites share: whatever happens,
# it is taken away again (Wine then uses its own 96) before the server stops.
desktop_key='HKCU\Control Panel\Desktop'
set_logpixels() { "$WINE64" reg add "$desktop_key" /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1; }
clear_logpixels() { "$WINE64" reg delete "$desktop_key" /v LogPixels /f >/dev/null 2>&1 || true; }
trap 'clear_logpixels; wine_stop' EXIT

work="$BUILD/screenshots"
rm -rf "$work"; mkdir -p "$work/module" "$docs"
cp "$(sed -n 's/^module=//p' "$W/qtm-shipped.txt")" "$(sed -n 's/^ctl=//p' "$W/qtm-shipped.txt")" "$work/module/"
store="$work/store"
export QUENVAR_SOFTTOKEN_DIR; QUENVAR_SOFTTOKEN_DIR=$(winpath "$store")
export WINEPATH; WINEPATH=$(winpath "$work/module")
exe=$(winpath "$(sed -n 's/^program=//p' "$W/qtm-shipped.txt")")
ctl() { "$BUILD/native/softtoken/softtoken-ctl" --dir "$store" "$@" >/dev/null; }
# Fixed serial numbers: the same pictures on every run.
fresh_store() { rm -rf "$store"; ctl init --slots 2 && ctl insert 0 --new --serial QV31E0000001 && ctl insert 1 --new --label "Team token" --serial QV31E0000002; }
passed=0; failed=0
drive() {
  wine_run "$WINE64" "$W/tests/e2e/qtm_e2e_driver.exe" "$@" >"$work/step.txt" 2>&1 </dev/null
  if grep -q '^not ok' "$work/step.txt"; then cat "$work/step.txt"; failed=$((failed + 1)); fi
}
# drive_counted ARGS...: a driver step whose checks all count, passed ones too.
drive_counted() {
  wine_run "$WINE64" "$W/tests/e2e/qtm_e2e_driver.exe" "$@" >"$work/step.txt" 2>&1 </dev/null
  grep -E '^(ok - |not ok - |# )' "$work/step.txt" | grep -v '^# driver started'
  grep -q '^ok - ' "$work/step.txt" || { echo "not ok - the driver's checks ran: $*"; failed=$((failed + 1)); }
  passed=$((passed + $(grep -c '^ok - ' "$work/step.txt")))
  failed=$((failed + $(grep -c '^not ok - ' "$work/step.txt")))
}
# shot TITLE FILE [DIR]: the window whose title starts with TITLE, cut from the
# screen into DIR (the pictures' folder unless given)
shot() {
  local id geo x y w h dir=${3:-$docs}
  id=$(xwininfo -root -tree | grep -F "\"$1" | awk '{print $1}' | head -1)
  geo=$([ -n "$id" ] && xwininfo -id "$id" 2>/dev/null) || { echo "not ok - no window \"$1\" for $2"; failed=$((failed + 1)); return; }
  x=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$geo"); y=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geo")
  w=$(awk '/Width:/ {print $NF}' <<<"$geo"); h=$(awk '/Height:/ {print $NF}' <<<"$geo")
  # Small files without dates: a palette where it suffices, no time chunks. The
  # picture is taken again until two in a row are the same (painting has ended),
  # at most 20 times.
  local i prev="$work/prev.png"; rm -f "$prev"
  for i in $(seq 1 20); do
    import -window root -crop "${w}x${h}+${x}+${y}" +repage -strip -define png:exclude-chunks=date,time \
      -define png:compression-level=9 "png8:$dir/$2" || break
    cmp -s "$dir/$2" "$prev" && break
    cp "$dir/$2" "$prev"
  done
  [ -s "$dir/$2" ] &&
    { echo "ok - $dir/$2 (${w}x${h})"; passed=$((passed + 1)); } || { echo "not ok - $dir/$2"; failed=$((failed + 1)); }
}

fresh_store
drive start "$exe" ""
drive expect-slot 0 "Quenvar Model-R1" "Not logged in"
drive expect-slot 1 "Team token" "Not logged in"
shot "Quenvar Token Manager" main-window-normal.png
drive click 101
drive wait-dialog "Login to token"
drive fill "Login to token" 1003 "0000"
shot "Login to token" login-dialog.png
drive press "Login to token" 2
drive expect-gone "Login to token"
drive close 0

fresh_store
drive start "$exe" "1"
drive expect-slot 0 "Quenvar Model-R1" "Not logged in"
shot "Quenvar Token Manager" main-window-admin.png
drive click 204
drive wait-dialog "Set user pincode policy"
shot "Set user pincode policy" pin-policy-dialog.png
drive press "Set user pincode policy" 2
drive expect-gone "Set user pincode policy"
drive close 0

fresh_store
/usr/bin/python3 "$ROOT/tests/certs/make_fixtures.py" "$work/certs" >/dev/null || failed=$((failed + 1))
drive start "$exe" ""
drive click 102
drive answer 'User pincode is set to 7391' "Successful set pin" program ok
drive click 101
drive fill "Login to token" 1003 "7391"
drive press "Login to token" 1
drive expect-slot 0 "Quenvar Model-R1" "Logged in"
drive cert-import "$(winpath "$work/certs/chain_legacy.pfx")"
drive wait-dialog "Import pfx properties"
drive fill "Import pfx properties" 1003 "pfx-secret"
shot "Import pfx properties" pfx-dialog.png
drive press "Import pfx properties" 2
drive expect-gone "Import pfx properties"
# The context menu's dialogs, on the same logged-in token.
drive keygen-open
drive keygen-choose "RSA 2048" "Signing key"
shot "Generate key pair" keygen-dialog.png
drive press "Generate key pair" 2
drive expect-gone "Generate key pair"
drive generate "RSA 2048" "Signing key"
drive open-properties "RSA private key"
shot "Object properties" properties-dialog.png
drive close-properties
drive open-rename "RSA private key"
drive fill "Rename object" 3111 "Signing key"
shot "Rename object" rename-dialog.png
drive press "Rename object" 2
drive expect-gone "Rename object"
drive cert-select "RSA private key"
drive request-open
drive fill "Certificate request" 3051 "www.example.org"
drive fill "Certificate request" 3052 "Example Ltd"
drive fill "Certificate request" 3056 "CH"
drive fill "Certificate request" 3058 "www.example.org, api.example.org"
shot "Certificate request" request-dialog.png
drive press "Certificate request" 2
drive expect-gone "Certificate request"
drive close 0

# The main window at 144 and 192 DPI: each process reads LogPixels when it starts.
dpi_shots="$BUILD/screenshots-dpi"
rm -rf "$dpi_shots"; mkdir -p "$dpi_shots"
for dpi in 144 192; do
  set_logpixels "$dpi" || { echo "not ok - LogPixels $dpi"; failed=$((failed + 1)); continue; }
  for mode in normal admin; do
    fresh_store
    drive start "$exe" "$([ "$mode" = admin ] && echo 1)"
    drive expect-slot 0 "Quenvar Model-R1" "Not logged in"
    drive_counted check-dpi "$dpi" "$mode"
    shot "Quenvar Token Manager" "main-window-$mode-$dpi.png" "$dpi_shots"
    drive close 0
  done
done
clear_logpixels

# Prints "screenshots: N passed, M failed": pictures made, and pictures or driver steps that failed.
echo "screenshots: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
