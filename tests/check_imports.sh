#!/usr/bin/env bash
# Fails unless the plug-in needs no more of its environment than documented:
# nothing from the C++ runtime (the per-thread texts are freed through a
# pthread key, not a thread-local destructor), and no yyjson library when
# yyjson is compiled in.
#   check_imports.sh LIB READELF NM YYJSON_COMPILED_IN(0|1)
set -euo pipefail
lib=$1
readelf=$2
nm=$3
yyjson_in=$4

status=0
needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $(echo "$needed" | tr '\n' ' ')"
if [ "$yyjson_in" = 1 ] && grep -q '^libyyjson' <<<"$needed"; then
  echo "yyjson is compiled in, yet the plug-in needs a yyjson library"
  status=1
fi

cxx=$("$nm" -D --undefined-only "$lib" | awk '{print $NF}' | grep -E '@+(GLIBCXX|CXXABI)_' |
      sed 's/@.*//' | sort -u || true)
echo "from the C++ runtime: $(echo "$cxx" | tr '\n' ' ')"
if [ -n "$cxx" ]; then
  echo "the plug-in should import nothing from the C++ runtime"
  status=1
fi
exit "$status"
