#!/usr/bin/env bash
# Runs the unit suites of a built tree under valgrind's memcheck, so that a
# read of uninitialised memory fails the run like an invalid access does:
# yyjson reading past a text whose padding was left unzeroed shows in no
# output, only here. tools/test.sh runs it on its plain build.
#
#   bash tools/memcheck.sh [BUILD_DIR]    (default: build/plain)
#
# unit_oom is left out: its allocation hooks look into every block's unused
# bytes on purpose, and AddressSanitizer already runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build/plain}
jobs=$(nproc 2>/dev/null || echo 2)
command -v valgrind >/dev/null || {
  echo "memcheck: valgrind is not installed (bash tools/bootstrap.sh)" >&2
  exit 1
}

suites=()
for t in "$dir"/tests/unit_*; do
  [[ -f $t && -x $t && $(basename "$t") != unit_oom ]] && suites+=("$t")
done
if ((${#suites[@]} == 0)); then
  echo "memcheck: no unit suite under $dir/tests (build it first)" >&2
  exit 1
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Each suite alone, several at a time; a valgrind error exits with 99.
printf '%s\n' "${suites[@]}" | xargs -P "$jobs" -I{} sh -c \
  'valgrind -q --error-exitcode=99 "$1" --gtest_brief=1 >"$2/$(basename "$1").log" 2>&1 ||
   echo "$?" >"$2/$(basename "$1").failed"' sh {} "$logs"

failed=0
for t in "${suites[@]}"; do
  name=$(basename "$t")
  if [[ -e $logs/$name.failed ]]; then
    echo "memcheck: $name FAILED (exit status $(cat "$logs/$name.failed"))"
    sed 's/^/    /' "$logs/$name.log"
    failed=1
  else
    echo "memcheck: $name passed"
  fi
done
exit "$failed"
