#!/usr/bin/env bash
# Signature speed of our module beside SoftHSM2, in one run: key-pair
# generation time and signatures per second, each on a scratch store.
#
# Usage: bash bench/sign_bench.sh NATIVE_BUILD_DIR [WIN64_BUILD_DIR] [SECONDS]
set -eu
native=$(realpath "$1"); win64=${2:-}; seconds=${3:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/qtm-signbench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== ours, native"
"$native/softtoken/softtoken-ctl" --dir "$work/ours" init --slots 1 >/dev/null
"$native/softtoken/softtoken-ctl" --dir "$work/ours" insert 0 >/dev/null
QUENVAR_SOFTTOKEN_DIR="$work/ours" "$native/bench/sign_bench" "$native/softtoken/libquenvar11.so" "$seconds"

echo "== SoftHSM2, native"
mkdir -p "$work/softhsm"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/softhsm" >"$work/softhsm.conf"
SOFTHSM2_CONF="$work/softhsm.conf" softhsm2-util --init-token --free --label bench --so-pin saffron --pin 135790 >/dev/null
SOFTHSM2_CONF="$work/softhsm.conf" "$native/bench/sign_bench" /usr/lib/softhsm/libsofthsm2.so "$seconds"

if [ -n "$win64" ]; then
  echo "== ours, the DLL under Wine"
  win64=$(realpath "$win64")
  "$native/softtoken/softtoken-ctl" --dir "$work/wine" init --slots 1 >/dev/null
  "$native/softtoken/softtoken-ctl" --dir "$work/wine" insert 0 >/dev/null
  p=$(readlink -f "$work/wine"); store="Z:${p//\//\\}"
  d=$(readlink -f "$win64/softtoken/Quenvar11.dll"); dll="Z:${d//\//\\}"
  QUENVAR_SOFTTOKEN_DIR="$store" WINEDEBUG=-all /usr/lib/wine/wine64 "$win64/bench/sign_bench.exe" "$dll" "$seconds"
fi
