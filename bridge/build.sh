#!/usr/bin/env bash
# Builds the bridge: quenvar11.dll.so (a Wine built-in DLL, x86_64) and its
# stub Quenvar11.dll, the file the program finds on its search path and that
# Wine replaces with the built-in one found through WINEDLLPATH.
# Usage: bridge/build.sh OUTPUT_DIR
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$1"
mkdir -p "$out"
# winegcc defines the Windows macros; the bridge sees the native PKCS#11
# conventions through base/pkcs11.h and writes the Windows ones itself.
undef=(-U_WIN32 -UWIN32 -U__WIN32 -U__WIN32__ -U_WIN64 -UWIN64 -U__WIN64 -U__WIN64__ -U__WINNT -U__WINNT__)
objs=()
for f in bridge_convert bridge_mechanism bridge_handles bridge_slots bridge_load bridge bridge_crypto bridge_list; do
  if [ ! -f "$out/$f.o" ] || [ "$src/$f.cpp" -nt "$out/$f.o" ] || [ -n "$(find "$src" "$src/../base" -name '*.h' -newer "$out/$f.o")" ]; then
    wineg++ -m64 "${undef[@]}" -std=c++17 -O2 -g -Wall -Wextra -Werror -I"$src/../base" -c "$src/$f.cpp" -o "$out/$f.o"
  fi
  objs+=("$out/$f.o")
done
# winegcc knows an export list by its file name's ending: the list is copied
# under the name Wine's tools expect.
cp "$src/quenvar11.exports" "$out/quenvar11.spec"
wineg++ -m64 -shared "$out/quenvar11.spec" "${objs[@]}" -o "$out/quenvar11.dll.so" -ldl
winebuild -m64 --dll --fake-module -E "$out/quenvar11.spec" -F quenvar11.dll -o "$out/Quenvar11.dll"
