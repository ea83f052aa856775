#!/usr/bin/env bash
# The release files of packaging/dist.sh checked as users and administrators
# meet them: the MSIs installed, started, upgraded and removed by Wine's
# msiexec in a 64-bit prefix under Xvfb, the package contents read with
# msiinfo/msiextract, the version resources of every shipped binary, the
# checksums, a second packaging of the same build compared byte for byte, and
# the signatures of a build signed with a certificate made here.
# Usage: tests/packages/run_packages.sh BUILD_DIR
#   (BUILD_DIR/release made by packaging/dist.sh; win32, win64 and native built)
# The prefix is BUILD_DIR/wine-packages-prefix (made once; made again when an
# earlier run left something of ours in it).
# Prints "ok - NAME" / "not ok - NAME" per check and finally "packages: N passed, M failed".
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../scripts/lib.sh"
build=$(readlink -f "$1")
rel="$build/release"; W64="$build/win64"
PY=/usr/bin/python3
pkgcheck() { "$PY" "$here/pkgcheck.py" "$@"; }
export WINEPREFIX="${QTM_PACKAGES_PREFIX:-$build/wine-packages-prefix}" WINEARCH=win64 WINEDEBUG=-all
# The shortcuts the packages make must not become menu entries of this machine.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

ours() { grep -il 'quenvar' "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" 2>/dev/null; find "$WINEPREFIX/drive_c" -iname '*quenvar*' 2>/dev/null; }

if [ -z "${QTM_PACKAGES_INNER:-}" ]; then
  if [ -f "$WINEPREFIX/system.reg" ] && [ -n "$(ours)" ]; then
    echo "# an earlier run left files or keys of ours in the prefix: making it again"
    "$WINESERVER64" -k >/dev/null 2>&1; rm -rf "$WINEPREFIX"
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES;mscoree,mshtml=" "$WINE64" wineboot -i >/dev/null 2>&1; "$WINESERVER64" -w
  fi
  "$WINESERVER64" -p >/dev/null 2>&1 </dev/null || true
  # No window manager on Xvfb: unmanaged windows close without Wine's wait.
  wine_run "$WINE64" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
  # The server's desktop takes the display it starts with: start it inside Xvfb.
  "$WINESERVER64" -k >/dev/null 2>&1
  QTM_PACKAGES_INNER=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
"$WINESERVER64" -p >/dev/null 2>&1 </dev/null || true
trap '"$WINESERVER64" -k >/dev/null 2>&1' EXIT

out="$build/packages"
rm -rf "$out"; mkdir -p "$out"
source "$ROOT/tests/checks.sh"
driver() { driver_run "$out/step.txt" "$WINE64" "$W64/tests/e2e/qtm_e2e_driver.exe" "$@"; }
# same TEXT COMMAND...: the command prints exactly TEXT
same() { local want=$1 got rc; shift; got=$("$@"); rc=$?
  [ "$rc" -eq 0 ] || { printf 'the command failed with exit code %s: %s\noutput: %s\n' "$rc" "$*" "$got"; return 1; }
  [ "$got" = "$want" ] || { printf 'want: %s\ngot:  %s\n' "$want" "$got" | cat -A; return 1; }; }

version=$(cat "$W64/qtm-version.txt")
name="QuenvarTokenManager-$version"
files=("$name-x64.msi" "$name-x64.zip" "$name-x86.msi" "$name-x86.zip" "$name-demo-x64.zip")
epoch="${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct)}"
upgrade_x86=5F14318E-C326-4762-A1D0-73ADC291EB9F; upgrade_x64=B966A859-FF36-400A-B9B0-6C1B2CEC0B14

echo "# the release folder of version $version"
check "the five files and SHA256SUMS, nothing else" \
  same "$(printf '%s\n' SHA256SUMS "${files[@]}" | LC_ALL=C sort)" bash -c 'ls "$1" | LC_ALL=C sort' _ "$rel"
