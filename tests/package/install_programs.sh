#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The programs install only when asked for: absent from the install rules of a
# default build, present (component "programs") with -DVELK_INSTALL_PROGRAMS=ON.
# install_programs.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rules() { cat "$1"/cmake_install.cmake; }
if grep -q 'CMAKE_INSTALL_COMPONENT STREQUAL "programs"' <(rules "$build"); then
    grep -q 'VELK_INSTALL_PROGRAMS:BOOL=ON' "$build/CMakeCache.txt" ||
        { echo "$build installs the programs although VELK_INSTALL_PROGRAMS is off" >&2; exit 1; }
fi
cmake -S "$src" -B "$work/on" -G Ninja -DVELK_INSTALL_PROGRAMS=ON -DVELK_BUILD_TESTS=OFF >/dev/null
grep -q 'CMAKE_INSTALL_COMPONENT STREQUAL "programs"' <(rules "$work/on") ||
    { echo "-DVELK_INSTALL_PROGRAMS=ON gives no install rule of component programs" >&2; exit 1; }
grep -q 'bin/demo-str-def' <(rules "$work/on") ||
    { echo "-DVELK_INSTALL_PROGRAMS=ON does not install demo-str-def into bin/" >&2; exit 1; }
echo "programs install only with -DVELK_INSTALL_PROGRAMS=ON"
