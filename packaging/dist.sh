#!/usr/bin/env bash
# Makes the release files of the Windows build (`make dist`):
#   QuenvarTokenManager-VERSION-x86.msi, -x64.msi   installers of the program alone
#   QuenvarTokenManager-VERSION-x86.zip, -x64.zip   the program alone
#   QuenvarTokenManager-VERSION-demo-x64.zip        the program, the software token and README.txt
#   SHA256SUMS
# Usage: packaging/dist.sh [OUT]   (OUT defaults to build/release)
# Environment:
#   SIGN_PFX, SIGN_PASS_FILE   sign the binaries and the MSIs (Authenticode, SHA-256) with this
#                              PKCS#12 file and the password in that file; without them nothing is signed
#   SIGN_TIMESTAMP_URL         an RFC 3161 time-stamp server for the signatures (none by default)
#   SOURCE_DATE_EPOCH          the time written into the packages (default: the last commit's time)
#   QTM_DIST_VERSION           package version other than the project's (the tests' upgrade packages)
#   QTM_DIST_SKIP_BUILD=1      package what is built without asking the build first
set -eEuo pipefail
# A step that fails names itself: the caller may show only the last lines.
trap 'rc=$?; echo "dist: failed (exit code $rc) at packaging/dist.sh line $LINENO: $BASH_COMMAND" >&2' ERR
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
PKG="$ROOT/packaging"
PY=/usr/bin/python3
OUT="${1:-$BUILD/release}"

if [ "${QTM_DIST_SKIP_BUILD:-0}" != 1 ]; then
  mkdir -p "$BUILD"
  configure win32 -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" &&
    configure win64 -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-x86_64.cmake" &&
    build_tree win32 QuenvarTokenManager quenvar11 softtoken-ctl &&
    build_tree win64 QuenvarTokenManager quenvar11 softtoken-ctl
fi

version=$(cat "$BUILD/win64/qtm-version.txt")
[ "$version" = "$(cat "$BUILD/win32/qtm-version.txt")" ] ||
  { echo "dist: the win32 and win64 trees were configured with different versions" >&2; exit 1; }
version="${QTM_DIST_VERSION:-$version}"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "dist: version '$version' is not MAJOR.MINOR.PATCH" >&2; exit 1; }
epoch="${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || echo 315532800)}"

if [ -n "${SIGN_PFX:-}" ]; then
  [ -f "$SIGN_PFX" ] || { echo "dist: SIGN_PFX $SIGN_PFX is not a file" >&2; exit 1; }
  [ -n "${SIGN_PASS_FILE:-}" ] && [ -f "$SIGN_PASS_FILE" ] ||
    { echo "dist: SIGN_PASS_FILE must name the file holding the PFX's password" >&2; exit 1; }
fi
# sign FILE: Authenticode with SHA-256, in place; a time stamp only when a server is given.
sign() {
  [ -n "${SIGN_PFX:-}" ] || return 0
  local ts=()
  [ -n "${SIGN_TIMESTAMP_URL:-}" ] && ts=(-ts "$SIGN_TIMESTAMP_URL")
  osslsigncode sign -pkcs12 "$SIGN_PFX" -readpass "$SIGN_PASS_FILE" -h sha256 \
    -n "Quenvar Token Manager" "${ts[@]}" -in "$1" -out "$1.signed" >"$1.sign.log" 2>&1 ||
    { cat "$1.sign.log" >&2; echo "dist: signing $1 failed" >&2; return 1; }
  mv "$1.signed" "$1"; rm -f "$1.sign.log"
}

# GUIDs: name-based (UUID version 5) from the version and the architecture, so
# that the same version gives the same package and a new version a new product.
# The upgrade codes stay the same for ever: they tie the versions together.
guid() { "$PY" -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID("0f3c8a52-6d1e-4f7b-9a0e-3b2d5c7e1a94"), sys.argv[1])).upper())' "$1"; }
upgrade_code() { case $1 in x86) echo 5F14318E-C326-4762-A1D0-73ADC291EB9F ;; x64) echo B966A859-FF36-400A-B9B0-6C1B2CEC0B14 ;; esac; }

