#!/usr/bin/env bash
# Key pairs made on the token through the real QuenvarTokenManager.exe (x86_64
# build) under wine64 and Xvfb, driven from outside by qtm_e2e_driver.exe, then
# read back natively with pkcs11-tool and checked with OpenSSL.
# Usage: tests/enrol/run_enrol_e2e.sh BUILD_DIR ours|softhsm
#   ours     the software token (win64 Quenvar11.dll) on a store made by the
#            native softtoken-ctl, read back by pkcs11-tool through the native
#            libquenvar11.so on the same store
#   softhsm  the program through the Wine bridge in front of SoftHSM2, read back
#            by pkcs11-tool on SoftHSM2 itself
# Prints "ok - NAME" / "not ok - NAME" per check and "enrol-e2e-MODE: N passed, M failed";
# the screenshot of the dialog goes to BUILD_DIR/win64/enrol-e2e-MODE/keygen-dialog.png.
#
# Sourced by another suite (QTM_ENROL_E2E_LIBRARY=1), it defines the functions
# below and runs nothing: after enrol_setup MODE and a started, logged-in
# program, generate_pair TYPE LABEL [probe] makes a pair through the dialog and
# sets PAIR_ID (the CKA_ID in lower-case hex, the same on both keys),
# PAIR_PUB (the public key read back, DER SubjectPublicKeyInfo), PAIR_PUB_PEM
# and PAIR_LABEL.
set -uo pipefail
enrol_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

enrol_setup() { # BUILD_DIR MODE: the variables, folders and functions of one mode
  build=$(readlink -f "$1"); mode=$2
  tree="$build/win64"
  export WINEPREFIX="${WINEPREFIX:-$build/wine64-prefix}" WINEDEBUG=-all
  WINE64=/usr/lib/wine/wine64
  source "$enrol_dir/../../scripts/wine_run.sh"
  out="$tree/enrol-e2e-$mode"
  rm -rf "$out"; mkdir -p "$out/app" "$out/module" "$out/pairs"
  cp "$tree/app/QuenvarTokenManager.exe" "$tree/host/QuenvarModuleHost.exe" "$out/app/"
  driver="$tree/tests/e2e/qtm_e2e_driver.exe"
  exe=$(winpath "$out/app/QuenvarTokenManager.exe")
  PIN=135790 SO=saffron TOKEN="Quenvar Model-R1"
  case "$mode" in
    ours)
      cp "$tree/softtoken/Quenvar11.dll" "$out/module/"
      store="$out/store"
      export QUENVAR_SOFTTOKEN_DIR; QUENVAR_SOFTTOKEN_DIR=$(winpath "$store")
      export WINEPATH; WINEPATH=$(winpath "$out/module")
      P11_MODULE="$build/native/softtoken/libquenvar11.so"
      # The DLL offers the curves this system's CNG makes: under Wine 8 only P-256.
      OFFERED_TYPES=${QTM_ENROL_OFFERED:-"RSA 2048,RSA 3072,RSA 4096,EC P-256"}
      ;;
    softhsm)
      source "$enrol_dir/../bridge/bridge_env.sh"
      bridge_env "$build" /usr/lib/softhsm/libsofthsm2.so
      export WINEPATH; WINEPATH=$(winpath "$build/bridge")
      export SOFTHSM2_CONF="$out/softhsm2.conf"
      printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$out/tokens" >"$SOFTHSM2_CONF"
      P11_MODULE=/usr/lib/softhsm/libsofthsm2.so
      OFFERED_TYPES=${QTM_ENROL_OFFERED:-"RSA 2048,RSA 3072,RSA 4096,EC P-256,EC P-384,EC P-521"}
      ;;
    *) echo "mode: ours or softhsm"; return 1 ;;
  esac
}

winpath() { local p; p=$(readlink -f "$1"); printf 'Z:%s' "${p//\//\\}"; }
run_driver() { CASE="${E2E_CASE:-}" driver_run "$out/driver.txt" "$WINE64" "$driver" "$@"; }
shot() { import -window root "$out/$1" && test -s "$out/$1"; }
# softtoken-ctl (native) on the program's store.
ctl() { QUENVAR_SOFTTOKEN_DIR="$store" "$build/native/softtoken/softtoken-ctl" "$@" >/dev/null; }
# pkcs11-tool on the same token, natively.
p11() {
  if [ "$mode" = ours ]; then
    QUENVAR_SOFTTOKEN_DIR="$store" pkcs11-tool --module "$P11_MODULE" --token-label "$TOKEN" "$@"
  else
    pkcs11-tool --module "$P11_MODULE" --token-label "$TOKEN" "$@"
  fi
}

