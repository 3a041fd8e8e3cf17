# SPDX-License-Identifier: MIT
"""demo-timer-watcher and demo-event-descriptor against the real clock and eventfd."""
# ctest-labels: slow threads

import os
import re
import signal
import time
import unittest

import velktest as vt

ELAPSED = r"^WorkerThread::elapsed called\. (\d+)$"
CLOCK = r"^sec = (\d+)  nsec = (\d+)$"
FIRST, LAST = 123456789, 123456798


def children(pid):
    """The processes whose parent is pid and that have not ended."""
    alive = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            alive.append(int(entry))
    return alive


class TimerWatcherTest(unittest.TestCase):
    def test_first_callback_at_once_then_one_a_second_on_the_monotonic_clock(self):
        started = time.monotonic()
        with vt.start("demo-timer-watcher") as proc:
            proc.expect(r"^TimeReceiver::run, start$", timeout=5)
            stamps = []
            for turn in range(3):
                self.assertEqual(proc.expect(ELAPSED, timeout=5).group(1), "1")
                clock = proc.expect(CLOCK, timeout=5)
                now = time.monotonic()
                stamp = int(clock.group(1)) + int(clock.group(2)) / 1e9
                # The program reads the same clock as this test does.
                self.assertLessEqual(stamp, now + 0.01)
                self.assertGreater(stamp, now - 1.0)
                stamps.append(stamp)
            self.assertLess(stamps[0] - started, 1.0, "the first callback is not immediate")
            for earlier, later in zip(stamps, stamps[1:]):
                self.assertAlmostEqual(later - earlier, 1.0, delta=0.2)
            self.assertEqual(proc.stop(), -signal.SIGTERM)
            self.assertEqual(proc.lines[0], "TimeReceiver::run, start")


class EventDescriptorTest(unittest.TestCase):
    def test_parent_reads_add_up_to_the_child_writes(self):
        with vt.start("demo-event-descriptor") as proc:
            for value in range(FIRST, LAST + 1):
                proc.expect(fr"^Child process write  {value}$", timeout=5)
            total = sum(range(FIRST, LAST + 1))
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                reads = [int(m.group(1)) for m in map(re.compile(r"^Parent proccess read (\d+)$").match, proc.lines) if m]
                if sum(reads) >= total:
                    break
                time.sleep(0.05)
            self.assertEqual(sum(reads), total, "\n".join(proc.lines))
            # Each read is a run of consecutive writes (one, or more when the parent was late).
            values = iter(range(FIRST, LAST + 1))
            for read in reads:
                run = next(values)
                while run < read:
                    run += next(values)
                self.assertEqual(run, read)
            for line in proc.lines:
                self.assertRegex(line, r"^(Child process write  |Parent proccess read )\d+$")
            deadline = time.monotonic() + 5
            while children(proc.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(children(proc.pid), [], "the child did not end after its tenth write")
            self.assertIsNone(proc.popen.poll(), "the parent keeps reading until stopped")
            self.assertEqual(proc.stop(), -signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
