#!/usr/bin/env bash
# Builds the plug-in for the two CPU families of Android devices, 64-bit ARM
# (aarch64-linux-gnu) and 32-bit ARM (arm-linux-gnueabihf), with Debian's
# cross compilers, and runs the unit and api suites under qemu-user.
#
# As on Android, yyjson is compiled into the plug-in from its source tree
# (LVEMBY_YYJSON_SOURCE_DIR); the tree comes from Debian 13's source package
# through tools/bootstrap.sh. GoogleTest is built for each target from the
# sources of Debian's googletest package. Everything goes to build/cross.
#
#   bash tools/cross.sh [TARGET...]     (default: both targets)
# LVEMBY_JOBS sets the build and test parallelism (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(aarch64-linux-gnu arm-linux-gnueabihf)
jobs=${LVEMBY_JOBS:-$(nproc 2>/dev/null || echo 2)}
out=$top/build/cross
yyjson_src=$out/yyjson

bash tools/bootstrap.sh cross --yyjson-source "$yyjson_src"

configure() { # configure SOURCE BUILD TARGET [cmake options...]
  local src=$1 dir=$2 target=$3
  shift 3
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$target.cmake" "$@" >/dev/null
}

# GoogleTest for the target, from Debian's sources, installed into a prefix
# of its own. Unoptimised: it compiles in a third of the time, and the
# suites spend little of theirs in it.
build_googletest() { # build_googletest TARGET PREFIX
  local target=$1 prefix=$2
  configure /usr/src/googletest "$out/$target/googletest" "$target" \
    -DCMAKE_BUILD_TYPE= -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -DCMAKE_INSTALL_PREFIX="$prefix"
  cmake --build "$out/$target/googletest" -j "$jobs" >/dev/null
  cmake --install "$out/$target/googletest" >/dev/null
}

# Prints how long the stage begun at $1 (seconds since the epoch) took.
took() { echo "   ($(($(date +%s) - $1)) s)"; }

# Android 15 and later may run with 16 KB memory pages, where a library with
# a LOAD segment aligned to less does not load. Fails unless every LOAD
# segment of the library $1 is aligned to at least 16 KB.
check_page_alignment() { # check_page_alignment LIBRARY
  local lib=$1 aligns
  aligns=$(readelf -lW "$lib" | awk '$1 == "LOAD" {print $NF}')
  if [ -z "$aligns" ]; then
    echo "cross: readelf shows no LOAD segment in $lib" >&2
    exit 1
  fi
  local a
  for a in $aligns; do
    if [ $((a)) -lt 16384 ]; then
      echo "cross: $lib has a LOAD segment aligned to $a, less than 16 KB (0x4000)" >&2
      exit 1
    fi
  done
  echo "   LOAD segments aligned to $(echo "$aligns" | sort -u | tr '\n' ' ')(at least 16 KB)"
}

cross_target() { # cross_target TARGET
  local target=$1 prefix=$out/$1/googletest-prefix build=$out/$1/plugin start
  echo "== $target: GoogleTest from /usr/src/googletest =="
  start=$(date +%s)
  build_googletest "$target" "$prefix"
  took "$start"
  local gtest_dir
  gtest_dir=$(dirname "$(find "$prefix" -name GTestConfig.cmake -print -quit)")

  # Release, as the NDK line of docs/android.md builds it; the test programs
  # themselves unoptimised, like GoogleTest above, since they compile in half
  # the time and spend little of theirs outside the plug-in.
  echo "== $target: plug-in with yyjson compiled in =="
  configure . "$build" "$target" -DCMAKE_BUILD_TYPE=Release -DLVEMBY_WERROR=ON \
    -DLVEMBY_YYJSON_SOURCE_DIR="$yyjson_src" -DLVEMBY_BUILD_TOOLS=OFF -DGTest_DIR="$gtest_dir" \
    -DLVEMBY_TEST_COMPILE_OPTIONS=-O0
  start=$(date +%s)
  cmake --build "$build" -j "$jobs" --target lvemby_unit_api_tests
  took "$start"

  case $target in
    aarch64-*) check_page_alignment "$build/src/libcorvane-lumiview-emby-client.so" ;;
  esac

  echo "== $target: unit and api suites under $(qemu_of "$target") =="
  start=$(date +%s)
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -L '^(unit|api)$'
  took "$start"
}

qemu_of() {
  case $1 in
    aarch64-*) echo qemu-aarch64 ;;
    arm-*) echo qemu-arm ;;
    *) echo "cross: unknown target $1" >&2; exit 2 ;;
  esac
}

for t in "${targets[@]}"; do
  [ -f "cmake/$t.cmake" ] || { echo "cross: no toolchain file cmake/$t.cmake" >&2; exit 2; }
  cross_target "$t"
done
