#!/bin/sh
# Makes a delay-import library of a system DLL from the toolchain's import
# library: a program linked with it loads the DLL at the first call of one of
# its functions instead of before its entry point.
# Usage: delay_import_lib.sh NM DLLTOOL IMPORT_LIBRARY DLL_NAME OUTPUT
# Only code exports are taken (data cannot be imported late). For x86_64
# import libraries (undecorated names); see app/CMakeLists.txt for i686.
set -eu
nm=$1 dlltool=$2 library=$3 dll=$4 out=$5
{
  echo "LIBRARY $dll"
  echo "EXPORTS"
  "$nm" -g "$library" | awk '$2 == "T" { print $3 }' | sort -u
} >"$out.def"
rm -f "$out"
# dlltool names its symbols after the output path: run it beside the output so
# that no build folder ends up in the program (builds in two folders must match).
cd "$(dirname "$out")"
"$dlltool" --input-def "$(basename "$out").def" --output-delaylib "$(basename "$out")"