check "SHA256SUMS names each file once and every sum is right" bash -c '
  cd "$1" && [ "$(awk "{print \$2}" SHA256SUMS | LC_ALL=C sort)" = "$(printf "%s\n" "${@:2}" | LC_ALL=C sort)" ] &&
  sha256sum --strict -c SHA256SUMS' _ "$rel" "${files[@]}"

echo "# package contents"
for arch in x86 x64; do
  msi="$rel/$name-$arch.msi"; x="$out/extract-$arch"
  mkdir -p "$x"
  check "$arch MSI: extracts" bash -c 'cd "$1" && msiextract "$2" >list.txt' _ "$x" "$msi"
  # msiextract names the 32-bit Program Files folder and leaves the 64-bit one out.
  ln -sf "$x/$([ $arch = x86 ] && echo "Program Files/")Quenvar Token Manager/QuenvarTokenManager.exe" "$out/msi-$arch.exe"
  ln -sf "$x/$([ $arch = x86 ] && echo "Program Files/")Quenvar Token Manager/QuenvarModuleHost.exe" "$out/msi-host-$arch.exe"
  check "$arch MSI: the program and its module host, no file of the software token" \
    same "$(printf '%s\n' QuenvarModuleHost.exe QuenvarTokenManager.exe)" bash -c 'cd "$1" && find . -type f ! -name list.txt -printf "%f\n" | LC_ALL=C sort && [ -f "$2" ] && [ -f "$3" ]' _ "$x" "$out/msi-$arch.exe" "$out/msi-host-$arch.exe"
  check "$arch MSI: File table" same "$(printf '%s\n' QuenvarModuleHost.exe QuenvarTokenManager.exe)" bash -c 'msiinfo export "$1" File | tail -n +4 | cut -f3 | LC_ALL=C sort' _ "$msi"
  # (The summary's comment names the vendor's Quenvar11.dll, which the program uses.)
  check "$arch MSI: no row of any table names the software token" bash -c '
    cd "$2" &&   # msiinfo writes a table'"'"'s binary streams into the current folder
    for t in $(msiinfo tables "$1" | grep -v "^_SummaryInformation"); do msiinfo export "$1" "$t"; done >"$2/tables-$3.txt" &&
    ! grep -aiE "softtoken|Quenvar11" "$2/tables-$3.txt"' _ "$msi" "$out" "$arch"
  want_template=$([ $arch = x64 ] && echo "x64;1033" || echo "Intel;1033")
  upgrade=$([ $arch = x64 ] && echo $upgrade_x64 || echo $upgrade_x86)
  check "$arch MSI: product, version, publisher, per-machine, upgrade code, platform" same \
    "$(printf 'ALLUSERS\t1\nManufacturer\tQuenvar\nProductName\tQuenvar Token Manager\nProductVersion\t%s\nUpgradeCode\t{%s}\nTemplate: %s' \
      "$version" "$upgrade" "$want_template")" \
    bash -c 'msiinfo export "$1" Property | grep -E "^(ALLUSERS|Manufacturer|ProductName|ProductVersion|UpgradeCode)\s" |
      tr -d "\r" | LC_ALL=C sort | sed "/^UpgradeCode/ s/{.*}/\U&/"; msiinfo suminfo "$1" | grep "^Template:"' _ "$msi"
done

unzip_to() { rm -rf "$2" && mkdir -p "$2" && (cd "$2" && unzip -q "$1"); }
# Zip times have a resolution of two seconds.
check "x86 zip: the program and its module host, every entry dated at the commit" same \
  "$(printf 'entry=%s/%s %s 32\n' "$name-x86" QuenvarTokenManager.exe "$(date -u -d "@$((epoch - epoch % 2))" +%Y-%m-%dT%H:%M:%S)" \
    "$name-x86" QuenvarModuleHost.exe "$(date -u -d "@$((epoch - epoch % 2))" +%Y-%m-%dT%H:%M:%S)")" pkgcheck zip "$rel/$name-x86.zip"
