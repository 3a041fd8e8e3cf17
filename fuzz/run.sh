#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every fuzz target of a libFuzzer build for a bounded time, each on a
# copy of its seed corpus, and fails when any target finds anything.
#
#   fuzz/run.sh <build-fuzz dir> <seconds per target>
#
# All targets together get at most 540 s of fuzzing (so the whole step stays
# under 10 minutes); a larger request is cut down to fit. A finding leaves
# its input under <build dir>/fuzz-findings/<target>/ and the log beside it.
set -uo pipefail

if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]] || [ "$2" -lt 1 ]; then
    echo "usage: $0 <build-fuzz dir> <seconds per target>" >&2
    exit 2
fi
build=$(cd "$1" && pwd) || exit 2
here=$(cd "$(dirname "$0")" && pwd)
seconds=$2

targets=()
for bin in "$build"/fuzz/fuzz-*; do
    [ -x "$bin" ] && [ -f "$bin" ] && targets+=("$bin")
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets in $build/fuzz (build the fuzz preset first)" >&2
    exit 2
fi
help=$("${targets[0]}" -help=1 2>&1)
if ! [[ $help == *"To run fuzzing"* ]]; then
    echo "$build was not built with libFuzzer (use the fuzz preset)" >&2
    exit 2
fi
budget=540
if [ $((seconds * ${#targets[@]})) -gt $budget ]; then
    seconds=$((budget / ${#targets[@]}))
    echo "cut to $seconds s per target to stay within $budget s"
fi

work=$(mktemp -d /tmp/velk-fuzz-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
findings="$build/fuzz-findings"
rm -rf "$findings"
failed=0
printf '%-20s %12s %10s  %s\n' target executions "exec/s" result
for bin in "${targets[@]}"; do
    name=${bin##*/fuzz-}
    corpus="$work/$name"
    mkdir -p "$corpus" "$findings/$name"
    cp -r "$here/corpus/$name/." "$corpus/" 2>/dev/null || true
    log="$findings/$name/log"
    # -timeout: one input that runs over 10 s is a hang; the outer timeout
    # catches a target that stops answering altogether.
    timeout -k 10 $((seconds + 120)) "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$name/" "$corpus" >"$log" 2>&1 </dev/null
    rc=$?
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -1)
    rate=$(awk '/stat::average_exec_per_sec/ {print $2}' "$log" | tail -1)
    if [ $rc -eq 0 ]; then
        result=ok
        rm -rf "${findings:?}/$name"
    else
        result="FAILED (status $rc): $(ls "$findings/$name" | grep -v '^log$' | head -1)"
        failed=1
    fi
    printf '%-20s %12s %10s  %s\n' "$name" "${runs:-?}" "${rate:-?}" "$result"
    if [ $rc -ne 0 ]; then
        grep -E "ERROR|SUMMARY|fuzz property failed|runtime error" "$log" | head -5 | sed 's/^/    /'
    fi
done
rmdir "$findings" 2>/dev/null || true
if [ $failed -ne 0 ]; then
    echo "fuzzing found faults; inputs and logs are in $findings" >&2
fi
exit $failed
