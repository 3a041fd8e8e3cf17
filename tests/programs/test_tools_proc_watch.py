# SPDX-License-Identifier: MIT
"""demo-proc-watch against the kernel's process events, side by side with
forkstat: the processes this test starts are picked out by pid among the
machine's own; filters, the command line, one process's end, an overrun,
signals and arguments."""
# ctest-labels: kernel

import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import velktest as vt


def unavailable():
    """Why the kernel's process events cannot be had here, or None."""
    if not vt.is_root():
        return "needs CAP_NET_ADMIN (root)"
    try:
        if os.readlink("/proc/self/ns/net") != os.readlink("/proc/1/ns/net"):
            return "not in the initial network namespace (process events are given only there)"
    except OSError:
        pass
    return None


def listening(pid):
    """True once process pid has a connector socket joined to the process events group."""
    with open("/proc/net/netlink") as table:
        for row in table.read().splitlines()[1:]:
            fields = row.split()
            if len(fields) >= 4 and fields[1] == "11" and fields[2] == str(pid) and int(fields[3], 16) & 1:
                return True
    return False


def records(proc):
    """Our JSON lines, parsed."""
    return [json.loads(line) for line in proc.lines]


def of(proc, pid):
    """Our records about pid, in order."""
    return [r for r in records(proc) if r.get("pid") == pid]


def run_true(count):
    """Starts and reaps count `true` processes; their pids."""
    pids = []
    for _ in range(count):
        child = subprocess.Popen(["true"], stdin=subprocess.DEVNULL)
        pids.append(child.pid)
        child.wait(30)
    return pids


FORKSTAT_EXEC = re.compile(r"^\d\d:\d\d:\d\d exec\s+(\d+)\s")


