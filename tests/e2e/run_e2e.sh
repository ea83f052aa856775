#!/usr/bin/env bash
# End-to-end checks of the real QuenvarTokenManager.exe (x86_64 build) under
# wine64 and Xvfb, driven by qtm_e2e_driver.exe from outside the program.
# Usage: tests/e2e/run_e2e.sh WIN64_BUILD_DIR
# WINEPREFIX defaults to WIN64_BUILD_DIR/../wine64-prefix (created on first use).
# Prints one "ok - NAME" / "not ok - NAME" line per check and finally
# "e2e: N passed, M failed"; screenshots go to WIN64_BUILD_DIR/e2e/.
set -uo pipefail
tree=$(readlink -f "$1")
export WINEPREFIX="${WINEPREFIX:-$(dirname "$tree")/wine64-prefix}" WINEDEBUG=-all
WINE64=/usr/lib/wine/wine64

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine_run.sh"
xvfb_again QTM_E2E_INNER "$0" "$@"
winpath() { local p; p=$(readlink -f "$1"); printf 'Z:%s' "${p//\//\\}"; }

out="$tree/e2e"
rm -rf "$out"; mkdir -p "$out/app" "$out/module" "$out/broken" "$out/planted"
cp "$tree/app/QuenvarTokenManager.exe" "$tree/host/QuenvarModuleHost.exe" "$out/app/"
cp "$tree/softtoken/Quenvar11.dll" "$tree/softtoken/softtoken-ctl.exe" "$out/module/"
# A module whose C_Initialize fails, as the only module on the search path and
# planted in the working directory.
cp "$tree/tests/win32/qtm_fake_badinit.dll" "$out/broken/Quenvar11.dll"
cp "$tree/tests/win32/qtm_fake_badinit.dll" "$out/planted/Quenvar11.dll"
driver="$tree/tests/e2e/qtm_e2e_driver.exe"
exe=$(winpath "$out/app/QuenvarTokenManager.exe")
store="$out/store"
export QUENVAR_SOFTTOKEN_DIR; QUENVAR_SOFTTOKEN_DIR=$(winpath "$store")

source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"
# run_driver ARGS...: one driver call; its ok / not ok lines are counted.
# The output goes through a file: the program the driver starts inherits the
# driver's output, and a pipe would stay open for as long as the program runs.
run_driver() {
  CASE="${E2E_CASE:-}" driver_run "$out/driver.txt" "$WINE64" "$driver" "$@"
}
ctl() { wine_run "$WINE64" "$out/module/softtoken-ctl.exe" --dir "$QUENVAR_SOFTTOKEN_DIR" "$@" >/dev/null </dev/null; }
fresh_store() { rm -rf "$store"; ctl init --slots 2 --pin-cost 1000 && ctl insert 0; }
shot() { import -window root "$out/$1" && test -s "$out/$1"; }

export WINEPATH; WINEPATH=$(winpath "$out/module")

echo "# the application manifest, read back from the program and its module host"
if ! /usr/bin/python3 "$(dirname "$0")/check_manifest.py" "$out/app/QuenvarTokenManager.exe" \
    "$out/app/QuenvarModuleHost.exe" >"$out/manifest.txt" 2>&1; then
  grep -q '^not ok - ' "$out/manifest.txt" || echo "not ok - the manifests read back: $(tail -1 "$out/manifest.txt")" >>"$out/manifest.txt"
fi
count "$out/manifest.txt"

