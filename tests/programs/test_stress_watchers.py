# SPDX-License-Identifier: MIT
"""The two watcher programs under load, in private mount namespaces:
a burst of 20,000 files under demo-inode-watcher, and 8 processes opening
1,000 files each under demo-file-access-watcher."""
# ctest-labels: kernel slow threads

import itertools
import re
import signal
import time
import unittest

import velktest as vt

INODE_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (IN_[A-Z_ ]{13,16}) ((?:/[^/]+)?)/(.*)$")
FAN_LINE = re.compile(r"^ {0,9}(\d+) (FAN_OPEN_PERMISSION  |FAN_CLOSE_WRITE      ) (/.*)$")


def drain(ns, proc, timeout=180):
    """Returns once the inode watcher has printed every event queued so far:
    the kernel queues a watch's events in order, so when a marker file made
    now is shown, so is all before it. A marker made while the queue is still
    full is lost; the next one, a few seconds later, is not."""
    deadline = time.monotonic() + timeout
    for n in itertools.count():
        ns.sh(f"touch /tmp/drained-{n}")
        try:
            proc.expect(r" IN_CLOSE_WRITE   /tmp/drained-\d+$", timeout=max(0, min(10, deadline - time.monotonic())))
            return
        except AssertionError:
            if proc.popen.poll() is not None or time.monotonic() >= deadline:
                raise


class InodeWatcherBurstTest(unittest.TestCase):
    FILES = 20000

    def setUp(self):
        vt.require_root(self, "mount namespaces")

    def burst(self, paused):
        """Creates the files in one burst; with paused, the watcher is stopped
        (SIGSTOP) meanwhile, so the kernel's queue must overflow."""
        with vt.MountNS() as ns:
            watcher = ns.private_copy("demo-inode-watcher")  # the build may live in /tmp
            # The watcher's own /etc and /tmp, inside the namespace only: what
            # other programs do there must not reach its queue and its output.
            ns.private_folder("/etc")
            ns.tmpfs("/tmp")
            with ns.start(watcher) as proc:
                proc.expect(r"^watchFD /tmp = \d+$")
                proc.expect(r"^InodeWatcher::run start$")
                if paused:
                    proc.send(signal.SIGSTOP)
                started = time.monotonic()
                ns.sh(f"python3 -c 'for i in range({self.FILES}): open(f\"/tmp/f{{i}}\", \"w\").close()'",
                      timeout=120)
                took = time.monotonic() - started
                if paused:
                    proc.send(signal.SIGCONT)
                drain(ns, proc)
                # Still reading after the burst: a new file is reported.
                ns.sh("touch /tmp/after-the-burst")
                proc.expect(r" IN_CREATE        /tmp/after-the-burst$", timeout=30)
                self.assertIsNone(proc.popen.poll(), "the watcher ended:\n" + "\n".join(proc.lines[-20:]))
                lines = proc.lines
                proc.stop()

        events = [line for line in lines if not line.startswith(("watchFD", "InodeWatcher::run"))]
        kinds = {}
        overflow = 0
        for line in events:
            m = INODE_LINE.match(line)
            self.assertIsNotNone(m, f"a line out of form: {line!r}")
            kind, folder, name = m.group(1).rstrip(), m.group(2), m.group(3)
            if kind == "IN_Q_OVERFLOW":
                self.assertEqual((folder, name), ("", ""), line)
                overflow += 1
                continue
            if folder == "/tmp" and name.startswith("f"):
                kinds.setdefault(name, []).append(kind)
        whole = sum(1 for k in kinds.values() if k == ["IN_CREATE", "IN_OPEN", "IN_CLOSE_WRITE"])
        print(f"\n{self.FILES} files in {took:.2f} s{' (watcher paused)' if paused else ''}: {len(events)} event"
              f" lines, {whole} files with all three events, {overflow} IN_Q_OVERFLOW line(s)")
        if overflow == 0:
            self.assertEqual(whole, self.FILES, "events went missing without an IN_Q_OVERFLOW line")
        # What is shown is whole and in order per file: nothing garbled or repeated.
        order = ["IN_CREATE", "IN_OPEN", "IN_CLOSE_WRITE"]
        for name, seen in kinds.items():
            self.assertEqual(seen, [k for k in order if k in seen], f"{name}: {seen}")
        return overflow, whole

    def test_a_burst_of_20000_files_is_shown_whole_or_the_overflow_is_said(self):
        self.burst(paused=False)

    def test_an_overflowing_queue_is_reported_and_the_watcher_goes_on(self):
        overflow, whole = self.burst(paused=True)
        self.assertEqual(overflow, 1, "the kernel queue (16384 events) must overflow while the watcher is stopped")
        self.assertGreater(whole, 0)


