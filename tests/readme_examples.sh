#!/usr/bin/env bash
# Compiles every ```c block of a Markdown file (README.md, docs/hosts.md)
# on its own, as C99 with every warning an error, so an example that lacks
# an include or a declaration fails here before a reader copies it. Each
# block must be a complete translation unit: its includes, then
# declarations and functions.
# Usage: readme_examples.sh FILE.md INCLUDE_DIR [CC]
set -euo pipefail
readme=$1
include_dir=$2
cc=${3:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One file a block: example1.c, example2.c, ... named by their first line.
awk -v dir="$work" '
  /^```c[[:space:]]*$/ { n++; file = sprintf("%s/example%d.c", dir, n); printf "" > file;
                         printf "%d %d\n", n, NR + 1 > (dir "/lines"); next }
  /^```/ { if (file) close(file); file = ""; next }
  file { print > file }
' "$readme"

if [[ ! -s $work/lines ]]; then
  echo "readme_examples: no \`\`\`c block in $readme" >&2
  exit 1
fi
failed=0
while read -r n line; do
  if ! "$cc" -std=c99 -Wall -Werror -I"$include_dir" -c "$work/example$n.c" \
      -o "$work/example$n.o" 2>"$work/err$n"; then
    echo "readme_examples: the C example at $readme:$line does not compile:" >&2
    cat "$work/err$n" >&2
    failed=1
  fi
done <"$work/lines"
exit $failed
