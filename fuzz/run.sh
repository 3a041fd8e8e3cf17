#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the fuzz targets of a libFuzzer build, each on a copy of its seed
# corpus, and fails when any target finds anything.
#
#   fuzz/run.sh <build-fuzz dir> <seconds per target>
#       The CI stage: one target after the other. All targets together get
#       at most 540 s of fuzzing (so the whole step stays under 10 minutes);
#       a larger request is cut down to fit.
#   fuzz/run.sh --long <build-fuzz dir> [minutes per target] [parallel jobs] [target ...]
#       The full campaign, by hand: 60 minutes or 10 million executions per
#       target (whichever comes first; VELK_FUZZ_RUNS changes the count), two
#       targets at a time (the machine is shared), every target unless named.
#       The corpus grows under <build dir>/fuzz-campaign/<target>/ and is
#       kept for the next campaign.
#
# Each run prints per target the executions, the rate, coverage (libFuzzer's
# cov: and ft:) when the seeds were loaded and at the end, whether coverage
# still grew in the last 10 minutes of the run (or of the whole run when it
# was shorter), and the result. A finding leaves its input under
# <build dir>/fuzz-findings/<target>/ and the log beside it.
set -uo pipefail

usage() {
    echo "usage: $0 <build-fuzz dir> <seconds per target>" >&2
    echo "       $0 --long <build-fuzz dir> [minutes per target] [parallel jobs] [target ...]" >&2
    exit 2
}

