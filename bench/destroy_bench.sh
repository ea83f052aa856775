#!/usr/bin/env bash
# Object removal speed of our module beside SoftHSM2 in one run: token
# objects made and destroyed one call at a time on scratch stores.
#
# Usage: bash bench/destroy_bench.sh NATIVE_BUILD_DIR [COUNT]
set -eu
native=$(realpath "$1"); count=${2:-100}
work=$(mktemp -d "${TMPDIR:-/tmp}/qtm-destroybench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== ours, native ($count objects)"
"$native/softtoken/softtoken-ctl" --dir "$work/ours" init --slots 1 >/dev/null
"$native/softtoken/softtoken-ctl" --dir "$work/ours" insert 0 --capacity 10000000 >/dev/null
QUENVAR_SOFTTOKEN_DIR="$work/ours" "$native/bench/destroy_bench" "$native/softtoken/libquenvar11.so" "$count"

echo "== SoftHSM2, native ($count objects)"
mkdir -p "$work/softhsm"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/softhsm" >"$work/softhsm.conf"
SOFTHSM2_CONF="$work/softhsm.conf" softhsm2-util --init-token --free --label bench --so-pin saffron --pin 135790 >/dev/null
SOFTHSM2_CONF="$work/softhsm.conf" "$native/bench/destroy_bench" /usr/lib/softhsm/libsofthsm2.so "$count"