name="QuenvarTokenManager-$version"
stage="$OUT.stage"
rm -rf "$stage"; mkdir -p "$stage/x86" "$stage/x64" "$stage/demo-x64"
# The shipped binaries without their debug information (which names the build
# folder). Each is linked without a time stamp, and strip writes none (it
# writes SOURCE_DATE_EPOCH's when that is set).
strip32() { SOURCE_DATE_EPOCH=0 i686-w64-mingw32-strip --strip-debug "$@"; }
strip64() { SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip --strip-debug "$@"; }
# built TREE NAME: the path of a shipped binary in a build tree (program, module or ctl)
built() { sed -n "s/^$2=//p" "$BUILD/$1/qtm-shipped.txt"; }
strip32 -o "$stage/x86/QuenvarTokenManager.exe" "$(built win32 program)"
strip64 -o "$stage/x64/QuenvarTokenManager.exe" "$(built win64 program)"
strip32 -o "$stage/x86/QuenvarModuleHost.exe" "$(built win32 host)"
strip64 -o "$stage/x64/QuenvarModuleHost.exe" "$(built win64 host)"
strip64 -o "$stage/demo-x64/Quenvar11.dll" "$(built win64 module)"
strip64 -o "$stage/demo-x64/softtoken-ctl.exe" "$(built win64 ctl)"
for f in "$stage"/x86/*.exe "$stage"/x64/*.exe "$stage"/demo-x64/*; do sign "$f"; done
cp "$stage/x64/QuenvarTokenManager.exe" "$stage/x64/QuenvarModuleHost.exe" "$stage/demo-x64/"
sed "s/@VERSION@/$version/; s/\$/\r/" "$PKG/demo-README.txt" >"$stage/demo-x64/README.txt"
cp "$ROOT/resources/quenvar.ico" "$stage/x86/"; cp "$ROOT/resources/quenvar.ico" "$stage/x64/"
# The cabinet inside an MSI records each file's time.
find "$stage" -type f -exec touch -h -d "@$epoch" {} +

for arch in x86 x64; do
  if [ $arch = x64 ]; then win64=yes; pf=ProgramFiles64Folder; other=x86; else win64=no; pf=ProgramFilesFolder; other=x64; fi
  package_code=$(guid "package $version $arch")
  # wixl reads the files relative to the folder it runs in.
  (cd "$stage/$arch" && wixl -a $arch -o "../$name-$arch.msi" \
    -D Version="$version" -D Arch=$arch -D Win64=$win64 -D ProgramFilesFolder=$pf \
    -D ProductCode="$(guid "product $version $arch")" -D PackageCode="$package_code" \
    -D UpgradeCode="$(upgrade_code $arch)" -D OtherUpgradeCode="$(upgrade_code $other)" -D ProgramGuid="$(guid "component program $version $arch")" \
    -D Exe=QuenvarTokenManager.exe -D Host=QuenvarModuleHost.exe -D Icon=quenvar.ico "$PKG/QuenvarTokenManager.wxs")
  "$PY" "$PKG/msi_summary.py" "$stage/$name-$arch.msi" "$package_code" "$epoch"
  sign "$stage/$name-$arch.msi"
  "$PY" "$PKG/mkzip.py" "$stage/$name-$arch.zip" "$epoch" "$name-$arch" "$stage/$arch/QuenvarTokenManager.exe" \
    "$stage/$arch/QuenvarModuleHost.exe"
done
"$PY" "$PKG/mkzip.py" "$stage/$name-demo-x64.zip" "$epoch" "$name-demo-x64" \
  "$stage/demo-x64/QuenvarTokenManager.exe" "$stage/demo-x64/QuenvarModuleHost.exe" "$stage/demo-x64/Quenvar11.dll" "$stage/demo-x64/softtoken-ctl.exe" \
  "$stage/demo-x64/README.txt"

rm -rf "$OUT"; mkdir -p "$OUT"
files=("$name-x64.msi" "$name-x64.zip" "$name-x86.msi" "$name-x86.zip" "$name-demo-x64.zip")
for f in "${files[@]}"; do mv "$stage/$f" "$OUT/"; done
(cd "$OUT" && sha256sum "${files[@]}" | LC_ALL=C sort -k2 >SHA256SUMS)
rm -rf "$stage"
signed="not signed"; [ -n "${SIGN_PFX:-}" ] && signed="signed"
echo "dist: $OUT holds ${files[*]} and SHA256SUMS ($signed)"
