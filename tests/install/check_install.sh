#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds a host against it
# twice: through the CMake package and through pkg-config.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cmake/consumer"

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
cc -o "$work/pc-consumer" "$src/consumer/main.c" $(pkg-config --cflags --libs corvane-lumiview-emby-client)
LD_LIBRARY_PATH="$work/prefix/lib" "$work/pc-consumer"