echo "# normal mode, a token inserted and removed while the program runs"
check "store with a factory token in slot 0" fresh_store
run_driver start "$exe" ""
run_driver check-window normal
run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
run_driver expect-slot 1 " " ""
run_driver expect-info "Slot ID:" 0
check "screenshot of normal mode" shot normal-mode.png
check "insert a token in slot 1" ctl insert 1 --label E2E-Inserted --serial E2E-0001
run_driver expect-slot 1 "E2E-Inserted" "Not logged in"
run_driver expect-selected 1
run_driver expect-info "Serial:" E2E-0001
check "remove the token of slot 1" ctl remove 1
run_driver expect-slot 1 "" ""
run_driver expect-selected 0
run_driver expect-info "Slot ID:" 0
check "fault on opening the next session" ctl fault C_OpenSession CKR_DEVICE_ERROR 1
check "insert a token whose session fails" ctl insert 1 --label No-Session
E2E_CASE="watcher box" run_driver expect-box 'Open session failed\r\n' "PKCS#11 error"
# The box holds the watcher before it sets the login status.
run_driver expect-slot 1 "No-Session" ""
E2E_CASE="closing while the watcher's box is open" run_driver close 0

echo "# administrator mode"
check "fresh store" fresh_store
run_driver start "$exe" "-x 1"
run_driver check-window admin
run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
check "screenshot of administrator mode" shot admin-mode.png
run_driver close 0

echo "# a module planted in the working directory is not loaded"
run_driver start "$exe" "" "$(winpath "$out/planted")"
run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
run_driver close 0

echo "# start-up failures"
E2E_CASE="no module on the search path" WINEPATH=$(winpath "$out/app") run_driver expect-fail "$exe" "" 1 'Error in loading Quenvar module\r\n' "PKCS#11 loading Failed"
E2E_CASE="C_Initialize fails" WINEPATH=$(winpath "$out/broken") run_driver expect-fail "$exe" "" 1 'Error in loading Quenvar module\r\n' "PKCS#11 loading Failed"
check "fault on counting the slots" ctl fault C_GetSlotList CKR_DEVICE_ERROR 1
E2E_CASE="counting the slots fails" run_driver expect-fail "$exe" "" 2 'Error in commmunicating with quenvar slots\r\n' "PKCS#11 loading Failed"

# ---- Authentication and PIN administration ----
# login_pin LOGIN PIN: the Login button, a PIN typed and OK pressed.
login_pin() { run_driver click 101; run_driver fill "Login to token" 1003 "$1"; run_driver press "Login to token" 1; }

echo "# login, default user PIN and PIN change (normal mode)"
check "fresh store for the login scenarios" fresh_store
run_driver start "$exe" ""
run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
run_driver click 102
E2E_CASE="default PIN" run_driver answer 'User pincode is set to 7391' "Successful set pin" program ok
run_driver click 101
run_driver wait-dialog "Login to token"
run_driver fill "Login to token" 1003 "0000"
check "screenshot of the login dialog" shot login-dialog.png
run_driver press "Login to token" 1
E2E_CASE="wrong PIN" run_driver answer 'The entered pincode is wrong\r\n' "Login error" dialog ok
run_driver expect-field "Login to token" 1003 ""
run_driver fill "Login to token" 1003 "7391"
run_driver press "Login to token" 1
run_driver expect-gone "Login to token"
run_driver expect-slot 0 "Quenvar Model-R1" "Logged in"
run_driver expect-button 101 "Log out"
run_driver click 103
run_driver fill "Change pincode" 1003 "7391"
run_driver fill "Change pincode" 1006 "2468"
run_driver fill "Change pincode" 1007 "2468"
check "screenshot of the PIN change dialog" shot change-pin-dialog.png
run_driver press "Change pincode" 1
E2E_CASE="PIN changed" run_driver answer 'The user pincode changed successfully.\r\n' "Successful change pin operation" dialog ok
run_driver expect-gone "Change pincode"
# With the caption "Log out" the Login button logs out without a prompt.
run_driver click 101
run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
run_driver expect-button 101 "Login"
login_pin 2468
run_driver expect-slot 0 "Quenvar Model-R1" "Logged in"
run_driver close 0

