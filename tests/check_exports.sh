#!/usr/bin/env bash
# Fails unless the plug-in's dynamic symbol table defines exactly the names
# of the version script: none missing, none extra (no C++ runtime, yyjson or
# internal symbol).
#   check_exports.sh LIB MAP [NM]   (NM: the target's nm, default nm)
set -euo pipefail
lib=$1
map=$2
nm=${3:-nm}
want=$(sed -n '/global:/,/local:/p' "$map" | grep -oE '^[[:space:]]*[a-z_]+;' | tr -d ' ;' | sort -u)
have=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' |
       grep -vxE '_init|_fini|_edata|_end|__bss_start' | sort -u)
extra=$(comm -13 <(echo "$want") <(echo "$have"))
missing=$(comm -23 <(echo "$want") <(echo "$have"))
status=0
if [ -n "$extra" ]; then echo "exported but not in the export list:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "in the export list but not exported:"; echo "$missing"; status=1; fi
count=$(echo "$want" | grep -c .)
echo "$count names exported, as listed in $(basename "$map")"
exit $status