fresh_token() { # one token with the SO PIN $SO and the user PIN $PIN
  if [ "$mode" = ours ]; then
    rm -rf "$store" && ctl init --slots 1 --pin-cost 1000 && ctl insert 0 &&
      p11 --login --login-type so --so-pin "$SO" --init-pin --new-pin "$PIN" >/dev/null 2>&1
  else
    rm -rf "$out/tokens" && mkdir -p "$out/tokens" &&
      softhsm2-util --init-token --free --label "$TOKEN" --so-pin "$SO" --pin "$PIN" >/dev/null
  fi
}

login_pin() { run_driver click 101; run_driver fill "Login to token" 1003 "$1"; run_driver press "Login to token" 1; }

# object_ids CLASS LABEL: the CKA_ID (hex) of each object of that class
# (pubkey, privkey) with that label, one a line.
object_ids() {
  p11 --login --pin "$PIN" --list-objects --type "$1" 2>/dev/null | awk -v want="$2" '
    /Object;/ { label = "" }
    /^ +label:/ { sub(/^ +label: +/, ""); label = $0 }
    /^ +ID:/ && label == want { print tolower($2) }'
}

# object_access CLASS LABEL: the "Access:" line of that object.
object_access() {
  p11 --login --pin "$PIN" --list-objects --type "$1" 2>/dev/null | awk -v want="$2" '
    /Object;/ { label = "" }
    /^ +label:/ { sub(/^ +label: +/, ""); label = $0 }
    /^ +Access:/ && label == want { sub(/^ +Access: +/, ""); print }'
}

# spki_key_sha1 FILE: SHA-1 of the subjectPublicKey bits of a DER
# SubjectPublicKeyInfo (the BIT STRING's content after its unused-bits byte).
spki_key_sha1() {
  local line offset header length
  line=$(openssl asn1parse -inform DER -in "$1" | grep 'BIT STRING' | tail -1) || return 1
  offset=$(sed -E 's/^ *([0-9]+):.*/\1/' <<<"$line")
  header=$(sed -E 's/.*hl= *([0-9]+).*/\1/' <<<"$line")
  length=$(sed -E 's/.* l= *([0-9]+).*/\1/' <<<"$line")
  tail -c +$((offset + header + 2)) "$1" | head -c $((length - 1)) | openssl dgst -sha1 -r | cut -d' ' -f1
}

# generate_pair TYPE LABEL [probe]: the dialog through command 301, TYPE and
# LABEL, OK, and the wait for the new rows; then the pair read back. Sets
# PAIR_ID, PAIR_PUB, PAIR_PUB_PEM, PAIR_LABEL (PAIR_ID empty when the token
# does not hold exactly one key of each class with the label and one ID).
generate_pair() {
  local type=$1 label=$2 slug
  slug=$(tr -c 'A-Za-z0-9\n' '-' <<<"$label")
  E2E_CASE="$type" run_driver generate "$type" "$label" ${3:-}
  PAIR_LABEL=$label PAIR_ID= PAIR_PUB="$out/pairs/$slug.pub.der" PAIR_PUB_PEM="$out/pairs/$slug.pub.pem"
  local pub priv
  pub=$(object_ids pubkey "$label"); priv=$(object_ids privkey "$label")
  if [ -n "$pub" ] && [ "$(wc -l <<<"$pub")" = 1 ] && [ "$pub" = "$priv" ]; then
    PAIR_ID=$pub
    p11 --read-object --type pubkey --id "$PAIR_ID" -o "$PAIR_PUB" >/dev/null 2>&1 &&
      openssl pkey -pubin -inform DER -in "$PAIR_PUB" -out "$PAIR_PUB_PEM" 2>/dev/null
  fi
  printf '# %s "%s": public %s, private %s\n' "$type" "$label" "${pub//$'\n'/ }" "${priv//$'\n'/ }"
}

# The checks of one pair (functions, so that check runs them in this shell).
id_is_key_sha1() { [ -n "$PAIR_ID" ] && [ "$(spki_key_sha1 "$PAIR_PUB")" = "$PAIR_ID" ]; }
never_extractable() { grep -q "never extractable" <<<"$1" && ! grep -qE "(^|, )extractable" <<<"$1"; }
sign_and_verify() { # KIND DATA SIGNATURE
  if [ "$1" = rsa ]; then
    p11 --login --pin "$PIN" --sign --id "$PAIR_ID" -m SHA256-RSA-PKCS -i "$2" -o "$3" >/dev/null 2>&1 &&
      openssl dgst -sha256 -verify "$PAIR_PUB_PEM" -signature "$3" "$2"
  else
    openssl dgst -sha256 -binary "$2" >"$2.sha256" &&
      p11 --login --pin "$PIN" --sign --id "$PAIR_ID" -m ECDSA --signature-format openssl -i "$2.sha256" \
        -o "$3" >/dev/null 2>&1 &&
      openssl pkeyutl -verify -pubin -inkey "$PAIR_PUB_PEM" -in "$2.sha256" -sigfile "$3"
  fi
}
nothing_labelled() { [ -z "$(object_ids pubkey "$1")$(object_ids privkey "$1")" ]; }
# token_back_without LABEL EARLIER: the token read back (an earlier pair is
# still there, so the reading works) holds nothing with LABEL.
token_back_without() { [ -n "$(object_ids privkey "$2")" ] && nothing_labelled "$1"; }

