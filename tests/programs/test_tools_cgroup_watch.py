# SPDX-License-Identifier: MIT
"""demo-cgroup-watch against the kernel, in a uniquely named child group of the
cgroup v2 mount made by the test (removed at the end): the group's changes
driven through its own files, --run as a supervisor of a process tree,
pressure stalls, signals and arguments."""
# ctest-labels: kernel slow

import json
import os
import re
import signal
import subprocess
import time
import unittest

import velktest as vt

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def v2_mount():
    """The cgroup2 mount point, read here from mountinfo (not through the tool)."""
    with open("/proc/self/mountinfo") as table:
        for line in table:
            fields = line.split()
            if "-" in fields[6:]:
                dash = fields.index("-", 6)
                if fields[dash + 1] == "cgroup2":
                    return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
    return None


def records(proc):
    """The tool's lines as JSON objects, each checked for its time."""
    out = []
    for line in proc.lines:
        record = json.loads(line)
        assert TIME.match(record["time"]), line
        out.append(record)
    return out


def events(proc):
    """(event, value) of every line; value is None where a line has none."""
    return [(r["event"], r.get("value")) for r in records(proc)]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def empty(group):
    """Kills what is in group and waits until it is empty."""
    if not os.path.isdir(group):
        return
    if "populated 1" in read(f"{group}/cgroup.events"):
        write(f"{group}/cgroup.freeze", "0")
        write(f"{group}/cgroup.kill", "1")
        vt.wait_until(lambda: "populated 0" in read(f"{group}/cgroup.events"), what=f"{group} emptied")


class CgroupWatchTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self, "creating cgroups")
        self.mount = v2_mount()
        if self.mount is None:
            self.skipTest("no cgroup v2 mount in /proc/self/mountinfo")
        self.name = f"velk-prog-{os.getpid()}-{self.id().rsplit('.', 1)[-1]}"
        self.group = f"{self.mount}/{self.name}"
        os.mkdir(self.group)
        self.addCleanup(self.remove_tree, self.group)
        self.children = []
        self.addCleanup(self.reap)

    def remove_tree(self, group):
        for entry in os.scandir(group):
            if entry.is_dir(follow_symlinks=False):
                self.remove_tree(entry.path)
        empty(group)
        os.rmdir(group)

    def reap(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait(10)

    def spawn(self, argv, group=None):
        """A process of the test moved into group (it starts nothing itself)."""
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL)
        self.children.append(child)
        write(f"{group or self.group}/cgroup.procs", str(child.pid))
        return child

    def test_changes_until_the_removal(self):
        with vt.start("demo-cgroup-watch", self.group) as tool:
            tool.expect(r'"event":"populated","value":false')
            tool.expect(r'"event":"frozen","value":false')
            sleeper = self.spawn(["sleep", "30"])
            tool.expect(r'"event":"populated","value":true')
            write(f"{self.group}/cgroup.freeze", "1")
            tool.expect(r'"event":"frozen","value":true')
            write(f"{self.group}/cgroup.freeze", "0")
            tool.expect(r'"event":"frozen","value":false')
            sleeper.kill()
            tool.expect(r'"event":"populated","value":false')
            os.rmdir(self.group)
            os.mkdir(self.group)  # the name again: another group, not the one watched
            tool.expect(r'^\{"time":"[^"]+","event":"removed"\}$')
            self.assertEqual(tool.popen.wait(10), 0)
            self.assertEqual(events(tool), [("populated", False), ("frozen", False), ("populated", True),
                                            ("frozen", True), ("frozen", False), ("populated", False),
                                            ("removed", None)])
            self.assertEqual(tool.stderr_lines, [])

    def test_group_by_name_and_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                # A name without a leading '/' is taken under the v2 mount.
                with vt.start("demo-cgroup-watch", self.name) as tool:
                    tool.expect(r'"event":"frozen"')
                    self.assertEqual(tool.stop(sig), 0)
                    self.assertEqual(tool.stderr_lines, [])

    def test_run_supervises_the_whole_tree(self):
        # The shell exits at once; its background child goes on, writes, and
        # only its end empties the group.
        script = "echo out; echo err >&2; (sleep 0.5; echo late) & exit 3"
        result = vt.run("demo-cgroup-watch", self.group, "--run", "--", "sh", "-c", script, timeout=30)
        self.assertEqual(result.returncode, 3, result)
        lines = [json.loads(line) for line in result.lines]
        kinds = [line["event"] for line in lines]
        started = lines[kinds.index("started")]
        self.assertEqual(os.path.dirname(started["group"]), self.group)
        self.assertFalse(os.path.exists(started["group"]), "the child group was left behind")
        self.assertIsInstance(started["pid"], int)
        self.assertEqual([(line["event"], line.get("text")) for line in lines if line["event"] in ("stdout", "stderr")],
                         [("stdout", "out"), ("stderr", "err"), ("stdout", "late")])
        self.assertEqual(kinds[:2], ["populated", "frozen"])
        # The group's events and the pipes are separate sources: only the
        # order within each is fixed.
        self.assertEqual([line["value"] for line in lines if line["event"] == "populated"], [False, True, False])
        # "late" comes half a second after the shell's exit: the tool waited for the whole tree.
        self.assertEqual(lines[-1], {"time": lines[-1]["time"], "event": "exit", "code": 3})

    def test_run_reports_a_signal(self):
        result = vt.run("demo-cgroup-watch", self.group, "--run", "--", "sh", "-c", "kill -9 $$", timeout=30)
        self.assertEqual(result.returncode, 128 + 9, result)
        self.assertEqual(json.loads(result.lines[-1])["signal"], 9)

    def test_run_ends_on_sigterm_killing_the_tree(self):
        with vt.start("demo-cgroup-watch", self.group, "--run", "--", "sh", "-c", "sleep 60 & sleep 60") as tool:
            started = json.loads(tool.expect(r'"event":"started"').string)
            group = started["group"]
            vt.wait_until(lambda: len(read(f"{group}/cgroup.procs").split()) == 3, what="the tree started")
            pids = [int(pid) for pid in read(f"{group}/cgroup.procs").split()]
            self.assertEqual(tool.stop(signal.SIGTERM), 0)
            self.assertFalse(os.path.exists(group), "the child group was left behind")
            for pid in pids:
                self.assertFalse(os.path.exists(f"/proc/{pid}") and "zombie" not in read(f"/proc/{pid}/status"),
                                 f"{pid} still runs")
            self.assertNotIn("exit", [r["event"] for r in records(tool)])

    def test_run_of_a_missing_command(self):
        result = vt.run("demo-cgroup-watch", self.group, "--run", "--", "/nonexistent/velk", timeout=30)
        self.assertEqual(result.returncode, 1, result)
        self.assertIn("Failed to execvp: No such file or directory (/nonexistent/velk)", result.stderr)
        self.assertEqual([e.name for e in os.scandir(self.group) if e.is_dir()], [], "a child group was left")

    def test_pressure_stall_lines(self):
        with vt.start("demo-cgroup-watch", "--pressure", "cpu:some:100:2000", self.group) as tool:
            tool.expect(r'"event":"frozen"')
            for _ in range(2 * (os.cpu_count() or 1)):
                self.spawn(["sh", "-c", "while :; do :; done"])
            found = tool.expect(r'"event":"stall"', timeout=60)
            stall = json.loads(found.string)
            self.assertEqual((stall["resource"], stall["kind"]), ("cpu", "some"))
            self.assertGreater(stall["total"], 0)
            self.assertIsInstance(stall["avg10"], float)
            empty(self.group)
            self.assertEqual(tool.stop(signal.SIGTERM), 0)
            self.assertEqual(tool.stderr_lines, [])

    def test_bad_command_lines(self):
        g = self.group
        cases = [
            ([], 2, "no GROUP"),
            (["--pressure"], 2, "--pressure needs a SPEC"),
            (["--pressure", "disk", g], 2, "bad --pressure disk"),
            (["--pressure", "cpu:some:100", g], 2, "bad --pressure"),
            (["--pressure", "cpu:half:100:2000", g], 2, "bad --pressure"),
            (["--pressure", "cpu:some:0:2000", g], 2, "bad --pressure"),
            (["--pressure", "cpu:some:+1:2000", g], 2, "bad --pressure"),
            (["--pressure", "io:full:100:99999999999", g], 2, "bad --pressure"),
            (["--pressure", "cpu:some:3000:2000", g], 1, "must be over 0 and at most the window"),
            ([g, "--run"], 2, "--run needs -- COMMAND"),
            ([g, "--run", "--"], 2, "--run needs -- COMMAND"),
            ([g, "--", "true"], 2, "-- comes after --run"),
            ([g, g], 2, "one GROUP only"),
            (["--bogus", g], 2, "unknown option --bogus"),
            (["/tmp"], 1, "Not a cgroup v2 group: /tmp"),
            ([g + "/none"], 1, "Failed to open the group"),
            (["bad\x01name"], 1, "bad\\x01name"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                result = vt.run("demo-cgroup-watch", *args, timeout=30)
                self.assertEqual(result.returncode, status, result)
                self.assertIn(text, result.stderr)
                if status == 2:
                    self.assertIn("Usage:", result.stderr)
        self.assertEqual([e.name for e in os.scandir(self.group) if e.is_dir()], [])


if __name__ == "__main__":
    unittest.main()
