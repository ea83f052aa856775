#!/usr/bin/env bash
# Installs what the build and the tests need, once. Safe to run again: it only
# asks apt for packages that are missing.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "deps: not root and no sudo; install the packages listed in scripts/deps.sh by hand" >&2
    exit 1
  fi
fi

packages=(
  cmake make g++ file
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  mingw-w64-i686-dev mingw-w64-x86-64-dev
  wine wine64 wine32:i386 qemu-user-static
  xvfb xauth x11-utils imagemagick
  googletest libssl-dev
  opensc gnutls-bin softhsm2 openssl libengine-pkcs11-openssl libnss3-tools openjdk-17-jdk-headless
  clang libclang-rt-14-dev python3-cryptography
  msitools wixl osslsigncode python3-olefile python3-pefile
  wine64-tools
  # on a new machine already, listed so that a leaner one gets them too
  python3 unzip file
)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in *"install ok installed"*) ;; *) missing+=("$p") ;; esac
done

if [ ${#missing[@]} -gt 0 ] || [ "${need_update:-0}" = 1 ]; then
  echo "deps: installing ${missing[*]:-(package lists only)}"
  $SUDO apt-get update -q >/dev/null
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# Each program (or file) the scripts use, with the package that brings it. A
# package can be installed and still lack a program (msitools has no wixl), so
# the check is on the programs themselves: a missing one stops here, named,
# instead of failing after a build of many minutes.
required=(
  "cmake cmake" "make make" "g++ g++" "clang clang" "clang++ clang" "file file" "unzip unzip"
  "i686-w64-mingw32-g++-posix g++-mingw-w64-i686-posix" "i686-w64-mingw32-gcc-posix gcc-mingw-w64-i686-posix"
  "x86_64-w64-mingw32-g++-posix g++-mingw-w64-x86-64-posix" "x86_64-w64-mingw32-gcc-posix gcc-mingw-w64-x86-64-posix"
  "i686-w64-mingw32-windres binutils-mingw-w64-i686" "i686-w64-mingw32-strip binutils-mingw-w64-i686"
  "x86_64-w64-mingw32-windres binutils-mingw-w64-x86-64" "x86_64-w64-mingw32-strip binutils-mingw-w64-x86-64"
  "/usr/lib/wine/wine64 wine64" "/usr/lib/wine/wineserver64 wine64"
  "/usr/lib/wine/wine wine32:i386" "/usr/lib/wine/wineserver32 wine32:i386"
  "winegcc wine64-tools" "winebuild wine64-tools"
  "qemu-i386-static qemu-user-static"
  "Xvfb xvfb" "xvfb-run xvfb" "xauth xauth" "xwininfo x11-utils" "import imagemagick" "compare imagemagick"
  "/usr/src/googletest/CMakeLists.txt googletest" "/usr/include/openssl/evp.h libssl-dev"
  "pkcs11-tool opensc" "p11tool gnutls-bin" "softhsm2-util softhsm2" "/usr/lib/softhsm/libsofthsm2.so softhsm2"
  "openssl openssl" "certutil libnss3-tools" "pk12util libnss3-tools" "modutil libnss3-tools"
  "keytool openjdk-17-jdk-headless" "java openjdk-17-jdk-headless"
  "msiinfo msitools" "msiextract msitools" "wixl wixl" "osslsigncode osslsigncode"
  "/usr/bin/python3 python3"
)
absent=()
for entry in "${required[@]}"; do
  prog=${entry% *}; pkg=${entry##* }
  case "$prog" in
    /*) [ -e "$prog" ] ;;
    *) command -v "$prog" >/dev/null 2>&1 ;;
  esac || absent+=("$prog (package $pkg)")
done
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  absent+=("libFuzzer's runtime libclang_rt.fuzzer-x86_64.a (package libclang-rt-14-dev)")
for mod in cryptography:python3-cryptography olefile:python3-olefile pefile:python3-pefile; do
  /usr/bin/python3 -c "import ${mod%%:*}" >/dev/null 2>&1 || absent+=("Python module ${mod%%:*} (package ${mod#*:})")
done
if [ ${#absent[@]} -gt 0 ]; then
  echo "deps: missing after the installs:" >&2
  printf '  %s\n' "${absent[@]}" >&2
  exit 1
fi