class FileAccessWatcherLoadTest(unittest.TestCase):
    PROCESSES = 8
    OPENS = 1000

    def setUp(self):
        vt.require_root(self, "fanotify")

    def test_8_processes_opening_1000_files_each_are_all_answered_one_line_each(self):
        with vt.MountNS() as ns:
            mnt = ns.tmpfs()
            ns.sh(f"for p in $(seq 0 {self.PROCESSES - 1}); do mkdir {mnt}/p$p &&"
                  f" (cd {mnt}/p$p && seq 0 {self.OPENS - 1} | xargs touch); done; echo probe > {mnt}/probe; touch {mnt}/drained",
                  timeout=60)
            with ns.start("demo-file-access-watcher", mnt) as proc:
                probe = f"{mnt}/probe"
                self.assertTrue(vt.poll_until(lambda: ns.sh(f"cat {probe} >/dev/null") and
                                           any(l.endswith(" " + probe) for l in proc.lines), 10),
                                "the watcher never reported an open:\n" + proc.output)
                before = len(proc.lines)
                # One write(2) per report: eight openers share the pipe, and
                # print() writes its pieces one by one when unbuffered.
                opener = ("import os, sys\n"
                          "d = sys.argv[1]\n"
                          f"for i in range({self.OPENS}):\n"
                          "    open(f'{d}/{i}', 'rb').close()\n"
                          "os.write(1, ('done ' + d + '\\n').encode())\n")
                started = time.monotonic()
                # Every opener must finish: an open that is never answered hangs it.
                result = ns.sh(f"for p in $(seq 0 {self.PROCESSES - 1}); do python3 -c \"{opener}\" {mnt}/p$p & done;"
                               " wait", timeout=120)
                took = time.monotonic() - started
                self.assertEqual(result.stdout.count("done "), self.PROCESSES, result.stdout + result.stderr)
                expected = self.PROCESSES * self.OPENS
                # The lines come in the order the kernel queued the opens:
                # once an open made after them all is shown, so are they.
                ns.sh(f"cat {mnt}/drained")
                proc.expect(rf" FAN_OPEN_PERMISSION +{re.escape(mnt)}/drained$", timeout=120)
                lines = proc.lines[before:]
                proc.stop()

        counters = []
        opened = {}
        for line in lines:
            m = FAN_LINE.match(line)
            self.assertIsNotNone(m, f"a line out of form: {line!r}")
            counters.append(int(m.group(1)))
            if m.group(2).startswith("FAN_OPEN_PERMISSION"):
                opened[m.group(3)] = opened.get(m.group(3), 0) + 1
        wanted = {f"{mnt}/p{p}/{i}" for p in range(self.PROCESSES) for i in range(self.OPENS)}
        print(f"\n{expected} opens by {self.PROCESSES} processes answered in {took:.2f} s; {len(lines)} lines")
        self.assertEqual(set(opened) & wanted, wanted, "opens without a line")
        self.assertEqual({p: n for p, n in opened.items() if p in wanted and n != 1}, {}, "opens shown twice")
        self.assertEqual(counters, list(range(counters[0], counters[0] + len(counters))), "gaps in the numbering")


if __name__ == "__main__":
    unittest.main()
