#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles every public header on its own with a user's strict warnings:
# headers_strict.sh INCLUDE_DIR COMPILER FLAG...
set -euo pipefail
include=$1
export VELK_STRICT_CXX=$2
shift 2
export VELK_STRICT_FLAGS="$* -I$include"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VELK_STRICT_WORK=$work

# Prints nothing for a clean header; the header and the compiler's words otherwise.
compile_alone() {
    local unit
    unit="$VELK_STRICT_WORK/$(echo "$1" | tr '/+.' '___').cpp"
    printf '#include <%s>\n#include <%s>\n' "$1" "$1" >"$unit"
    # shellcheck disable=SC2086
    if ! out=$("$VELK_STRICT_CXX" $VELK_STRICT_FLAGS -fsyntax-only "$unit" 2>&1); then
        printf 'FAILED: %s\n%s\n' "$1" "$out"
    fi
}
export -f compile_alone

(cd "$include" && find velk++ -name '*.h' | sort) >"$work/headers"
xargs -P 2 -I{} bash -c 'compile_alone {}' <"$work/headers" >"$work/log"
if [ -s "$work/log" ]; then
    cat "$work/log"
    exit 1
fi
echo "$(wc -l <"$work/headers") headers compile alone with $VELK_STRICT_CXX $*"
