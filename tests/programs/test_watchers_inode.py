# SPDX-License-Identifier: MIT
"""demo-inode-watcher against real file activity in /etc and /tmp."""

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


if __name__ == "__main__":
    unittest.main()
