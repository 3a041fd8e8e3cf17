# SPDX-License-Identifier: MIT
"""demo-inode-watcher against real file activity in /etc and /tmp."""
# ctest-labels: threads

import os
import re
import signal
import subprocess
import time
import unittest

import velktest as vt

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"


class InodeWatcherTest(unittest.TestCase):
    def start_watching(self, *args):
        proc = vt.start("demo-inode-watcher", *args)
        proc.expect(r"^watchFD /etc = 1$", timeout=5)
        proc.expect(r"^watchFD /tmp = 2$", timeout=5)
        proc.expect(r"^InodeWatcher::run start$", timeout=5)
        return proc

    def test_a_file_made_written_and_removed_in_tmp(self):
        name = f"velk-inode-{os.getpid()}-{time.monotonic_ns()}"
        path = os.path.join("/tmp", name)
        with self.start_watching() as proc:
            time.sleep(0.2)  # the thread is in its first read
            with open(path, "w") as f:
                f.write("velk\n")
            os.remove(path)
            kinds = ["IN_CREATE       ", "IN_OPEN         ", "IN_CLOSE_WRITE  ", "IN_DELETE       "]
            for kind in kinds:
                # Seen while the program still runs: each line reaches the pipe as it happens.
                found = proc.expect(f"^({STAMP}) {kind} {re.escape(path)}$", timeout=5)
                stamp = time.mktime(time.strptime(found.group(1), "%Y/%m/%d %H:%M:%S"))
                self.assertLess(abs(stamp - time.time()), 3, "the stamp is not the local time")
            self.assertIsNone(proc.popen.poll())
            self.assertEqual(proc.stop(), -signal.SIGTERM)
            for line in proc.lines[3:]:
                self.assertRegex(line, f"^{STAMP} IN_[A-Z_ ]{{13}} /(etc|tmp)/")

    def test_a_reader_in_etc_and_arguments_ignored(self):
        with self.start_watching("ignored", "arguments") as proc:
            time.sleep(0.2)
            shown = subprocess.run(["cat", "/etc/passwd"], stdout=subprocess.DEVNULL, timeout=10)
            self.assertEqual(shown.returncode, 0)
            proc.expect(f"^{STAMP} IN_OPEN          /etc/passwd$", timeout=5)
            proc.expect(f"^{STAMP} IN_CLOSE_NOWRITE /etc/passwd$", timeout=5)
            self.assertEqual(proc.stop(signal.SIGINT), -signal.SIGINT)

    def test_hostile_names_are_printed_escaped(self):
        cases = [
            ("new\nline", r"new\nline"),
            ("esc\x1b[31mred", r"esc\x1b[31mred"),
            ("back\\slash", r"back\\slash"),
            ("x\nInodeWatcher::run end", r"x\nInodeWatcher::run end"),
            ("caf\u00e9", "caf\u00e9"),
        ]
        tag = f"velk-hostile-{os.getpid()}-"
        with self.start_watching() as proc:
            time.sleep(0.2)
            for raw, shown in cases:
                path = os.path.join("/tmp", tag + raw)
                open(path, "w").close()
                os.remove(path)
                proc.expect(f"^{STAMP} IN_DELETE        {re.escape('/tmp/' + tag + shown)}$", timeout=5)
            self.assertEqual(proc.stop(), -signal.SIGTERM)
            self.assertNotIn("InodeWatcher::run end", proc.lines)
            for line in proc.lines:
                self.assertNotIn("\x1b", line)

    def test_a_small_thread_stack_is_enough(self):
        # The read buffer lives on the heap: 72 KiB of stack would not hold it.
        with vt.start_cmd(["bash", "-c", f"ulimit -s 72 && exec {vt.program('demo-inode-watcher')}"]) as proc:
            proc.expect(r"^InodeWatcher::run start$", timeout=5)
            time.sleep(0.2)
            path = f"/tmp/velk-stack-{os.getpid()}"
            open(path, "w").close()
            os.remove(path)
            proc.expect(f"^{STAMP} IN_DELETE        {re.escape(path)}$", timeout=5)
            self.assertEqual(proc.stop(), -signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
