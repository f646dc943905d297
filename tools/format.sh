#!/usr/bin/env bash
# Checks every tracked C and C++ file (src include tests examples bench fuzz)
# against .clang-format and names the files whose layout differs; exit 1
# when there is any. With --fix it rewrites those files instead.
# CLANG_FORMAT picks the binary (default: clang-format, version 14 as
# tools/bootstrap.sh lint installs it on Debian 12; another major version
# may lay out a few lines differently).
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case ${1:-} in
  "") ;;
  --fix) fix=1 ;;
  *) echo "usage: bash tools/format.sh [--fix]" >&2; exit 2 ;;
esac

bash tools/bootstrap.sh lint >/dev/null
cf=${CLANG_FORMAT:-clang-format}

mapfile -t files < <(git ls-files -- src include tests examples bench fuzz |
                     grep -E '\.(c|cc|cpp|h|hpp)$')
unformatted=()
for f in "${files[@]}"; do
  if ! "$cf" --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then unformatted+=("$f"); fi
done

if ((${#unformatted[@]} == 0)); then
  echo "format: ${#files[@]} files match .clang-format"
  exit 0
fi
if ((fix)); then
  "$cf" --style=file -i "${unformatted[@]}"
  printf 'format: rewrote %s\n' "${unformatted[@]}"
  exit 0
fi
printf 'format: %s differs from .clang-format\n' "${unformatted[@]}" >&2
echo "format: ${#unformatted[@]} of ${#files[@]} files to fix: bash tools/format.sh --fix" >&2
exit 1
