#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every one-shot program, every unit test binary and every fuzz corpus
# replay of a build under valgrind memcheck and fails on any report: an
# error, or memory definitely or indirectly lost.
#
#   tests/memcheck.sh <build dir>
#
# Programs that touch the network run in a private network namespace of
# their own (root needed, as in CI), with a veth pair a0/b0 (a0 index 2,
# 10.1.0.1/24) and, for the stream client, an echo peer on port 8080. Two
# jobs run at a time. Logs go to <build dir>/memcheck/.
set -uo pipefail

if [ $# -ne 1 ] || [ ! -d "$1/bin" ]; then
    echo "usage: $0 <build dir>   (a build with its programs and unit tests in bin/)" >&2
    exit 2
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/bin
out=$build/memcheck
rm -rf "$out"
mkdir -p "$out/jobs" "$out/work"
jobs_parallel=${VELK_MEMCHECK_JOBS:-2}

# Two reports that are valgrind's own, not the code's: glibc's AVX2 wmemcmp
# compares 32 bytes at a time inside blocks it knows to be large enough
# (valgrind has no replacement for it), and valgrind checks the file-system
# type of mount(2) even when it is NULL, which MS_PRIVATE allows.
cat >"$out/valgrind.supp" <<'SUPP'
{
   glibc-wmemcmp-avx2-reads-whole-vectors
   Memcheck:Addr32
   fun:__wmemcmp_avx2_movbe
}
{
   mount-without-a-type
   Memcheck:Param
   mount(type)
   fun:mount
}
SUPP

# Each job is a small bash script; VG is the valgrind command line, with one
# log per process (forked children included). valgrind runs one thread at a
# time, and its default hand-over lets a thread that never blocks (a test's
# kill(2) flood) keep the CPU for ever; --fair-sched hands it round in turn.
vg_line() {
    echo "valgrind --fair-sched=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect" \
         "--show-leak-kinds=definite,indirect --num-callers=30 --suppressions=$out/valgrind.supp" \
         "--log-file=$out/$1.%p.vg"
}

job() { # job NAME NETNS(0|1) COMMAND...
    local name=$1 netns=$2
    shift 2
    local work="$out/work/$name"
    mkdir -p "$work"
    {
        echo "set -euo pipefail"
        echo "export LC_ALL=C.UTF-8 VELK_BIN='$bin' VELK_SOURCE_DIR='$src'"
        echo "VG='$(vg_line "$name")'"
        echo "cd '$work'"
        if [ "$netns" = 1 ]; then
            echo "ip link set lo up"
            echo "ip link add b0 type veth peer name a0"
            echo "ip addr add 10.1.0.1/24 dev a0 && ip link set a0 up && ip link set b0 up"
        fi
        echo "$*"
    } >"$out/jobs/$name.sh"
    echo "$name $netns" >>"$out/list"
}

# The one-shot programs, each with arguments that take it down its main path.
mkdir -p "$out/work/html-file-encoder"
printf 'line <one> & "two"\n\tTabbed line\nlast line without newline' >"$out/work/html-file-encoder/in.txt"
job link-layer-request 1 '$VG "$VELK_BIN/demo-link-layer-request"'
job link-layer-new-request 1 '$VG "$VELK_BIN/demo-link-layer-new-request" down 3 && $VG "$VELK_BIN/demo-link-layer-new-request" up 3'
job routing-table-request 1 '$VG "$VELK_BIN/demo-routing-table-request"'
job routing-table-new-request 1 '$VG "$VELK_BIN/demo-routing-table-new-request" 10.7.7.7 10.1.0.2'
job routing-table-del-request 1 'ip route add 10.7.7.7/32 via 10.1.0.2 && $VG "$VELK_BIN/demo-routing-table-del-request" 10.7.7.7 10.1.0.2'
job interface-addr-request 1 '$VG "$VELK_BIN/demo-interface-addr-request"'
job interface-addr-change-request 1 '$VG "$VELK_BIN/demo-interface-addr-change-request" 10.1.0.5'
job traffic-control-request 1 'tc qdisc add dev a0 root handle 5: htb && tc qdisc add dev a0 ingress && $VG "$VELK_BIN/demo-traffic-control-request"'
job neighbour-discovery-request 1 'ip neigh add 10.1.0.2 lladdr 02:00:00:00:00:02 dev a0 && $VG "$VELK_BIN/demo-neighbour-discovery-request"'
job client 1 'python3 -c "
import socket, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"127.0.0.1\", 8080)); s.listen()
open(\"listening\", \"w\").close()
c, _ = s.accept()
while True:
    d = c.recv(4096)
    if not d: break
    c.sendall(d)
" & peer=$!
for _ in $(seq 600); do [ -e listening ] || ! kill -0 $peer 2>/dev/null && break; sleep 0.1; done
[ -e listening ] || { echo "the echo peer did not start listening" >&2; exit 1; }
$VG "$VELK_BIN/demo-client"; kill $peer 2>/dev/null || true'
job network-interface-list 1 '$VG "$VELK_BIN/demo-network-interface-list"'
job if-address-list 1 '$VG "$VELK_BIN/demo-if-address-list"'
job interface-name-index 1 '$VG "$VELK_BIN/demo-interface-name-index"'
job address-info-list 1 '$VG "$VELK_BIN/demo-address-info-list"'
job qp-decoder 0 '$VG "$VELK_BIN/demo-qp-decoder"'
job qp-encoder 0 '$VG "$VELK_BIN/demo-qp-encoder"'
job html-file-encoder 0 '$VG "$VELK_BIN/demo-html-file-encoder" in.txt out/made/here/in.html && test -s out/made/here/in.html'
job regular-pattern 0 '$VG "$VELK_BIN/demo-regular-pattern"'
job word-expression 0 'cd "$VELK_SOURCE_DIR/include/velk++" && $VG "$VELK_BIN/demo-word-expression" "[A-z]*.h"'
job proc-cmdline 0 '$VG "$VELK_BIN/demo-proc-cmdline"'
job file-tree-walker 0 '$VG "$VELK_BIN/demo-file-tree-walker" "$VELK_SOURCE_DIR/include"'
job file-system-table 0 '$VG "$VELK_BIN/demo-file-system-table" && $VG "$VELK_BIN/demo-file-system-table" /boot'
job vfs-statistics 0 '$VG "$VELK_BIN/demo-vfs-statistics" / && $VG "$VELK_BIN/demo-vfs-statistics" /nonexistent'
job file-system-statistics 0 '$VG "$VELK_BIN/demo-file-system-statistics" /tmp && $VG "$VELK_BIN/demo-file-system-statistics" /nonexistent'
job string-buffer 0 '$VG "$VELK_BIN/demo-string-buffer"'
job integer64 0 '$VG "$VELK_BIN/demo-integer64"'
job smart-array 0 '$VG "$VELK_BIN/demo-smart-array"'
job str-def 0 '$VG "$VELK_BIN/demo-str-def"'
job string-tokenizer 0 '$VG "$VELK_BIN/demo-string-tokenizer"'

# Tests left out under valgrind, by binary, and why (ASan runs them all):
# - valgrind 3.19 knows neither clone3 nor the pidfd exit-record ioctl, and
#   runs children too slowly for the child tests' waits; under it
#   /proc/self/exe is valgrind itself;
# - the descriptor-limit test leaves valgrind no descriptor of its own;
# - taskstats counts CPU time that valgrind's own work inflates;
# - glibc's wordexp writes past a buffer on "$@", which the
#   nested-arguments test expands: the write stays in the process that
#   WordExpression forks for it, but valgrind reports it there (its log, and
#   an exit status the parent takes for a malformed answer).
declare -A VALGRIND_SKIP=(
    [unit-childprocess]="ChildProcess.AChildReapedElsewhereEndsWithAnUnknownStatusOnce:ChildProcess.DestroyedFromEachOfItsCallbacks:ChildProcess.EnvironmentFolderAndInput:ChildProcess.LongLinesComeInPartsOfTheMaximum:ChildProcess.StandardDescriptorsAreRightWhenTheParentHasClosedThem:ChildProcess.StartsInACgroupByPathOrDescriptor:ChildProcess.TerminateReachesTheWholeGroupThenKillsWhatIgnoresIt:ChildProcess.TheExitComesWhileAGrandchildKeepsTheOutputOpen:ChildProcess.WithoutPidfdsEveryChildKeepsItsReport"
    [unit-processwatcher]="ProcessWatcher.*"
    [unit-processevents]="ProcessEventsKernel.EnrichmentReadsTheCommandLineOfALivingProcess"
    [unit-tcpserver]="TcpServer.IdleClientsCannotHoldAPauseForLackOfDescriptors"
    [unit-genl]="TaskStats.*"
    [unit-parsers]="ParsersWordExpression.ArgumentsInsideAnExpansionAreRefused"
)

# Every unit test binary, run whole but for the tests above, from the folder ctest runs it in.
for test in "$bin"/unit-*; do
    [ -x "$test" ] || continue
    name=${test##*/}
    filter=""
    [ -n "${VALGRIND_SKIP[$name]:-}" ] && filter="--gtest_filter=-${VALGRIND_SKIP[$name]}"
    job "$name" 0 "cd '$build/tests' && \$VG '$test' --gtest_brief=1 $filter"
done

# Every fuzz target of the build, replaying its corpus as its test does.
for test in "$build"/fuzz/fuzz-*; do
    [ -x "$test" ] && [ -f "$test" ] || continue
    name=${test##*/}
    job "$name" 0 "\$VG '$test' -runs=0 '$src/fuzz/corpus/${name#fuzz-}'"
done

# Runs one job; its status and the valgrind verdict go to <name>.result.
cat >"$out/run-one.sh" <<'RUN'
name=$1 netns=$2 out=$3
start=$(date +%s)
if [ "$netns" = 1 ]; then
    timeout -k 10 900 unshare -n bash "$out/jobs/$name.sh" >"$out/$name.out" 2>&1 </dev/null
else
    timeout -k 10 900 bash "$out/jobs/$name.sh" >"$out/$name.out" 2>&1 </dev/null
fi
rc=$?
# A report anywhere (children included) fails the job, whatever the status.
reports=$(grep -lE "ERROR SUMMARY: [1-9]|definitely lost: [1-9]|indirectly lost: [1-9]" "$out/$name".*.vg 2>/dev/null | wc -l)
echo "$name $rc $reports $(( $(date +%s) - start ))" >"$out/$name.result"
RUN

missing=()
for p in link-layer-request link-layer-new-request routing-table-request routing-table-new-request \
    routing-table-del-request interface-addr-request interface-addr-change-request traffic-control-request \
    neighbour-discovery-request client network-interface-list if-address-list interface-name-index \
    address-info-list qp-decoder qp-encoder html-file-encoder regular-pattern word-expression proc-cmdline \
    file-tree-walker file-system-table vfs-statistics file-system-statistics string-buffer integer64 \
    smart-array str-def string-tokenizer; do
    [ -x "$bin/demo-$p" ] || missing+=("demo-$p")
done

# Unit test binaries first: they take longest.
while read -r name netns; do
    bash "$out/run-one.sh" "$name" "$netns" "$out" &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs_parallel" ]; do wait -n; done
done < <(awk '/^unit-/ {print 0, $0; next} {print 1, $0}' "$out/list" | sort -n -s | cut -d' ' -f2-)
wait

failed=0
printf '%-36s %7s %8s %6s\n' job status reports secs
while read -r name netns; do
    read -r _ rc reports secs <"$out/$name.result"
    verdict=ok
    if [ "$rc" != 0 ] || [ "$reports" != 0 ]; then
        verdict=FAILED
        failed=1
    fi
    printf '%-36s %7s %8s %6s  %s\n' "$name" "$rc" "$reports" "$secs" "$verdict"
    if [ $verdict = FAILED ]; then
        tail -5 "$out/$name.out" | sed 's/^/    out: /'
        for log in "$out/$name".*.vg; do
            grep -qE "ERROR SUMMARY: [1-9]|definitely lost: [1-9]|indirectly lost: [1-9]" "$log" 2>/dev/null &&
                grep -E "^==[0-9]+== (Invalid|Conditional|Use of|Mismatched|Syscall|Source|[0-9,]+ bytes in|   (at|by) )" "$log" |
                head -12 | sed 's/^/    vg: /'
        done
    fi
done <"$out/list"
if [ ${#missing[@]} -gt 0 ]; then
    echo "not built: ${missing[*]}" >&2
    failed=1
fi
[ $failed = 0 ] && echo "memcheck: clean" || echo "memcheck: reports found; logs in $out" >&2
exit $failed
