#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs each program once for a few
# iterations, so that they keep building and running; the figures of so short
# a run mean nothing. Build directory: build/bench-smoke (LVEMBY_BENCH_DIR
# overrides it).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${LVEMBY_BENCH_DIR:-build/bench-smoke}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLVEMBY_BUILD_BENCH=ON \
  -DLVEMBY_BUILD_TESTS=OFF -DLVEMBY_BUILD_TOOLS=OFF -DLVEMBY_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs"

status=0
for bench in "$dir"/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench") =="
  # A failing benchmark reports an error; that fails the smoke run too.
  # LVEMBY_BENCH_SMOKE: the benchmarks that ask for a time or a number of
  # runs of their own take the least as well.
  if ! out=$(LVEMBY_BENCH_SMOKE=1 "$bench" --benchmark_min_time=0.01 \
    --benchmark_counters_tabular=true 2>&1); then
    status=1
  fi
  echo "$out"
  if grep -q 'ERROR OCCURRED' <<<"$out"; then status=1; fi
done
exit $status
