#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source file names its licence on its first line (after a shebang where
# there is one). spdx.sh [--fix] [ROOT]: without --fix it lists the files that
# lack the line and fails; with --fix it inserts the line into them.
set -euo pipefail
fix=""
if [ "${1:-}" = --fix ]; then
    fix=yes
    shift
fi
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
id="SPDX-License-Identifier: MIT"

# Tracked and new files; without git (an unpacked tarball), every file outside the build folders.
list_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -co --exclude-standard
    else
        find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||'
    fi
}

# The comment leader of a source file, or nothing for data, corpus and documents.
leader() {
    case $1 in
    fuzz/corpus/* | */corpus/* | tests/fixtures/* | bench/data/*) return ;;
    *.h | *.cpp) echo "//" ;;
    *.py | *.sh | */CMakeLists.txt | CMakeLists.txt | *.cmake | *.in) echo "#" ;;
    *) if [ "$(head -c 2 "$1")" = "#!" ]; then echo "#"; fi ;;
    esac
}

missing=0
while read -r file; do
    [ -f "$file" ] || continue
    lead=$(leader "$file")
    [ -n "$lead" ] || continue
    line="$lead $id"
    if [ "$(head -c 2 "$file")" = "#!" ]; then at=2; else at=1; fi
    [ "$(sed -n "${at}p" "$file")" = "$line" ] && continue
    if [ -n "$fix" ]; then
        # Insert after the shebang (line 1) or before everything; keep the mode.
        if [ $at -eq 2 ]; then
            sed -i "1a $line" "$file"
        else
            sed -i "1i $line" "$file"
        fi
        echo "added: $file"
    else
        echo "no '$line' on line $at: $file"
        missing=$((missing + 1))
    fi
done < <(list_files | LC_ALL=C sort)

if [ $missing -gt 0 ]; then
    echo "$missing source files lack the licence line; run tests/package/spdx.sh --fix" >&2
    exit 1
fi
[ -n "$fix" ] || echo "every source file starts with its licence line"
