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
