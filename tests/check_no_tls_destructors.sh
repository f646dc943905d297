#!/usr/bin/env bash
# Fails when the plug-in registers thread-local destructors with the C++
# runtime: glibc aborts the process when that registration, made on a
# thread's first call, runs out of memory. The per-thread slots live in
# storage that the library allocates and checks itself.
set -euo pipefail
lib=$1
if nm -D --undefined-only "$lib" | grep -E '__cxa_thread_atexit'; then
  echo "the plug-in registers thread-local destructors"
  exit 1
fi
echo "no thread-local destructors"
