#!/usr/bin/env bash
# Object removal speed of our module beside SoftHSM2 in one run: token
# objects made and destroyed one call at a time on scratch stores. Disk
# syncs dominate and their cost moves with the machine's load, so the
# modules take turns, ROUNDS times, and the table gives each one's median.
#
# Usage: bash bench/destroy_bench.sh NATIVE_BUILD_DIR [COUNT] [ROUNDS] [OTHER_NATIVE_BUILD_DIR]
#   OTHER_NATIVE_BUILD_DIR  optional: another build of the module (an older
#                           version) measured in the same turns, as "before".
set -eu
native=$(realpath "$1"); count=${2:-100}; rounds=${3:-5}; other=${4:-}
[ -n "$other" ] && other=$(realpath "$other")
work=$(mktemp -d "${TMPDIR:-/tmp}/qtm-destroybench-XXXXXX")
trap 'rm -rf "$work"' EXIT

ours() { # BUILD_DIR NAME
  rm -rf "$work/$2"
  "$1/softtoken/softtoken-ctl" --dir "$work/$2" init --slots 1 >/dev/null
  "$1/softtoken/softtoken-ctl" --dir "$work/$2" insert 0 --capacity 10000000 >/dev/null
  QUENVAR_SOFTTOKEN_DIR="$work/$2" "$native/bench/destroy_bench" "$1/softtoken/libquenvar11.so" "$count"
}
softhsm() {
  rm -rf "$work/softhsm"; mkdir -p "$work/softhsm"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/softhsm" >"$work/softhsm.conf"
  SOFTHSM2_CONF="$work/softhsm.conf" softhsm2-util --init-token --free --label bench --so-pin saffron --pin 135790 \
    >/dev/null
  SOFTHSM2_CONF="$work/softhsm.conf" "$native/bench/destroy_bench" /usr/lib/softhsm/libsofthsm2.so "$count"
}

runs=(ours softhsm)
[ -n "$other" ] && runs=(before ours softhsm)
for round in $(seq 1 "$rounds"); do
  for run in "${runs[@]}"; do
    case $run in
      ours) ours "$native" ours ;;
      before) ours "$other" before ;;
      softhsm) softhsm ;;
    esac | sed "s/^/$run round $round /" | tee -a "$work/all.txt"
  done
done

# median RUN WHAT: the median of the figures "RUN round N WHAT: X ms ...".
median() {
  sed -n "s/^$1 round [0-9]* $2: \([0-9.]*\) ms.*/\1/p" "$work/all.txt" | sort -n |
    awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]}'
}
echo
echo "== medians of $rounds rounds, $count objects each (ms per call)"
printf '%-10s %10s %10s %16s\n' module create destroy "destroy 100"
for run in "${runs[@]}"; do
  d=$(median "$run" destroy)
  printf '%-10s %10s %10s %16s\n' "$run" "$(median "$run" create)" "$d" "$(awk -v d="$d" 'BEGIN {printf "%.0f ms", d * 100}')"
done