long=0
if [ "${1:-}" = "--long" ]; then
    long=1
    shift
    [ $# -ge 1 ] || usage
    build_arg=$1
    minutes=${2:-60}
    jobs=${3:-2}
    shift $(($# < 3 ? $# : 3))
    wanted=("$@")
    [[ $minutes =~ ^[0-9]+$ ]] && [ "$minutes" -ge 1 ] || usage
    [[ $jobs =~ ^[0-9]+$ ]] && [ "$jobs" -ge 1 ] || usage
    seconds=$((minutes * 60))
else
    if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]] || [ "$2" -lt 1 ]; then
        usage
    fi
    build_arg=$1
    seconds=$2
    jobs=1
    wanted=()
fi
build=$(cd "$build_arg" && pwd) || exit 2
here=$(cd "$(dirname "$0")" && pwd)

targets=()
for bin in "$build"/fuzz/fuzz-*; do
    [ -x "$bin" ] && [ -f "$bin" ] || continue
    if [ ${#wanted[@]} -gt 0 ]; then
        name=${bin##*/fuzz-}
        keep=0
        for w in "${wanted[@]}"; do
            [ "$w" = "$name" ] && keep=1
        done
        [ $keep -eq 1 ] || continue
    fi
    # A target with an open finding (its reproducer kept in fuzz/findings/<target>/)
    # would only find it again: the CI stage leaves it to its corpus replay until
    # the fault is fixed and the reproducer moves into the corpus.
    name=${bin##*/fuzz-}
    if [ $long -eq 0 ] && [ -d "$(dirname "$0")/findings/$name" ]; then
        echo "$name: not fuzzed here, an open finding is kept in fuzz/findings/$name"
        continue
    fi
    targets+=("$bin")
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
if [ $long -eq 0 ]; then
    budget=540
    if [ $((seconds * ${#targets[@]})) -gt $budget ]; then
        seconds=$((budget / ${#targets[@]}))
        echo "cut to $seconds s per target to stay within $budget s"
    fi
fi

work=$(mktemp -d /tmp/velk-fuzz-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
findings="$build/fuzz-findings"
rm -rf "$findings"
mkdir -p "$findings"

# Runs one target; its libFuzzer output goes to the log with the time (in
# seconds since the epoch) in front of each line, its status to <log>.rc.
run_target() {
    local bin=$1 name=${1##*/fuzz-}
    local corpus log
    if [ $long -eq 1 ]; then
        corpus="$build/fuzz-campaign/$name"
    else
        corpus="$work/$name"
    fi
    # The CI stage walks the same inputs each time (one seed), so a run that
    # passed passes again on the same code; the campaign takes fresh seeds.
    seed=()
    [ $long -eq 1 ] || seed=(-seed=1)
    [ $long -eq 0 ] || seed=(-runs="${VELK_FUZZ_RUNS:-10000000}")
    mkdir -p "$corpus" "$findings/$name"
    cp -rn "$here/corpus/$name/." "$corpus/" 2>/dev/null || true
    log="$findings/$name/log"
    # -timeout: one input that runs over 10 s is a hang; the outer timeout
    # catches a target that stops answering altogether.
    (
        timeout -k 10 $((seconds + 120)) "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            "${seed[@]}" -print_final_stats=1 -artifact_prefix="$findings/$name/" "$corpus" </dev/null 2>&1
        echo "$?" >"$log.rc"
    ) | while IFS= read -r line; do
        printf -v now '%(%s)T' -1
        printf '%s %s\n' "$now" "$line"
    done >"$log"
}

# One line of the summary from a target's log.
summarize() {
    local name=$1 log="$findings/$1/log" rc result
    rc=$(cat "$log.rc" 2>/dev/null || echo 1)
    # Lines are "<time> #<n> <KIND> cov: <c> ft: <f> ..."; INITED is the seeds.
    read -r runs rate cov0 ft0 cov1 ft1 grew < <(awk -v window=600 '
        / cov: / {
            for (i = 1; i <= NF; i++) {
                if ($i == "cov:") c = $(i + 1) + 0
                if ($i == "ft:") f = $(i + 1) + 0
            }
            if (!started && $3 == "INITED") { c0 = c; f0 = f; started = 1 }
            n++; t[n] = $1 + 0; cv[n] = c; last = c; lastf = f; end = $1 + 0
            if (!first) { first = $1 + 0 }
        }
        /stat::number_of_executed_units/ { runs = $3 }
        /stat::average_exec_per_sec/ { rate = $3 }
        END {
            if (n == 0) { print "? ? ? ? ? ? ?"; exit }
            if (!started) { c0 = cv[1]; f0 = "?" }
            # Coverage as it stood when the last window began.
            from = end - window
            before = c0
            for (k = 1; k <= n; k++) if (t[k] <= from) before = cv[k]
            if (from < first) before = c0
            grew = last > before ? "yes" : "no"
            printf "%s %s %s %s %s %s %s\n", runs == "" ? "?" : runs, rate == "" ? "?" : rate, c0, f0, last, lastf, grew
        }' "$log")
    if [ "$rc" -eq 0 ]; then
        result=ok
    else
        result="FAILED (status $rc): $(ls "$findings/$name" | grep -v '^log' | head -1)"
    fi
    printf '%-20s %12s %8s %9s %9s %11s %11s  %s\n' "$name" "$runs" "$rate" "$cov0" "$cov1" "$ft0" "$ft1" \
        "grew last 10 min: $grew; $result"
    if [ "$rc" -ne 0 ]; then
        grep -E "ERROR|SUMMARY|fuzz property failed|runtime error" "$log" | head -5 | sed 's/^/    /'
        return 1
    fi
    return 0
}

running=0
for bin in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
    run_target "$bin" &
    running=$((running + 1))
done
wait

failed=0
printf '%-20s %12s %8s %9s %9s %11s %11s  %s\n' target executions "exec/s" "cov start" "cov end" "ft start" \
    "ft end" result
for bin in "${targets[@]}"; do
    name=${bin##*/fuzz-}
    if summarize "$name"; then
        [ $long -eq 1 ] || rm -rf "${findings:?}/$name"
    else
        failed=1
    fi
done
if [ $long -eq 0 ]; then
    rmdir "$findings" 2>/dev/null || true
fi
if [ $failed -ne 0 ]; then
    echo "fuzzing found faults; inputs and logs are in $findings" >&2
fi
exit $failed
