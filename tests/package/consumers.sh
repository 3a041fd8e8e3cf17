#!/usr/bin/env bash
# Builds small consumer projects against the installed tree (find_package,
# pkg-config) and against the source tree (add_subdirectory).
set -euo pipefail
src=$1 build=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

cmake -S "$src/tests/package/consumer" -B "$work/find" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/find" >/dev/null
"$work/find/consumer" | grep -qx 'consumer: Exception: velk++ works'

cmake -S "$src/tests/package/consumer" -B "$work/sub" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
      -DVELK_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/sub" >/dev/null
"$work/sub/consumer" | grep -qx 'consumer: Exception: velk++ works'

PKG_CONFIG_PATH="$work/prefix/share/pkgconfig" pkg-config --exists velk
"$cxx" $(PKG_CONFIG_PATH="$work/prefix/share/pkgconfig" pkg-config --cflags velk) \
      "$src/tests/package/consumer/consumer.cpp" -o "$work/pc" \
      $(PKG_CONFIG_PATH="$work/prefix/share/pkgconfig" pkg-config --libs velk)
"$work/pc" | grep -qx 'consumer: Exception: velk++ works'
echo "consumers built and ran"
