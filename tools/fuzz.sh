#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer), replays every committed seed corpus and every
# regression input, then runs each target for a bounded time and prints its
# executions. Fails on any crash, leak, sanitizer report or invariant
# violation. The targets are those that fuzz/CMakeLists.txt declares, as it
# lists them in build/fuzz/fuzz/targets.txt.
#
#   LVEMBY_FUZZ_SECONDS  time per target (default 30, or 15 on a machine with
#                        fewer cores than targets, where they take turns)
#   LVEMBY_FUZZ_JOBS     targets run at once (default: nproc)
#
# New inputs and crash files go to build/fuzz/scratch, never into fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${LVEMBY_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build/fuzz
scratch=$build/scratch
started=$(date +%s)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== fuzz: build (clang, address,undefined, fuzzer) =="
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DLVEMBY_BUILD_FUZZ=ON -DLVEMBY_BUILD_TESTS=OFF \
  -DLVEMBY_BUILD_TOOLS=OFF -DLVEMBY_WERROR=ON >/dev/null
mapfile -t targets <"$build/fuzz/targets.txt"
if ((${#targets[@]} == 0)); then
  echo "fuzz: $build/fuzz/targets.txt names no target" >&2
  exit 1
fi
if [ "$jobs" -ge "${#targets[@]}" ]; then
  seconds=${LVEMBY_FUZZ_SECONDS:-30}
else
  seconds=${LVEMBY_FUZZ_SECONDS:-15}
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}" >/dev/null || {
  cmake --build "$build" -j 1 --target "${targets[@]/#/fuzz_}"
  exit 1
}
rm -rf "$scratch"
mkdir -p "$scratch"

failed=0

# The first line that says why a run stopped.
reason() {
  grep -a -m1 -E 'invariant violated|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$1" ||
    echo "exit status without a report (see $1)"
}

echo "== fuzz: replay of the seed corpora and the regression inputs =="
for t in "${targets[@]}"; do
  bin=$build/fuzz/fuzz_$t
  log=$scratch/replay-$t.log
  if "$bin" -runs=0 -artifact_prefix="$scratch/replay-$t-" "fuzz/corpus/$t" >"$log" 2>&1; then
    echo "corpus  $t: $(find "fuzz/corpus/$t" -type f | wc -l) inputs pass"
  else
    echo "corpus  $t: FAILED: $(reason "$log")"
    failed=1
  fi
  [ -d "fuzz/regress/$t" ] || continue
  for input in "fuzz/regress/$t"/*; do
    [ -f "$input" ] || continue
    log=$scratch/regress-$t-$(basename "$input").log
    if "$bin" -artifact_prefix="$scratch/regress-$t-" "$input" >"$log" 2>&1; then
      echo "regress $t: $(basename "$input") passes"
    else
      echo "regress $t: $(basename "$input") FAILED: $(reason "$log")"
      failed=1
    fi
  done
done

echo "== fuzz: ${seconds} s per target, ${jobs} at a time =="
run_target() { # run_target NAME: bounded run; its status goes to a file
  local t=$1 dir=$scratch/$1 status=0
  mkdir -p "$dir/corpus" "$dir/crashes"
  timeout $((seconds + 120)) "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/crashes/" \
    "$dir/corpus" "fuzz/corpus/$t" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_target "$t" &
done
wait

printf '%-10s %12s %10s  %s\n' target executions exec/s result
for t in "${targets[@]}"; do
  dir=$scratch/$t
  runs=$(grep -a -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || true)
  rate=$(grep -a -o 'stat::average_exec_per_sec: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || true)
  if [ "$(cat "$dir/status")" = 0 ]; then
    result=ok
  else
    result="FAILED: $(reason "$dir/log"); input in $dir/crashes/"
    failed=1
  fi
  printf '%-10s %12s %10s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "$result"
done
echo "fuzz stage: $(($(date +%s) - started)) s"
exit "$failed"