[ "$failed" -eq 0 ] || echo "# (a release made at another commit carries that commit's time: make dist makes it again)"
zip_names() { pkgcheck zip "$1" | cut -d" " -f1; }
check "x64 zip: the program and its module host" same "$(printf 'entry=%s/%s\n' "$name-x64" QuenvarTokenManager.exe "$name-x64" QuenvarModuleHost.exe)" zip_names "$rel/$name-x64.zip"
check "demo zip: the program, the software token and README.txt" same \
  "$(printf 'entry=%s/%s\n' "$name-demo-x64" QuenvarTokenManager.exe "$name-demo-x64" QuenvarModuleHost.exe "$name-demo-x64" Quenvar11.dll "$name-demo-x64" softtoken-ctl.exe "$name-demo-x64" README.txt)" \
  zip_names "$rel/$name-demo-x64.zip"
for z in x86 x64 demo-x64; do unzip_to "$rel/$name-$z.zip" "$out/zip-$z"; done
check "the zips carry the same programs as the MSIs" bash -c '
  cmp "$1/zip-x86/$2-x86/QuenvarTokenManager.exe" "$1/msi-x86.exe" &&
  cmp "$1/zip-x64/$2-x64/QuenvarTokenManager.exe" "$1/msi-x64.exe" &&
  cmp "$1/zip-x64/$2-x64/QuenvarTokenManager.exe" "$1/zip-demo-x64/$2-demo-x64/QuenvarTokenManager.exe" &&
  cmp "$1/zip-x86/$2-x86/QuenvarModuleHost.exe" "$1/msi-host-x86.exe" &&
  cmp "$1/zip-x64/$2-x64/QuenvarModuleHost.exe" "$1/msi-host-x64.exe" &&
  cmp "$1/zip-x64/$2-x64/QuenvarModuleHost.exe" "$1/zip-demo-x64/$2-demo-x64/QuenvarModuleHost.exe"' _ "$out" "$name"
check "demo README.txt: how to make a store, never beside the vendor's software, Windows line ends" bash -c '
  f="$1/zip-demo-x64/$2-demo-x64/README.txt" &&
  grep -q "softtoken-ctl init --slots 2" "$f" && grep -q "softtoken-ctl insert 0" "$f" &&
  grep -q "Never put these files beside the vendor.s software" "$f" &&
  [ "$(grep -c $'"'"'\r$'"'"' "$f")" = "$(wc -l <"$f")" ]' _ "$out" "$name"

echo "# version resources of every shipped binary"
versioninfo() { pkgcheck versioninfo "$1" | grep -v -E "^(FileDescription|InternalName)="; }
shipped=(
  "msi-x86.exe|x86|QuenvarTokenManager.exe"
  "msi-x64.exe|x64|QuenvarTokenManager.exe"
  "msi-host-x86.exe|x86|QuenvarModuleHost.exe"
  "msi-host-x64.exe|x64|QuenvarModuleHost.exe"
  "zip-demo-x64/$name-demo-x64/Quenvar11.dll|x64|Quenvar11.dll"
  "zip-demo-x64/$name-demo-x64/softtoken-ctl.exe|x64|softtoken-ctl.exe"
)
for entry in "${shipped[@]}"; do
  IFS='|' read -r file machine original <<<"$entry"
  check "VERSIONINFO $version and no link time in $file" same \
    "$(printf 'machine=%s\ntimestamp=0\nfixed_file_version=%s.0\nfixed_product_version=%s.0\nCompanyName=Quenvar\nFileVersion=%s\nOriginalFilename=%s\nProductName=Quenvar Token Manager\nProductVersion=%s' \
      "$machine" "$version" "$version" "$version" "$original" "$version")" versioninfo "$out/$file"
