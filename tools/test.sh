#!/usr/bin/env bash
# Sets up a fresh machine and runs the whole test suite: a plain build, its
# unit suites again under valgrind's memcheck, the concurrency tests under
# ThreadSanitizer, and every test under AddressSanitizer with
# UndefinedBehaviorSanitizer (its CTest summary is the last line).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/bootstrap.sh

jobs=$(nproc 2>/dev/null || echo 2)

build() { # build DIR [cmake options...] [-- targets...]
  local dir=$1 options=() targets=()
  shift
  while (($# > 0)) && [[ $1 != -- ]]; do
    options+=("$1")
    shift
  done
  (($# > 0)) && shift && targets=(--target "$@")
  cmake -S . -B "$dir" -G Ninja -DLVEMBY_WERROR=ON "${options[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

echo "== plain build (g++) =="
build build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/plain --output-on-failure -j "$jobs"

echo "== valgrind memcheck: the plain build's unit suites =="
bash tools/memcheck.sh build/plain

echo "== ThreadSanitizer (clang) =="
# Only what the "threads" label runs is built here.
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DLVEMBY_SANITIZE=thread -- lvemby_threads_tests
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (clang) =="
build build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DLVEMBY_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"
