#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds small consumer projects against an installed tree (find_package,
# pkg-config) and against the source tree (add_subdirectory):
# consumers.sh SOURCE_DIR BUILD_DIR CXX [PREFIX]
# Without PREFIX the build is installed into a private prefix first, as a user
# without root would; with PREFIX (say, an unpacked Debian package) that tree is used.
set -euo pipefail
src=$1 build=$2 cxx=$3 given=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
consumer=$src/tests/package/consumer
expect='consumer: Exception: velk++ works
consumer: located in include/velk++/File.h'
expect_span='consumer: Exception: velk++ works with span 6'

check() { # PROGRAM EXPECTED
    local out
    out=$("$1")
    [ "$out" = "$2" ] || { printf 'unexpected output of %s: %s\n' "$1" "$out" >&2; exit 1; }
}

if [ -n "$given" ]; then
    prefix=$given
else
    prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null
    # The library only: no programs unless asked for.
    [ ! -e "$prefix/bin" ] || { echo "cmake --install put programs into $prefix/bin" >&2; exit 1; }
fi
for file in include/velk++/CommonObject.h share/velk/cmake/velkConfig.cmake share/pkgconfig/velk.pc; do
    [ -f "$prefix/$file" ] || { echo "missing from the installed tree: $file" >&2; exit 1; }
done

# find_package through CMAKE_PREFIX_PATH, once as a cache entry and once from the environment.
cmake -S "$consumer" -B "$work/find" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
grep -qx "velk_DIR:PATH=$prefix/share/velk/cmake" "$work/find/CMakeCache.txt" ||
    { echo "find_package(velk) found another copy: $(grep velk_DIR "$work/find/CMakeCache.txt")" >&2; exit 1; }
cmake --build "$work/find" >/dev/null
check "$work/find/consumer" "$expect"
check "$work/find/consumer_span" "$expect_span"
CMAKE_PREFIX_PATH="$prefix" cmake -S "$consumer" -B "$work/env" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
grep -qx "velk_DIR:PATH=$prefix/share/velk/cmake" "$work/env/CMakeCache.txt"

cmake -S "$consumer" -B "$work/sub" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DVELK_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/sub" >/dev/null
check "$work/sub/consumer" "$expect"

# pkg-config through PKG_CONFIG_PATH: the include path and -pthread, no language standard.
if ! command -v pkg-config >/dev/null; then
    echo "consumers built and ran against $prefix through CMake; pkg-config is not installed" \
        "(apt-get install pkg-config): its consumer skipped"
    exit 77
fi
export PKG_CONFIG_PATH="$prefix/share/pkgconfig"
pkg-config --exists velk
cflags=$(pkg-config --cflags velk)
case " $cflags " in
*-std=*) echo "velk.pc sets a language standard: $cflags" >&2; exit 1 ;;
esac
includedir=$(pkg-config --variable=includedir velk)
[ "$(realpath "$includedir")" = "$(realpath "$prefix/include")" ] ||
    { echo "velk.pc points at $includedir, not at $prefix/include" >&2; exit 1; }
# shellcheck disable=SC2046
"$cxx" -std=c++17 $cflags "$consumer/consumer.cpp" -o "$work/pc" $(pkg-config --libs velk)
check "$work/pc" "$expect"
# A C++20 user keeps std::span.
# shellcheck disable=SC2046
"$cxx" -std=c++20 $cflags "$consumer/consumer_span.cpp" -o "$work/pc20" $(pkg-config --libs velk)
check "$work/pc20" "$expect_span"
echo "consumers built and ran against $prefix"