done
check "every binary describes itself" bash -c 'for f in "$@"; do "$0" "'"$here"'/pkgcheck.py" versioninfo "$f" | grep -qE "^FileDescription=Quenvar .+" || exit 1; done' \
  "$PY" "$out/${shipped[0]%%|*}" "$out/${shipped[2]%%|*}" "$out/${shipped[3]%%|*}"

echo "# the same build packaged again gives the same bytes"
# The build's files get new times first (their own back afterwards): only their contents may count.
mapfile -t built < <(sed 's/^[a-z]*=//' "$build/win32/qtm-shipped.txt" "$build/win64/qtm-shipped.txt")
times=(); for f in "${built[@]}"; do times+=("$(stat -c %Y "$f")"); done
touch "${built[@]}"
check "packaging again" env QTM_DIST_SKIP_BUILD=1 bash "$ROOT/packaging/dist.sh" "$out/again"
for i in "${!built[@]}"; do touch -d "@${times[$i]}" "${built[$i]}"; done
for f in "${files[@]}" SHA256SUMS; do check "identical: $f" cmp "$rel/$f" "$out/again/$f"; done

echo "# a second build of the same commit, in another folder, gives the same x64 binaries"
# (Where ccache is set up, its objects may serve this build too; then linking,
# resources and stripping are what is compared.)
rb="$out/rebuild-win64"
check "the shipped x64 targets built again in $rb" bash -c '
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$1/cmake/mingw-x86_64.cmake" >"$2.log" 2>&1 &&
  cmake --build "$2" -j "$3" --target QuenvarTokenManager quenvar11 softtoken-ctl >>"$2.log" 2>&1' _ "$ROOT" "$rb" "$JOBS"
for entry in program:QuenvarTokenManager.exe module:Quenvar11.dll ctl:softtoken-ctl.exe; do
  check "identical once stripped: ${entry#*:} of both builds" bash -c '
    SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip --strip-debug -o "$1.stripped" "$(sed -n "s/^$2=//p" "$3/qtm-shipped.txt")" &&
    cmp "$1.stripped" "$1"' _ "$out/zip-demo-x64/$name-demo-x64/${entry#*:}" "${entry%%:*}" "$rb"
done

echo "# signing with a certificate made here"
sig="$out/signing"; mkdir -p "$sig"
check "a throwaway code-signing certificate and a second, unrelated one" bash -c '
  cd "$1" && printf "throwaway-%s\n" "$RANDOM$RANDOM" >pass.txt &&
  for n in signer stranger; do
    openssl req -x509 -newkey rsa:2048 -nodes -keyout $n-key.pem -out $n.pem -days 2 -subj "/CN=Quenvar test $n" \
      -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" || exit 1
  done &&
  openssl pkcs12 -export -inkey signer-key.pem -in signer.pem -out signer.pfx -passout file:pass.txt' _ "$sig"
check "make dist's packaging with SIGN_PFX and SIGN_PASS_FILE" \
  env QTM_DIST_SKIP_BUILD=1 SIGN_PFX="$sig/signer.pfx" SIGN_PASS_FILE="$sig/pass.txt" bash "$ROOT/packaging/dist.sh" "$sig/release"
check "the signed release's SHA256SUMS are right" bash -c 'cd "$1" && sha256sum --strict -c SHA256SUMS' _ "$sig/release"
for z in x86 x64 demo-x64; do unzip_to "$sig/release/$name-$z.zip" "$sig/zip-$z"; done
for arch in x86 x64; do mkdir -p "$sig/extract-$arch"; (cd "$sig/extract-$arch" && msiextract "$sig/release/$name-$arch.msi" >/dev/null); done
signed_files=("$sig/release/$name-x86.msi" "$sig/release/$name-x64.msi"
  "$sig/extract-x86/Program Files/Quenvar Token Manager/QuenvarTokenManager.exe"
  "$sig/extract-x64/Quenvar Token Manager/QuenvarTokenManager.exe"
  "$sig/extract-x86/Program Files/Quenvar Token Manager/QuenvarModuleHost.exe"
  "$sig/extract-x64/Quenvar Token Manager/QuenvarModuleHost.exe"
  "$sig/zip-x86/$name-x86/QuenvarTokenManager.exe" "$sig/zip-demo-x64/$name-demo-x64/Quenvar11.dll"
  "$sig/zip-demo-x64/$name-demo-x64/softtoken-ctl.exe")
