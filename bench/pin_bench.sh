#!/usr/bin/env bash
# What PIN calls cost at the shipped PIN cost (600,000 PBKDF2 rounds): C_Login,
# C_SetPIN and C_InitPIN on a scratch store, natively (libcrypto) and in the
# DLL under Wine (CNG), each call on the caller's thread.
#
# Usage: bash bench/pin_bench.sh NATIVE_BUILD_DIR [WIN64_BUILD_DIR] [ROUNDS]
#   WIN64_BUILD_DIR  optional: an x86_64 MinGW build with bench/pin_bench.exe
#                    and softtoken/Quenvar11.dll, run under wine64 in $WINEPREFIX.
set -eu
native=$(realpath "$1"); win64=${2:+$(realpath "$2")}; rounds=${3:-5}
source "$(dirname "$0")/../scripts/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/qtm-pinbench-XXXXXX")
trap 'rm -rf "$work"' EXIT

store() { # DIR
  "$native/softtoken/softtoken-ctl" --dir "$1" init --slots 1 >/dev/null
  "$native/softtoken/softtoken-ctl" --dir "$1" insert 0 --new --so-pin anise42 >/dev/null
}

echo "== native (libquenvar11.so)"
store "$work/native"
QUENVAR_SOFTTOKEN_DIR="$work/native" "$native/bench/pin_bench" "$native/softtoken/libquenvar11.so" anise42 "$rounds"
if [ -n "$win64" ]; then
  echo "== under Wine (Quenvar11.dll, x86_64)"
  wine_ready
  store "$work/wine"
  QUENVAR_SOFTTOKEN_DIR="$(winpath "$work/wine")" "$WINE64" "$win64/bench/pin_bench.exe" \
    "$(winpath "$win64/softtoken/Quenvar11.dll")" anise42 "$rounds"
fi
