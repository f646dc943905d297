#!/usr/bin/env bash
# Fails when the plug-in registers thread-local destructors with the C++
# runtime (glibc aborts the process when that registration, made on a
# thread's first call, runs out of memory), or when it can be unmapped by
# dlclose while the destructor of its own per-thread slots is still due.
set -euo pipefail
lib=$1
nm=${2:-nm}
readelf=${3:-readelf}
if "$nm" -D --undefined-only "$lib" | grep -E '__cxa_thread_atexit'; then
  echo "the plug-in registers thread-local destructors"
  exit 1
fi
if ! "$readelf" -d "$lib" | grep -q 'NODELETE'; then
  echo "the plug-in is not marked NODELETE"
  exit 1
fi
echo "no thread-local destructors; marked NODELETE"