verify() { osslsigncode verify -CAfile "$2" -in "$1" 2>&1 | tee "$out/verify.txt" | grep -q '^Succeeded' &&
  grep -q 'Message digest algorithm *: SHA256' "$out/verify.txt"; }
for f in "${signed_files[@]}"; do
  check "signed with SHA-256 and verified against the certificate: ${f#"$sig"/}" verify "$f" "$sig/signer.pem"
  check "not verified against another certificate: ${f#"$sig"/}" bash -c '! osslsigncode verify -CAfile "$2" -in "$1"' _ "$f" "$sig/stranger.pem"
done
check "without SIGN_PFX nothing is signed" bash -c '
  for f in "$@"; do "'"$PY"'" "'"$here"'/pkgcheck.py" signed "$f" | grep -qx signed=no || exit 1; done &&
  for m in "'"$rel"'"/*.msi; do ! msiinfo streams "$m" | grep -q DigitalSignature || exit 1; done' _ \
  "$out/msi-x86.exe" \
  "$out/zip-x64/$name-x64/QuenvarTokenManager.exe" "$out/zip-demo-x64/$name-demo-x64/Quenvar11.dll" \
  "$out/zip-demo-x64/$name-demo-x64/softtoken-ctl.exe"

echo "# installing, starting, upgrading and removing under Wine (64-bit prefix)"
pf="$WINEPREFIX/drive_c/Program Files/Quenvar Token Manager"
pf86="$WINEPREFIX/drive_c/Program Files (x86)/Quenvar Token Manager"
# Windows keeps per-machine shortcuts in ProgramData's Start menu; Wine's
# msiexec resolves the Start menu of a per-machine install to the user's.
menus=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
  "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Start\ Menu/Programs)
msiexec() { wine_run "$WINE64" msiexec "$@" /qn >/dev/null </dev/null; }
winmsi() { winpath "$1"; }
shortcuts() { find "${menus[@]}" -maxdepth 1 -iname 'Quenvar*.lnk' -printf '%f\n' 2>/dev/null | LC_ALL=C sort; }
# entries: "VIEW KEY DISPLAYNAME|VERSION|PUBLISHER" for each uninstall entry named Quenvar Token Manager.
# A view without an Uninstall key has no entry (a new prefix has none in the
# 32-bit view until a 32-bit package is installed); any other failure of reg
# is an error that shows what reg printed and returned.
entries() {
  local view key rc
  for view in 64 32; do
    key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
    [ $view = 32 ] && key='HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall'
    wine_run "$WINE64" reg query "$key" /s </dev/null >"$out/reg.txt" 2>"$out/reg-err.txt"; rc=$?
    if [ "$rc" -ne 0 ]; then
      grep -aq 'Unable to find the specified registry key' "$out/reg.txt" "$out/reg-err.txt" && [ "$rc" -ne 125 ] && continue
      echo "reg query $key /s returned $rc; it printed:"; cat "$out/reg.txt" "$out/reg-err.txt"; return 1
    fi
    tr -d '\r' <"$out/reg.txt" | awk -v view=$view '
      /^HKEY_/ { if (name == "Quenvar Token Manager") print view, key, name "|" ver "|" pub; key = $0; name = ver = pub = "" }
      $1 == "DisplayName" { sub(/^ *DisplayName *REG_SZ */, ""); name = $0 }
      $1 == "DisplayVersion" { sub(/^ *DisplayVersion *REG_SZ */, ""); ver = $0 }
      $1 == "Publisher" { sub(/^ *Publisher *REG_SZ */, ""); pub = $0 }
      END { if (name == "Quenvar Token Manager") print view, key, name "|" ver "|" pub }'
  done
}
# nothing_left: no file, folder, shortcut or registry key of ours anywhere in the prefix
nothing_left() {
  "$WINESERVER64" -k >/dev/null 2>&1; "$WINESERVER64" -w   # the registry reaches its files
  local left; left=$(ours)
  "$WINESERVER64" -p >/dev/null 2>&1 </dev/null
  [ -z "$left" ] || { echo "left: $left"; grep -i -B3 quenvar "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" | head -20; return 1; }
}
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
lnk_of() { pkgcheck lnk "$1"; }
check "the prefix holds nothing of ours before the first install" nothing_left

