#!/usr/bin/env bash
# Signature speed of our module beside SoftHSM2, in one run: key-pair
# generation time and signatures per second, each on a scratch store;
# with a win64 build, also the DLL under Wine (CNG). Ends with a table of the
# figures and each one's ratio to SoftHSM2's.
#
# Usage: bash bench/sign_bench.sh NATIVE_BUILD_DIR [WIN64_BUILD_DIR] [SECONDS]
set -eu
native=$(realpath "$1"); win64=${2:-}; seconds=${3:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/qtm-signbench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== ours, native"
"$native/softtoken/softtoken-ctl" --dir "$work/ours" init --slots 1 >/dev/null
"$native/softtoken/softtoken-ctl" --dir "$work/ours" insert 0 >/dev/null
QUENVAR_SOFTTOKEN_DIR="$work/ours" "$native/bench/sign_bench" "$native/softtoken/libquenvar11.so" "$seconds" |
  tee "$work/ours.txt"

echo "== SoftHSM2, native"
mkdir -p "$work/softhsm"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/softhsm" >"$work/softhsm.conf"
SOFTHSM2_CONF="$work/softhsm.conf" softhsm2-util --init-token --free --label bench --so-pin saffron --pin 135790 >/dev/null
SOFTHSM2_CONF="$work/softhsm.conf" "$native/bench/sign_bench" /usr/lib/softhsm/libsofthsm2.so "$seconds" |
  tee "$work/softhsm.txt"

runs=(ours softhsm)
if [ -n "$win64" ]; then
  echo "== ours, the DLL under Wine"
  win64=$(realpath "$win64")
  "$native/softtoken/softtoken-ctl" --dir "$work/wine" init --slots 1 >/dev/null
  "$native/softtoken/softtoken-ctl" --dir "$work/wine" insert 0 >/dev/null
  p=$(readlink -f "$work/wine"); store="Z:${p//\//\\}"
  d=$(readlink -f "$win64/softtoken/Quenvar11.dll"); dll="Z:${d//\//\\}"
  QUENVAR_SOFTTOKEN_DIR="$store" WINEDEBUG=-all /usr/lib/wine/wine64 "$win64/bench/sign_bench.exe" "$dll" "$seconds" \
    2>&1 | grep -v '^GnuTLS' | tr -d '\r' | tee "$work/wine.txt"
  runs+=(wine)
fi

# figure FILE LINE-START: the number after "LINE-START: ".
figure() { sed -n "s/^$2: \([0-9.]*\).*/\1/p" "$1" | head -1; }
echo "== summary (ratio: to SoftHSM2; above 1 is better)"
printf '%-34s %16s %16s %16s\n' "" "native" "SoftHSM2" "Wine (DLL)"
for what in "RSA-2048 key pair generation" "RSA-2048 signatures per second" "P-256 key pair generation" \
  "P-256 signatures per second" "C_Login"; do
  line=$(printf '%-34s' "$what")
  ref=$(figure "$work/softhsm.txt" "$what")
  for run in ours softhsm wine; do
    v=""; [ -f "$work/$run.txt" ] && v=$(figure "$work/$run.txt" "$what")
    if [ -z "$v" ]; then line+=$(printf ' %16s' "-"); continue; fi
    # Times: less is better, so the ratio is SoftHSM2's over ours.
    case $what in
      *generation|C_Login) r=$(awk -v a="$v" -v b="$ref" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", b / a }'); unit=ms ;;
      *) r=$(awk -v a="$v" -v b="$ref" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b }'); unit=/s ;;
    esac
    line+=$(printf ' %16s' "$v$unit x$r")
  done
  echo "$line"
done
