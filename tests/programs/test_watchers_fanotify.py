# SPDX-License-Identifier: MIT
"""demo-file-access-watcher on a fresh tmpfs in a private mount namespace."""
# ctest-labels: kernel threads

import os
import re
import signal
import time
import unittest

import velktest as vt

LINE = re.compile(r"^ {0,9}(\d+) (FAN_OPEN_PERMISSION  |FAN_CLOSE_WRITE      ) (/.*)$")
LOCATION = r"Exception: include/velk\+\+/FileAccessWatcher\.h \(\d+\) FileAccessWatcher: "


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, all threads


class FileAccessWatcherTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self, "fanotify")

    def wait_for_exec(self, pid, comm):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == comm:
                    return
            time.sleep(0.01)
        self.fail(f"process {pid} never became {comm}")

    def wait_until_marked(self, ns, proc, probe):
        """Opens probe until the watcher reports it: then the mark is in place."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ns.sh(f"cat '{probe}' > /dev/null")
            time.sleep(0.1)
            if any(line.endswith(" " + probe) for line in proc.lines):
                return
        self.fail("the watcher never reported an open:\n" + proc.output)

    def test_opens_are_allowed_and_numbered_and_an_idle_watcher_sleeps(self):
        with vt.MountNS() as ns:
            mnt = ns.tmpfs()
            ns.sh(f"echo hello > {mnt}/a && echo second > {mnt}/b")
            with ns.start("demo-file-access-watcher", mnt) as proc:
                self.wait_for_exec(proc.pid, "demo-file-acces")  # measured below: the watcher, not a wrapper
                self.wait_until_marked(ns, proc, f"{mnt}/a")

                shown = ns.sh(f"cat {mnt}/b")
                self.assertEqual(shown.stdout, "second\n")  # the open was allowed
                proc.expect(fr"^ +\d+ FAN_OPEN_PERMISSION   {re.escape(mnt)}/b$", timeout=5)

                ns.sh(f"echo written > {mnt}/c")
                proc.expect(fr"^ +\d+ FAN_OPEN_PERMISSION   {re.escape(mnt)}/c$", timeout=5)
                proc.expect(fr"^ +\d+ FAN_CLOSE_WRITE       {re.escape(mnt)}/c$", timeout=5)
                self.assertEqual(ns.sh(f"cat {mnt}/c").stdout, "written\n")
                proc.expect(fr"^ +\d+ FAN_OPEN_PERMISSION   {re.escape(mnt)}/c$", timeout=5)

                # Standard input is /dev/null: the idle watcher must not spin on it.
                time.sleep(0.3)
                before = cpu_ticks(proc.pid)
                time.sleep(2)
                used = cpu_ticks(proc.pid) - before
                self.assertLessEqual(used, 2, f"{used} ticks of CPU in 2 idle seconds")

                self.assertIsNone(proc.popen.poll())
                self.assertEqual(proc.stop(), -signal.SIGTERM)
                numbers = []
                for line in proc.lines:
                    found = LINE.match(line)
                    self.assertTrue(found, f"unexpected line {line!r}")
                    self.assertEqual(len(line.split(" FAN_")[0]), 10)  # the counter in 10 columns
                    self.assertTrue(found.group(3).startswith(mnt + "/"), line)
                    numbers.append(int(found.group(1)))
                self.assertEqual(numbers, list(range(len(numbers))))
                self.assertEqual(proc.stderr_lines, [])

    def test_hostile_names_are_printed_escaped(self):
        cases = [  # a name made on the watched tmpfs, and how its line shows it
            ("new\nline", "new\\nline"),
            ("esc\x1b[31mred", "esc\\x1b[31mred"),
            ("x\n         7 FAN_OPEN_PERMISSION   passwd", "x\\n         7 FAN_OPEN_PERMISSION   passwd"),
            ("back\\slash\ttab\rcr\x7f", "back\\\\slash\\ttab\\rcr\\x7f"),
            ("caf\u00e9", "caf\u00e9"),
        ]
        with vt.MountNS() as ns:
            mnt = ns.tmpfs()
            inside = os.path.join("/proc", str(ns.holder.pid), "root", mnt.lstrip("/"))  # the namespace's view
            for name, _ in cases:
                open(os.path.join(inside, name), "w").close()
            ns.sh(f"touch {mnt}/probe")
            with ns.start("demo-file-access-watcher", mnt) as proc:
                self.wait_until_marked(ns, proc, f"{mnt}/probe")
                for name, shown in cases:
                    open(os.path.join(inside, name)).close()
                    proc.expect("^ +\\d+ FAN_OPEN_PERMISSION   " + re.escape(f"{mnt}/{shown}") + "$", timeout=5)
                proc.stop()
                for line in proc.lines:
                    self.assertTrue(LINE.match(line), f"a forged or unescaped line {line!r}")
                    self.assertNotIn("\x1b", line)

    def test_a_missing_mount_point(self):
        result = vt.run("demo-file-access-watcher", "/nonexistent/velk")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, f"^{LOCATION}Failed to fanotify_mark: No such file or directory\n$")

    def test_without_privileges(self):
        result = vt.run("demo-file-access-watcher", user=65534)
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, f"^{LOCATION}Failed to fanotify_init\\. This program should be run as a "
                                        "root user\\. Operation not permitted\n$")


if __name__ == "__main__":
    unittest.main()
