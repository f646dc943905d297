#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy, over every tracked C++
# file (the library, the example host, the tests, the benchmarks and the
# fuzz targets), and fails on any warning. The compiler flags come from the
# compile_commands.json of a clang build tree that this script configures in
# build/tidy with every part switched on (nothing is compiled).
#   bash tools/tidy.sh [FILE...]     (default: every tracked .cpp)
# CLANG_TIDY picks the binary (default: clang-tidy, as tools/bootstrap.sh
# lint installs it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/bootstrap.sh lint >/dev/null
ct=${CLANG_TIDY:-clang-tidy}

build=build/tidy
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DLVEMBY_BUILD_TESTS=ON -DLVEMBY_BUILD_TOOLS=ON \
  -DLVEMBY_BUILD_BENCH=ON -DLVEMBY_BUILD_FUZZ=ON >/dev/null

if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.cpp')
fi
# One clang-tidy takes about 250 MB, so every core gets one.
jobs=$(nproc 2>/dev/null || echo 2)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# One clang-tidy a file, in parallel; each exits non-zero on a warning
# (WarningsAsErrors), and xargs then exits 123.
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n1 -P "$jobs" "$ct" -p "$build" --quiet >"$log" 2>&1 || status=$?
if ((status != 0)); then
  grep -E '(warning|error):' "$log" | sed "s|^$PWD/||" | sort -u >&2 || cat "$log" >&2
  echo "tidy: clang-tidy found the above in ${#files[@]} files" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files clean"
