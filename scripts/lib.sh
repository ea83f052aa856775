# Shared helpers of the build, run and test scripts. Sourced, not run.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QTM_BUILD_DIR:-$ROOT/build}"
JOBS="${QTM_JOBS:-2}"
WINE64=/usr/lib/wine/wine64
WINESERVER64=/usr/lib/wine/wineserver64
export WINEPREFIX="${QTM_WINEPREFIX:-$BUILD/wine64-prefix}"
export WINEDEBUG=-all
export WINEARCH=win64
source "$ROOT/scripts/wine_run.sh"

# configure NAME [cmake args...]: one build tree under $BUILD/NAME, configured once.
configure() {
  local name=$1; shift
  if [ ! -f "$BUILD/$name/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$BUILD/$name.configure.log" 2>&1 ||
      { cat "$BUILD/$name.configure.log"; return 1; }
  fi
}

# build NAME [targets...]
build_tree() {
  local name=$1; shift
  local args=()
  for t in "$@"; do args+=(--target "$t"); done
  cmake --build "$BUILD/$name" -j "$JOBS" "${args[@]}" >"$BUILD/$name.build.log" 2>&1 ||
    { tail -60 "$BUILD/$name.build.log"; echo "build of $name failed (log: $BUILD/$name.build.log)"; return 1; }
}

build_all() {
  mkdir -p "$BUILD"
  echo "== building (native, native with sanitizers, ThreadSanitizer, Windows i686, Windows x86_64, Wine bridge)"
  configure native &&
  configure native-asan -DQTM_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug &&
  configure tsan -DQTM_SANITIZE=thread &&
  configure win32 -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" &&
  configure win64 -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-x86_64.cmake" || return 1
  # The i686 tree builds what ships and what the 32-bit suite runs; every other
  # test runs from the x86_64 tree (the 32-bit processes cost most under qemu).
  build_tree native quenvar11 softtoken-ctl p11_bench qtm_fault_shim && build_tree native-asan &&
    build_tree win32 QuenvarTokenManager QuenvarModuleHost quenvar11 softtoken-ctl p11smoke qtm_objects_win32_tests &&
    build_tree win64 &&
    build_tree tsan softtoken_tsan_tests && build_bridge || return 1
  make_dist win32 && make_dist win64
}

# What `make run` needs and nothing more: the native softtoken-ctl for the demo
# store, the program, the module host and the software token of the tree that
# runs (the shipped 32-bit one where this machine runs 32-bit processes, with
# MODULE the x64 one and the bridge). No sanitizer or test builds. build_run [win32|win64] [bridge]
build_run() {
  local tree=${1:-win64} bridge=${2:-}
  local toolchain=mingw-x86_64; [ "$tree" = win32 ] && toolchain=mingw-i686
  local targets=(QuenvarTokenManager quenvar11 softtoken-ctl)
  [ -f "$ROOT/host/CMakeLists.txt" ] && targets+=(QuenvarModuleHost)
  mkdir -p "$BUILD"
  echo "== building what running needs (native softtoken-ctl, Windows $tree${bridge:+, Wine bridge})"
  configure native && configure "$tree" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$toolchain.cmake" || return 1
  build_tree native softtoken-ctl && build_tree "$tree" "${targets[@]}" || return 1
  if [ -n "$bridge" ]; then build_bridge || return 1; fi
  make_dist "$tree"
}

# The Wine bridge (x86_64), whenever winegcc is there (Debian's wine64-tools).
build_bridge() {
  command -v winegcc >/dev/null 2>&1 || return 0
  bash "$ROOT/bridge/build.sh" "$BUILD/bridge" >"$BUILD/bridge.build.log" 2>&1 ||
    { tail -40 "$BUILD/bridge.build.log"; echo "build of the bridge failed (log: $BUILD/bridge.build.log)"; return 1; }
}

# The shipped layout: the program alone in dist/, the software token in its own
# folder so that it never shadows a vendor module installed on the machine.
make_dist() {
  local tree="$BUILD/$1" d="$BUILD/$1/dist"
  rm -rf "$d"; mkdir -p "$d/softtoken"
  [ -f "$tree/app/QuenvarTokenManager.exe" ] && cp "$tree/app/QuenvarTokenManager.exe" "$d/"
  # The module host beside the program, as the packages install it.
  [ -f "$tree/host/QuenvarModuleHost.exe" ] && cp "$tree/host/QuenvarModuleHost.exe" "$d/"
  cp "$tree/softtoken/Quenvar11.dll" "$tree/softtoken/softtoken-ctl.exe" "$d/softtoken/"
}

# Windows form of a Unix path (Wine maps / to drive Z:).
winpath() { local p; p=$(readlink -f "$1"); printf 'Z:%s' "${p//\//\\}"; }

wine_ready() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== creating the Wine prefix $WINEPREFIX (once; takes a few minutes)"
    mkdir -p "$WINEPREFIX"
    # Neither .NET nor the HTML engine is used: skipping their installers saves minutes.
    WINEDLLOVERRIDES="mscoree,mshtml=" "$WINE64" wineboot -i >/dev/null 2>&1 || true
    "$WINESERVER64" -w
  fi
  # A persistent server makes each Windows process start in a fraction of a second.
  "$WINESERVER64" -p >/dev/null 2>&1 || true
}

wine_stop() { "$WINESERVER64" -k >/dev/null 2>&1 || true; }

# True when this kernel runs 32-bit x86 processes itself (not through an emulator).
native_ia32() {
  [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] && grep -q enabled /proc/sys/fs/binfmt_misc/qemu-i386 && return 1
  /usr/lib/wine/wineserver32 --version >/dev/null 2>&1
}

# Lets 32-bit x86 processes run through qemu where the kernel lacks IA32 support.
enable_ia32_emulation() {
  /usr/lib/wine/wineserver32 --version >/dev/null 2>&1 && return 0
  [ "$(id -u)" -eq 0 ] || return 1
  [ -x /usr/bin/qemu-i386-static ] || return 1
  [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || return 1
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
      >/proc/sys/fs/binfmt_misc/register 2>/dev/null || return 1
  fi
  /usr/lib/wine/wineserver32 --version >/dev/null 2>&1
}