echo "# PIN policy, unblock, SO PIN change and clearing a token (administrator mode)"
check "fresh store for the administration scenarios" fresh_store
run_driver start "$exe" "-x 1"
run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
run_driver click 204
run_driver wait-dialog "Set user pincode policy"
run_driver expect-field "Set user pincode policy" 1003 "10"
run_driver expect-radio "Set user pincode policy" 1013
run_driver fill "Set user pincode policy" 1003 "3"
run_driver fill "Set user pincode policy" 1007 "4"
run_driver fill "Set user pincode policy" 1005 "12"
# Complexity 1 keeps the digits-only default PIN acceptable below.
run_driver select "Set user pincode policy" 1013
run_driver fill "Set user pincode policy" 1008 "saffron"
check "screenshot of the PIN policy dialog" shot pin-policy-dialog.png
run_driver press "Set user pincode policy" 1
E2E_CASE="policy stored" run_driver answer 'User pincode policy stored successfully.\r\n' "Successful pincode policy operation" dialog ok
run_driver click 204
run_driver expect-field "Set user pincode policy" 1003 "3"
run_driver expect-field "Set user pincode policy" 1007 "4"
run_driver expect-field "Set user pincode policy" 1005 "12"
run_driver expect-radio "Set user pincode policy" 1013
run_driver press "Set user pincode policy" 2
run_driver expect-gone "Set user pincode policy"
run_driver click 102
E2E_CASE="default PIN" run_driver answer 'User pincode is set to 7391' "Successful set pin" program ok
# Three wrong PINs lock the user PIN (the third after the last-chance question).
login_pin 0000
E2E_CASE="first wrong PIN" run_driver answer 'The entered pincode is wrong\r\n' "Login error" dialog ok
run_driver fill "Login to token" 1003 "0000"; run_driver press "Login to token" 1
E2E_CASE="second wrong PIN" run_driver answer 'The entered pincode is wrong\r\n' "Login error" dialog ok
run_driver fill "Login to token" 1003 "0000"; run_driver press "Login to token" 1
E2E_CASE="last chance" run_driver answer 'Note: This is your last chance to login as user.\nThis time, if the entered pincode is wrong, the user pincode will be locked. Do you want to continue?\n\r' "Warning" dialog yes
E2E_CASE="third wrong PIN" run_driver answer 'The entered pincode is wrong\r\n' "Login error" dialog ok
run_driver fill "Login to token" 1003 "7391"; run_driver press "Login to token" 1
E2E_CASE="locked" run_driver answer 'User pincode is locked.\r\n' "Login error" dialog ok
run_driver expect-gone "Login to token"
run_driver click 202
run_driver fill "Unblock user pincode" 1008 "saffron"
run_driver fill "Unblock user pincode" 1006 "5678"
run_driver fill "Unblock user pincode" 1007 "5678"
check "screenshot of the unblock dialog" shot unblock-pin-dialog.png
run_driver press "Unblock user pincode" 1
E2E_CASE="unblocked" run_driver answer 'User pincode initialized successfully.\r\n' "" dialog ok
login_pin 5678
run_driver expect-slot 0 "Quenvar Model-R1" "Logged in"
run_driver click 203
run_driver fill "Change SO pincode" 1003 "saffron"
run_driver fill "Change SO pincode" 1006 "new-so-pin"
run_driver fill "Change SO pincode" 1007 "new-so-pin"
check "screenshot of the SO PIN change dialog" shot change-so-pin-dialog.png
run_driver press "Change SO pincode" 1
E2E_CASE="SO PIN changed" run_driver answer 'The SO pincode changed successfully.\r\n' "Successful change pin" dialog ok
run_driver expect-button 101 "Login"
run_driver click 201
E2E_CASE="clear warning" run_driver answer 'Initializing token removes all objects and closes all sessions.\nDo you want to continue?\n\r' "Warning" dialog yes
run_driver expect-field "Clear token" 1004 "Quenvar Model-R1"
run_driver fill "Clear token" 1003 "new-so-pin"
run_driver fill "Clear token" 1004 "E2E Cleared"
check "screenshot of the clear token dialog" shot clear-token-dialog.png
run_driver press "Clear token" 1
E2E_CASE="cleared" run_driver answer 'Token initialized successfully.\r\n' "" dialog ok
run_driver expect-slot 0 "E2E Cleared" "Not logged in"
run_driver close 0
echo "# the Unblock dialog keeps its slot when a token arrives in another one"
# slot_line SLOT KEY: the line of `softtoken-ctl status` about that slot.
slot_line() { wine_run "$WINE64" "$out/module/softtoken-ctl.exe" --dir "$QUENVAR_SOFTTOKEN_DIR" status | tr -d '\r' |
  awk -v s="slot $1:" -v k="$2" '$0 ~ "^slot " {on = index($0, s) == 1} on && index($0, k) {print; exit}'; }