class ProcWatchTest(unittest.TestCase):
    def setUp(self):
        why = unavailable()
        if why:
            self.skipTest(why)

    def start(self, *args):
        # A buffer of 8 MiB unless the test sets one: the machine's own bursts must not overrun it.
        if "--rcvbuf" not in args:
            args += ("--rcvbuf", 8 << 20)
        proc = vt.start("demo-proc-watch", *args)
        vt.wait_until(lambda: listening(proc.pid), "demo-proc-watch listening")
        return proc

    def test_a_shells_fork_exec_and_exit(self):
        with self.start() as proc:
            child = subprocess.Popen(["sh", "-c", "exit 7"], stdin=subprocess.DEVNULL)
            self.assertEqual(child.wait(30), 7)
            vt.wait_until(lambda: any(r["event"] == "exit" for r in of(proc, child.pid)), "the exit line")
            mine = of(proc, child.pid)
            self.assertEqual([r["event"] for r in mine], ["fork", "exec", "exit"], mine)
            fork, exec_, exit_ = mine
            self.assertEqual(list(fork), ["time", "event", "pid", "tgid", "ppid", "ptgid"])
            self.assertRegex(fork["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual(fork["tgid"], child.pid)
            self.assertEqual(fork["ptgid"], os.getpid())
            self.assertIn("comm", exec_)  # "" when the shell was gone by then
            self.assertEqual(exit_["status"], 7 << 8)
            self.assertEqual(exit_["signal"], signal.SIGCHLD)
            self.assertEqual(proc.stop(), 0)

    def test_cmdline_of_a_process_still_running(self):
        # Read from /proc as the event is handed over: a process caught inside
        # its exec may show no words yet, so a few are started until one shows them.
        with self.start("--events", "exec", "--cmdline") as proc:
            shown = []
            for attempt in range(5):
                child = subprocess.Popen(["sh", "-c", "read line", "velk \x1b name"], stdin=subprocess.PIPE)
                try:
                    line = vt.wait_until(lambda: of(proc, child.pid), "the exec line")[0]
                finally:
                    child.communicate(b"\n", timeout=30)
                self.assertEqual(line["event"], "exec")
                self.assertEqual(line["comm"], "sh")
                self.assertIn(line["cmdline"], ["", "sh -c read line velk \x1b name"])
                if line["cmdline"]:
                    shown.append(line)
                    break
            self.assertTrue(shown, "no exec line with its command line in 5 attempts")
            self.assertTrue(shown[0]["exe"].endswith("sh"), shown[0])
            raw = [l for l in proc.lines if '"pid":%d,' % shown[0]["pid"] in l][0]
            self.assertIn("\\u001b", raw)  # the escape character is never written as it is
            self.assertEqual(proc.stop(signal.SIGINT), 0)
            self.assertEqual({r["event"] for r in records(proc)}, {"exec"})

    def test_exec_lines_match_forkstat(self):
        if shutil.which("forkstat") is None:
            self.skipTest("forkstat is not installed (apt-get install forkstat)")
        with self.start("--events", "exec") as ours, vt.start_cmd(["forkstat", "-l", "-e", "exec"]) as theirs:
            vt.wait_until(lambda: listening(theirs.pid), "forkstat listening")
            pids = run_true(50)

            def seen_by_forkstat():
                found = set()
                for line in theirs.lines:
                    match = FORKSTAT_EXEC.match(line)
                    if match:
                        found.add(int(match.group(1)))
                return found

            vt.wait_until(lambda: set(pids) <= seen_by_forkstat(), "forkstat's exec lines")
            vt.wait_until(lambda: set(pids) <= {r["pid"] for r in records(ours)}, "our exec lines")
            for pid in pids:
                self.assertEqual(of(ours, pid)[0]["event"], "exec")
            self.assertEqual({r["event"] for r in records(ours)}, {"exec"})
            self.assertEqual(ours.stop(), 0)

    def test_events_filter(self):
        with self.start("--events", "fork,exit") as proc:
            pids = run_true(3)
            vt.wait_until(lambda: all(len(of(proc, pid)) == 2 for pid in pids), "fork and exit of each")
            for pid in pids:
                self.assertEqual([r["event"] for r in of(proc, pid)], ["fork", "exit"])
            self.assertEqual(proc.stop(), 0)

    def test_lost_line_after_an_overrun_and_events_after_it(self):
        with self.start("--rcvbuf", "4096") as proc:
            proc.send(signal.SIGSTOP)
            try:
                run_true(300)
            finally:
                proc.send(signal.SIGCONT)
            vt.wait_until(lambda: any(r["event"] == "lost" for r in records(proc)), "the lost line")
            # The small buffer may overrun again on a busy machine: markers until one gets through.
            markers = []

            def marker_seen():
                markers.extend(run_true(1))
                return any(of(proc, m) for m in markers)

            vt.wait_until(marker_seen, "events after the overrun", step=0.1)
            lost = [r for r in records(proc) if r["event"] == "lost"][0]
            self.assertEqual(list(lost), ["time", "event"])
            self.assertEqual(proc.stop(), 0)

    def test_pid_prints_the_end_of_one_process(self):
        # A grandchild: the shell in between is gone, so it is not our child.
        holder = subprocess.Popen(["sh", "-c", "exec 3<&0; sh -c 'read line <&3; exit 5' & echo $!"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            pid = int(holder.stdout.readline())
            holder.wait(30)
            with vt.start("demo-proc-watch", "--pid", pid) as proc:
                holder.stdin.write(b"\n")
                holder.stdin.flush()
                proc.popen.wait(30)  # it ends by itself
                self.assertEqual(proc.stop(), 0)
                lines = records(proc)
        finally:
            holder.stdin.close()
            holder.stdout.close()
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(list(lines[0]), ["time", "event", "pid", "status"])
        self.assertEqual((lines[0]["event"], lines[0]["pid"], lines[0]["status"]), ("exit", pid, 5 << 8))

    def test_refusals(self):
        cases = [
            (["--events", "exec,nothing"], 2, "no such event kind: nothing"),
            (["--events", ""], 2, "no such event kind"),
            (["--rcvbuf", "0"], 2, "not a buffer size"),
            (["--rcvbuf", "12x"], 2, "not a buffer size"),
            (["--pid", "-1"], 2, "not a process id"),
            (["--pid"], 2, "incomplete argument: --pid"),
            (["--verbose"], 2, "unknown or incomplete argument: --verbose"),
            (["--pid", "4194304"], 1, "cannot watch process 4194304: No such process"),
        ]
        for args, status, says in cases:
            with self.subTest(args=args):
                result = vt.run("demo-proc-watch", *args)
                self.assertEqual(result.returncode, status, result)
                self.assertIn(says, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_help(self):
        result = vt.run("demo-proc-watch", "--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("--events LIST", result.stdout)

    def test_other_network_namespace_is_refused_in_words(self):
        result = vt.sh(f"unshare -n {vt.program('demo-proc-watch')}", check=False)
        self.assertEqual(result.returncode, 1, result)
        self.assertIn("only in the initial network namespace", result.stderr)


if __name__ == "__main__":
    unittest.main()