# The software token on PATH, as the vendor's module is found on a user's machine.
store="$out/store"; mod="$out/module"; mkdir -p "$mod"
cp "$(sed -n 's/^module=//p' "$W64/qtm-shipped.txt")" "$(sed -n 's/^ctl=//p' "$W64/qtm-shipped.txt")" "$mod/"
export QUENVAR_SOFTTOKEN_DIR; QUENVAR_SOFTTOKEN_DIR=$(winpath "$store")
export WINEPATH; WINEPATH=$(winpath "$mod")
check "a software-token store with a token in slot 0" bash -c '"$1" --dir "$2" init --slots 2 && "$1" --dir "$2" insert 0' _ \
  "$build/native/softtoken/softtoken-ctl" "$store"

for arch in x64 x86; do
  msi="$rel/$name-$arch.msi"
  if [ $arch = x64 ]; then dir="$pf"; other="$pf86"; wdir='C:\Program Files\Quenvar Token Manager'; view=64
  else dir="$pf86"; other="$pf"; wdir='C:\Program Files (x86)\Quenvar Token Manager'; view=32; fi
  code=$(product_code "$msi")
  echo "# $arch package $code"
  check "$arch: msiexec /i /qn succeeds" msiexec /i "$(winmsi "$msi")"
  check "$arch: the program in $(basename "$(dirname "$dir")")" cmp "$dir/QuenvarTokenManager.exe" \
    "$out/msi-$arch.exe"
  check "$arch: nothing else in its folder, nothing in the other Program Files" \
    bash -c '[ "$(ls -A "$1" | LC_ALL=C sort | tr "\n" " ")" = "QuenvarModuleHost.exe QuenvarTokenManager.exe " ] && [ ! -e "$2" ]' _ "$dir" "$other"
  check "$arch: the module host beside it" cmp "$dir/QuenvarModuleHost.exe" "$out/msi-host-$arch.exe"
  check "$arch: two Start-menu shortcuts" same "$(printf '%s\n' 'Quenvar Token Manager (Administrator).lnk' 'Quenvar Token Manager.lnk')" shortcuts
  menu=$(dirname "$(find "${menus[@]}" -maxdepth 1 -name 'Quenvar Token Manager.lnk' 2>/dev/null | head -1)")
  check "$arch: \"Quenvar Token Manager\" starts the installed program without arguments" same \
    "$(printf 'target=%s\\QuenvarTokenManager.exe\narguments=\nworking_dir=%s\\' "$wdir" "$wdir")" lnk_of "$menu/Quenvar Token Manager.lnk"
  check "$arch: \"Quenvar Token Manager (Administrator)\" starts it with 1" same \
    "$(printf 'target=%s\\QuenvarTokenManager.exe\narguments=1\nworking_dir=%s\\' "$wdir" "$wdir")" lnk_of "$menu/Quenvar Token Manager (Administrator).lnk"
  check "$arch: one uninstall entry, with version and publisher" same \
    "$view HKEY_LOCAL_MACHINE\\$( [ $view = 32 ] && echo 'Software\Wow6432Node' || echo 'Software')\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$code Quenvar Token Manager|$version|Quenvar" entries
  if [ $arch = x64 ]; then
    exe='C:\Program Files\Quenvar Token Manager\QuenvarTokenManager.exe'
    echo "# the installed program, started from its installed path"
    CASE="installed, normal mode" driver start "$exe" ""
    CASE="installed, normal mode" driver check-window normal
    CASE="installed, normal mode" driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
    CASE="installed, normal mode" driver close 0
    CASE="installed, administrator mode" driver start "$exe" "1"
    CASE="installed, administrator mode" driver check-window admin
    CASE="installed, administrator mode" driver expect-slot 0 "Quenvar Model-R1" "Not logged in"
    CASE="installed, administrator mode" driver close 0
    check "x86 package refused while the x64 one is installed" bash -c 'source "$4" && wine_refuses "$1" msiexec /i "$2" /qn >/dev/null </dev/null && [ ! -e "$3" ]' \
      _ "$WINE64" "$(winmsi "$rel/$name-x86.msi")" "$pf86" "$ROOT/scripts/wine_run.sh"
  fi
  check "$arch: msiexec /x /qn succeeds" msiexec /x "$(winmsi "$msi")"
  check "$arch: no uninstall entry after removal" same "" entries
  check "$arch: no file, folder, shortcut or registry key of ours after removal" nothing_left