# check_pair KIND (rsa or ec): what the token holds of the last pair.
check_pair() {
  local kind=$1 name="$PAIR_LABEL" access
  check "$name: one public and one private key with one CKA_ID" test -n "$PAIR_ID"
  check "$name: the public key reads back" test -s "$PAIR_PUB_PEM"
  check "$name: CKA_ID is the SHA-1 of the public key's bits (openssl)" id_is_key_sha1
  access=$(object_access privkey "$name")
  check "$name: private key sensitive ($access)" grep -qw sensitive <<<"$access"
  check "$name: private key never extractable" never_extractable "$access"
  echo "signed on the token by a key the program made" >"$out/pairs/data"
  local mechanism=SHA256-RSA-PKCS; [ "$kind" = rsa ] || mechanism=ECDSA
  check "$name: pkcs11-tool signs ($mechanism), openssl verifies with the public key" \
    sign_and_verify "$kind" "$out/pairs/data" "$out/pairs/$kind.sig"
}

enrol_main() {
  enrol_setup "$@" || exit 2
  source "$enrol_dir/../checks.sh"

  echo "# $mode: a token with a user PIN, the program on it"
  check "a fresh token" fresh_token
  run_driver start "$exe" ""
  run_driver expect-slot 0 "$TOKEN" "Not logged in"
  E2E_CASE="not logged in" run_driver menu-items \
    "Generate key pair...=off;Certificate request...=off;Properties=off;Rename...=off"
  login_pin "$PIN"
  run_driver expect-slot 0 "$TOKEN" "Logged in"
  E2E_CASE="logged in" run_driver menu-items \
    "Generate key pair...=on;Certificate request...=off;Properties=off;Rename...=off"

  echo "# the dialog: the types the module offers, the default label following the type"
  run_driver keygen-open
  run_driver keygen-expect-types "$OFFERED_TYPES"
  run_driver keygen-expect-label "today:RSA 2048"
  run_driver keygen-choose "EC P-256" "-"
  run_driver keygen-expect-label "today:EC P-256"
  check "screenshot of the key-pair dialog" shot keygen-dialog.png
  run_driver press "Generate key pair" 2
  run_driver expect-gone "Generate key pair"

  echo "# RSA 2048 and EC P-256 made on the token, read back natively"
  generate_pair "RSA 2048" "e2e rsa 2048"
  check_pair rsa
  generate_pair "EC P-256" "e2e ec p-256"
  check_pair ec

  echo "# RSA 4096 once: the window answers while the key is made"
  generate_pair "RSA 4096" "e2e rsa 4096" probe
  check "e2e rsa 4096: one pair with one CKA_ID" test -n "$PAIR_ID"
  check "e2e rsa 4096: CKA_ID is the SHA-1 of the public key's bits" id_is_key_sha1

  if [ "$mode" = ours ]; then
    echo "# a generation the token refuses: the message, and nothing created"
    check "fault on the next key-pair generation" ctl fault C_GenerateKeyPair CKR_DEVICE_ERROR 1
    run_driver generate-refused "EC P-256" "e2e refused" \
      'The token refused to generate the key pair (CKR_DEVICE_ERROR).\r\n'
    check "the token holds the earlier pairs and nothing labelled e2e refused" \
      token_back_without "e2e refused" "e2e rsa 2048"

    echo "# the token taken out while the dialog is open: the message, and nothing generated"
    run_driver keygen-open
    run_driver keygen-choose "EC P-256" "e2e removed"
    check "remove the token of slot 0" ctl remove 0
    run_driver expect-slot 0 "" ""
    run_driver press "Generate key pair" 1
    E2E_CASE="token removed" run_driver answer \
      'The token was removed or changed while the dialog was open. No key pair was generated.\r\n' \
      "Generate key pair" main ok
    check "insert the token again" ctl insert 0
    run_driver expect-slot 0 "$TOKEN" "Not logged in"
    check "the token back holds the earlier pairs and nothing labelled e2e removed" \
      token_back_without "e2e removed" "e2e rsa 2048"
  else
    echo "# (SoftHSM2 has no fault injection: the refusal is checked on our token)"
  fi
  run_driver close 0

  echo "screenshot: $out/keygen-dialog.png"
  echo "enrol-e2e-$mode: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

if [ -z "${QTM_ENROL_E2E_LIBRARY:-}" ]; then
  [ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR ours|softhsm"; exit 2; }
  build_for_prefix=$(readlink -f "$1")
  export WINEPREFIX="${WINEPREFIX:-$build_for_prefix/wine64-prefix}" WINEDEBUG=-all
  source "$enrol_dir/../../scripts/wine_run.sh"
  xvfb_again QTM_E2E_INNER "$0" "$@"
  enrol_main "$@"
fi