check "fresh store for the inserted-token scenario" fresh_store
run_driver start "$exe" "-x 1"
run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
run_driver click 202
run_driver fill "Unblock user pincode" 1008 "saffron"
run_driver fill "Unblock user pincode" 1006 "12345678901234567"
run_driver fill "Unblock user pincode" 1007 "12345678901234567"
run_driver press "Unblock user pincode" 1
E2E_CASE="new PIN refused, the SO stays logged in" run_driver answer 'The entered user pincode is invalid duo to pincode constraints.\r\n' "Invalid user pincode" dialog ok
check "a token arrives in slot 1 while the dialog is open" ctl insert 1 --label E2E-Second
run_driver expect-slot 1 "E2E-Second" "Not logged in"
run_driver expect-selected 1
# The SO PIN typed now would be wrong for slot 1: it must not reach it.
run_driver fill "Unblock user pincode" 1008 "wrong-so"
run_driver fill "Unblock user pincode" 1006 "5678"
run_driver fill "Unblock user pincode" 1007 "5678"
run_driver press "Unblock user pincode" 1
E2E_CASE="the user PIN set on slot 0" run_driver answer 'User pincode initialized successfully.\r\n' "" dialog ok
run_driver expect-gone "Unblock user pincode"
slot_line_is() { [ "$(slot_line "$1" "$2")" = "$3" ]; }
check "slot 0 has the new user PIN" slot_line_is 0 "user PIN set" "  user PIN set: yes"
check "slot 1's user PIN untouched" slot_line_is 1 "user PIN set" "  user PIN set: no"
check "slot 1's tries untouched" slot_line_is 1 "failed logins" "  failed logins: user 0 of 10, SO 0 of 10"
run_driver close 0
echo "dialog screenshots: $out/login-dialog.png $out/change-pin-dialog.png $out/pin-policy-dialog.png $out/unblock-pin-dialog.png $out/change-so-pin-dialog.png $out/clear-token-dialog.png"
# ---- end of authentication and PIN administration ----

echo "# certificates: DER and PEM import, export, viewing, a PFX without login"
certs="$out/certs"
check "fresh store" fresh_store
check "certificate fixtures made by Python's cryptography" /usr/bin/python3 "$(dirname "$0")/../certs/make_fixtures.py" "$certs"
temp_certs() { ls "$WINEPREFIX"/drive_c/users/*/Temp/cert*.crt 2>/dev/null; }
rm -f $(temp_certs)
run_driver start "$exe" ""
run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
run_driver cert-open-dialog
check "screenshot of the open dialog" shot cert-open-dialog.png
run_driver cert-choose "$(winpath "$certs/leaf.der")"
run_driver cert-expect-rows 1 "Digital certificate"
run_driver cert-import "$(winpath "$certs/leaf.pem")"
run_driver cert-expect-rows 2 "Digital certificate" "Digital certificate"
check "screenshot of the list after the imports" shot cert-list.png
run_driver cert-export 0 "$(winpath "$out/exported.crt")"
# The program writes the file after its save dialog has closed.
check "the exported file equals the DER file" eventually cmp "$out/exported.crt" "$certs/leaf.der"
run_driver cert-view 0
check "the viewer's temporary file holds the certificate" eventually bash -c 'f=$(ls -t "$0"/drive_c/users/*/Temp/cert*.crt 2>/dev/null | head -1) && cmp "$f" "$1"' "$WINEPREFIX" "$certs/leaf.der"
check "screenshot after the double-click" shot cert-view.png
run_driver cert-import "$(winpath "$certs/chain_legacy.pfx")"
E2E_CASE="PFX without login" run_driver expect-box 'To import pfx you must login first.\n\r' "Login required"
run_driver cert-answer-box
run_driver close 0