done

echo "# version N+1 over version N"
IFS=. read -r major minor patch <<<"$version"; next="$major.$minor.$((patch + 1))"
check "packages of version $next from the same build" env QTM_DIST_SKIP_BUILD=1 QTM_DIST_VERSION="$next" bash "$ROOT/packaging/dist.sh" "$out/next"
next_msi="$out/next/QuenvarTokenManager-$next-x64.msi"
check "install $version" msiexec /i "$(winmsi "$rel/$name-x64.msi")"
# A settings file an administrator put beside the program is the site's: an
# upgrade and a removal leave it where it is.
printf '[Defaults]\r\nDefaultUserPin=2580\r\n' >"$out/site.ini"
cp "$out/site.ini" "$pf/QuenvarTokenManager.ini"
check "install $next over it" msiexec /i "$(winmsi "$next_msi")"
check "the settings file is kept by the upgrade" cmp "$out/site.ini" "$pf/QuenvarTokenManager.ini"
check "one uninstall entry, of $next" same \
  "64 HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$(product_code "$next_msi") Quenvar Token Manager|$next|Quenvar" entries
check "the program and its two shortcuts are there once" bash -c '[ -f "$1/QuenvarTokenManager.exe" ] &&
  [ "$(ls -A "$1" | LC_ALL=C sort | tr "\n" " ")" = "QuenvarModuleHost.exe QuenvarTokenManager.exe QuenvarTokenManager.ini " ] &&
  [ "$(find "${@:2}" -maxdepth 1 -iname "Quenvar*.lnk" 2>/dev/null | wc -l)" = 2 ]' _ "$pf" "${menus[@]}"
check "$version is refused over $next" bash -c 'source "$3" && wine_refuses "$1" msiexec /i "$2" /qn >/dev/null </dev/null' _ "$WINE64" "$(winmsi "$rel/$name-x64.msi")" "$ROOT/scripts/wine_run.sh"
check "$next still installed after the refusal" same \
  "64 HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$(product_code "$next_msi") Quenvar Token Manager|$next|Quenvar" entries
check "remove $next" msiexec /x "$(winmsi "$next_msi")"
check "the removal leaves the settings file and nothing else in the folder" \
  bash -c '[ "$(ls -A "$1")" = QuenvarTokenManager.ini ] && cmp "$2" "$1/QuenvarTokenManager.ini"' _ "$pf" "$out/site.ini"
rm -rf "$pf"   # as the administrator would
check "nothing of ours left" nothing_left

echo "packages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