echo "# a PFX with its chain, after setting the default user PIN and logging in"
check "fresh store" fresh_store
run_driver start "$exe" ""
run_driver click 102
E2E_CASE="default PIN before the PFX" run_driver answer 'User pincode is set to 7391' "Successful set pin" program ok
login_pin 7391
run_driver expect-slot 0 "Quenvar Model-R1" "Logged in"
run_driver cert-import "$(winpath "$certs/chain_legacy.pfx")"
run_driver wait-dialog "Import pfx properties"
run_driver fill "Import pfx properties" 1003 "pfx-secret"
run_driver select "Import pfx properties" 1009
check "screenshot of the PFX dialog" shot pfx-dialog.png
run_driver press "Import pfx properties" 1
run_driver expect-gone "Import pfx properties"
run_driver cert-expect-rows 5
check "screenshot of the list after the PFX import" shot pfx-list.png
# The token read by another client: the leaf and its two CA certificates, and
# the key pair.
native_module="$(dirname "$tree")/native/softtoken/libquenvar11.so"
check "pkcs11-tool sees three certificates and an RSA key pair" bash -c '
  out=$(QUENVAR_SOFTTOKEN_DIR="$1" pkcs11-tool --module "$2" --login --pin 7391 -O 2>/dev/null) &&
  [ "$(grep -c "^Certificate Object" <<<"$out")" = 3 ] &&
  grep -q "^Private Key Object; RSA" <<<"$out" && grep -q "^Public Key Object; RSA" <<<"$out"' _ "$store" "$native_module"
check "the imported key signs natively and the PFX's certificate verifies the signature" bash -c '
  d=$(mktemp -d) && echo "signed by the key the program imported" >"$d/data" &&
  QUENVAR_SOFTTOKEN_DIR="$1" pkcs11-tool --module "$2" --login --pin 7391 --sign --mechanism SHA256-RSA-PKCS \
    -i "$d/data" -o "$d/sig" >/dev/null 2>&1 &&
  openssl x509 -in "$3" -pubkey -noout >"$d/pub.pem" &&
  openssl dgst -sha256 -verify "$d/pub.pem" -signature "$d/sig" "$d/data"' _ "$store" "$native_module" "$certs/leaf.pem"
run_driver close 0

echo "# a PFX retried after a wrong password: the boxes unticked for the retry are what counts"
check "fresh store" fresh_store
run_driver start "$exe" ""
run_driver click 102
E2E_CASE="default PIN before the PFX retry" run_driver answer 'User pincode is set to 7391' "Successful set pin" program ok
login_pin 7391
run_driver expect-slot 0 "Quenvar Model-R1" "Logged in"
run_driver cert-import "$(winpath "$certs/chain_legacy.pfx")"
run_driver fill "Import pfx properties" 1003 "not-the-password"
run_driver select "Import pfx properties" 1009
run_driver select "Import pfx properties" 1010
run_driver press "Import pfx properties" 1
E2E_CASE="mistyped PFX password" run_driver answer 'The specified pfx password is incorrect\r' "Wrong password" program ok
run_driver untick "Import pfx properties" 1009
run_driver untick "Import pfx properties" 1010
run_driver fill "Import pfx properties" 1003 "pfx-secret"
run_driver press "Import pfx properties" 1
run_driver expect-gone "Import pfx properties"
run_driver cert-expect-rows 3
run_driver close 0
# pkcs11-tool prints a private key's flags on its "Access:" line; "never
# extractable" aside, "extractable" there means CKA_EXTRACTABLE is true.
check "the retried PFX's private key is not extractable and no CA certificate came with it" bash -c '
  out=$(QUENVAR_SOFTTOKEN_DIR="$1" pkcs11-tool --module "$2" --login --pin 7391 -O 2>/dev/null) &&
  [ "$(grep -c "^Certificate Object" <<<"$out")" = 1 ] &&
  access=$(awk "/^Private Key Object/ {on = 1} on && /Access:/ {print; exit}" <<<"$out") &&
  [ -n "$access" ] && ! sed "s/never extractable//" <<<"$access" | grep -q extractable' _ "$store" "$native_module"

echo "# the window from the keyboard alone"
res="$(dirname "$0")/../../resources"
check "access keys in each of our own dialogs, none used twice" \
  python3 "$(dirname "$0")/check_mnemonics.py" "$res/keygen.rc" "$res/request.rc" "$res/objects.rc"
check "fresh store" fresh_store
check "a user PIN and a certificate on the token, made natively" bash -c '
  QUENVAR_SOFTTOKEN_DIR="$1" pkcs11-tool --module "$2" --login --login-type so --so-pin saffron --init-pin --new-pin 7391 >/dev/null 2>&1 &&
  QUENVAR_SOFTTOKEN_DIR="$1" pkcs11-tool --module "$2" --login --pin 7391 --write-object "$3" --type cert \
    --label keyboard-cert --id 4b42 >/dev/null 2>&1' _ "$store" "$native_module" "$certs/leaf.der"
run_driver start "$exe" ""
run_driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
E2E_CASE="focus starts on the slot list" run_driver expect-focus 110
run_driver key tab
E2E_CASE="Tab from the slot list reaches Login" run_driver expect-focus 101
# Enter presses the focused button.
run_driver key enter
run_driver fill "Login to token" 1003 "7391"
run_driver press "Login to token" 1
run_driver expect-gone "Login to token"
run_driver expect-slot 0 "Quenvar Model-R1" "Logged in"
E2E_CASE="the focus comes back to Log out" run_driver expect-focus 101
run_driver key f5
E2E_CASE="F5 lists the objects" run_driver cert-expect-rows 1 "Digital certificate"
run_driver key tab
E2E_CASE="Tab skips the disabled \"Set default user pincode\"" run_driver expect-focus 103
run_driver key shift+tab
run_driver key shift+tab
E2E_CASE="Shift+Tab goes back to the slot list" run_driver expect-focus 110
run_driver key shift+tab
E2E_CASE="Shift+Tab from the slot list wraps to the object list" run_driver expect-focus 130
run_driver cert-select 0
run_driver key delete
run_driver wait-dialog "Remove object"
run_driver key enter
run_driver expect-gone "Remove object"
E2E_CASE="Enter on the question deletes nothing" run_driver cert-expect-rows 1 "Digital certificate"
E2E_CASE="the focus comes back to the object list" run_driver expect-focus 130
run_driver key shift+f10
E2E_CASE="Shift+F10 on the list" run_driver expect-menu open
run_driver key escape
run_driver expect-menu closed
run_driver key apps
E2E_CASE="the menu key on the list" run_driver expect-menu open
run_driver key escape
run_driver expect-menu closed
run_driver close 0
check "the certificate is still on the token" bash -c '
  QUENVAR_SOFTTOKEN_DIR="$1" pkcs11-tool --module "$2" --login --pin 7391 -O 2>/dev/null | grep -q "label: *keyboard-cert"' \
  _ "$store" "$native_module"

echo "screenshots: $out/normal-mode.png $out/admin-mode.png"
echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
