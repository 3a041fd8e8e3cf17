# SPDX-License-Identifier: MIT
"""The watcher and signal programs tried as a hostile user would: a warning
while standard output is blocked, a storm of interrupts, the parent of
demo-event-descriptor ended alone, and paths longer than the kernel hands
out through /proc."""
# ctest-labels: kernel slow

import os
import re
import resource
import select
import signal
import subprocess
import sys
import time
import unittest

import velktest as vt

OVERFLOW = "fanotify: the event queue overflowed: events were lost"
FAN_OPEN = re.compile(r"^ {0,9}(\d+) FAN_OPEN_PERMISSION   (.*)$")


def read_until(fd, into, done, timeout):
    """Reads fd into the bytearray until done(into), end of file or the
    time-out; gives "done", "end" or "timeout"."""
    deadline = time.monotonic() + timeout
    while not done(into):
        left = deadline - time.monotonic()
        if left <= 0:
            return "timeout"
        ready, _, _ = select.select([fd], [], [], min(left, 0.2))
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                return "done" if done(into) else "end"
            into.extend(chunk)
    return "done"


def marked(pid):
    """True once the process holds a fanotify descriptor with a mount mark."""
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                if "fanotify mnt_id:" in info.read():
                    return True
        except OSError:
            pass  # closed meanwhile
    return False


class BlockedOutputTest(unittest.TestCase):
    # Past the 16,384 events the kernel queues, in processes small enough for
    # any descriptor limit of 5,000 or more.
    HOLDERS = 4
    FILES = 4400
    HOLDER = ("import os, resource, sys\n"
              "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
              "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
              "folder, count = sys.argv[1], int(sys.argv[2])\n"
              "fds = [os.open(f'{folder}/{i}', os.O_CREAT | os.O_WRONLY, 0o644) for i in range(count)]\n"
              "print('opened', flush=True)\n"
              "sys.stdin.readline()\n"
              "for fd in fds:\n"
              "    os.close(fd)\n"
              "print('closed', flush=True)\n")

    def setUp(self):
        vt.require_root(self, "fanotify")
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < self.FILES + 100:
            self.skipTest("the descriptor limit is too low to hold the files open")

    @staticmethod
    def said(holder, timeout=120):
        """The holder's next line, or "" when none comes in time."""
        ready, _, _ = select.select([holder.stdout], [], [], timeout)
        return holder.stdout.readline().strip() if ready else ""

    def overflow(self, ns, mnt, watcher):
        """Stops the watcher while more close events come than the kernel queues, then continues it."""
        holders = []
        try:
            for h in range(self.HOLDERS):
                ns.sh(f"mkdir {mnt}/h{h}")
                holders.append(subprocess.Popen(ns.prefix() + [sys.executable, "-c", self.HOLDER, f"{mnt}/h{h}",
                                                               str(self.FILES)],
                                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
            for holder in holders:
                self.assertEqual(self.said(holder), "opened")
            os.kill(watcher.pid, signal.SIGSTOP)
            for holder in holders:
                holder.stdin.write("\n")
                holder.stdin.flush()
            for holder in holders:
                self.assertEqual(self.said(holder), "closed")
        finally:
            os.kill(watcher.pid, signal.SIGCONT)
            for holder in holders:
                holder.kill()
                holder.wait(10)
                holder.stdin.close()
                holder.stdout.close()

    def test_the_overflow_warning_reaches_standard_error_whatever_standard_output_does(self):
        cases = [
            ("an unread pipe", True),
            ("/dev/null", False),
        ]
        for what, piped in cases:
            with self.subTest(what), vt.MountNS() as ns:
                mnt = ns.tmpfs()
                ns.sh(f"touch {mnt}/probe")
                out_r, out_w = os.pipe() if piped else (None, os.open(os.devnull, os.O_WRONLY))
                err_r, err_w = os.pipe()
                watcher = subprocess.Popen(ns.prefix() + [vt.program("demo-file-access-watcher"), mnt],
                                           stdin=subprocess.DEVNULL, stdout=out_w, stderr=err_w, env=vt._env(None))
                os.close(out_w)
                os.close(err_w)
                errors = bytearray()
                try:
                    if piped:
                        # The mark is in place once a probe's line comes; then nobody reads.
                        seen = bytearray()
                        self.assertTrue(vt.poll_until(lambda: (ns.sh(f"cat {mnt}/probe"),
                                                               read_until(out_r, seen, lambda b: b"/probe\n" in b, 0.2) == "done")[-1],
                                                      20), "the watcher never reported an open")
                    else:
                        # Nothing to read: a marked mount shows in the watcher's fdinfo.
                        self.assertTrue(vt.poll_until(lambda: marked(watcher.pid), 20), "the watcher never marked the mount")
                    self.overflow(ns, mnt, watcher)
                    started = time.monotonic()
                    arrived = read_until(err_r, errors, lambda b: OVERFLOW.encode() in b, 60) == "done"
                    took = time.monotonic() - started
                    self.assertTrue(arrived, f"no overflow warning on standard error: {bytes(errors)!r}")
                    print(f"\n{what}: the overflow warning came {took:.2f} s after the watcher went on")
                    self.assertIsNone(watcher.poll())
                finally:
                    watcher.kill()
                    watcher.wait(10)
                    for fd in (out_r, err_r):
                        if fd is not None:
                            os.close(fd)


class SignalStormTest(unittest.TestCase):
    WORK = "WorkerThread::run, Do something"
    HANDLED = "WorkerThread::handler called."
    SENDER = ("import os, signal, sys\n"
              "pid, count = int(sys.argv[1]), int(sys.argv[2])\n"
              "for _ in range(count):\n"
              "    os.kill(pid, signal.SIGINT)\n")

    def test_the_worker_prints_once_a_second_through_a_storm_of_interrupts(self):
        cases = [
            # (what, senders, signals each)
            ("4 x 50,000", 4, 50000),
            ("one sender of 50,000", 1, 50000),
        ]
        for what, senders, count in cases:
            with self.subTest(what), vt.start("demo-signal-action") as proc:
                proc.expect(re.escape(self.WORK), timeout=30)
                before = proc.lines.count(self.WORK)
                started = time.monotonic()
                storm = [subprocess.Popen([sys.executable, "-c", self.SENDER, str(proc.pid), str(count)])
                         for _ in range(senders)]
                for sender in storm:
                    self.assertEqual(sender.wait(120), 0)
                took = time.monotonic() - started
                during = proc.lines.count(self.WORK) - before
                # Still once a second afterwards, and still alive.
                proc.expect(re.escape(self.HANDLED), timeout=10)
                proc.expect(re.escape(self.WORK), timeout=10)
                self.assertIsNone(proc.popen.poll(), "the storm ended the program")
                self.assertEqual(proc.stop(signal.SIGTERM), -signal.SIGTERM)
                handled = proc.lines.count(self.HANDLED)
                print(f"\n{what}: {senders * count} SIGINTs in {took:.2f} s, {during} worker lines meanwhile,"
                      f" {handled} handler lines")
                # A sleep cut short by each signal would print hundreds of lines.
                self.assertLessEqual(during, int(took) + 2)
                self.assertGreater(handled, 0)
                self.assertEqual(set(proc.lines), {self.WORK, self.HANDLED})


class OrphanTest(unittest.TestCase):
    def test_the_child_ends_with_its_parent(self):
        cases = [
            # (what, signal, wait for the child's first line first)
            ("SIGINT while both print", signal.SIGINT, True),
            ("SIGTERM while both print", signal.SIGTERM, True),
            ("SIGTERM right after the start", signal.SIGTERM, False),
        ]
        for what, sig, settled in cases:
            with self.subTest(what):
                proc = subprocess.Popen([vt.program("demo-event-descriptor")], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=vt._env(None))
                output = bytearray()
                try:
                    fd = proc.stdout.fileno()
                    if settled:
                        self.assertEqual(read_until(fd, output, lambda b: b"Child process write  123456789\n" in b, 30), "done",
                                        f"no first line: {bytes(output)!r}")
                    sent = time.monotonic()
                    os.kill(proc.pid, sig)
                    ended = read_until(fd, output, lambda b: False, 5) == "end"
                    took = time.monotonic() - sent
                    self.assertEqual(proc.wait(10), -sig)
                    print(f"\n{what}: end of file {took * 1000:.1f} ms after the signal")
                    self.assertTrue(ended, f"the pipe stayed open {took:.2f} s: the child outlived its parent")
                    for line in output.decode().splitlines():
                        self.assertRegex(line, r"^(Child process write  |Parent proccess read )1234567(89|9\d)$")
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait(10)
                    proc.stdout.close()


class LongPathTest(unittest.TestCase):
    # Makes a file whose whole path is `length` bytes (folders of 250, then
    # the file), opens it, and says its path.
    MAKER = ("import os, sys\n"
             "top, tag, length = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
             "os.chdir(top)\n"
             "os.mkdir(tag)\n"
             "os.chdir(tag)\n"
             "path, left = f'{top}/{tag}', length - len(top) - 1 - len(tag)\n"
             "while left > 256:\n"
             "    os.mkdir('d' * 250)\n"
             "    os.chdir('d' * 250)\n"
             "    path, left = path + '/' + 'd' * 250, left - 251\n"
             "name = 'f' * (left - 1)\n"
             "os.mknod(name)\n"
             "open(name, 'rb').close()\n"
             "path += '/' + name\n"
             "assert len(path) == length\n"
             "print(path)\n")

    def setUp(self):
        vt.require_root(self, "fanotify")

    def test_an_event_on_a_path_past_4095_bytes_says_why_in_its_line(self):
        cases = [
            # (length of the path, what the line says in its place)
            (4000, None),
            (4095, None),
            (4096, "File name too long"),
            (4235, "File name too long"),
            (5039, "File name too long"),
            (9059, "File name too long"),
        ]
        with vt.MountNS() as ns:
            mnt = ns.tmpfs()
            ns.sh(f"touch {mnt}/probe {mnt}/start {mnt}/last")
            with ns.start("demo-file-access-watcher", mnt) as proc:
                probe = f"{mnt}/probe"
                self.assertTrue(vt.poll_until(lambda: ns.sh(f"cat {probe}") and
                                              any(line.endswith(" " + probe) for line in proc.lines), 20, 0.1),
                                "the watcher never reported an open:\n" + proc.output)
                # Every probe line is in once the line of a later open is.
                ns.sh(f"cat {mnt}/start")
                start = proc.expect(fr"^ {{0,9}}(\d+) FAN_OPEN_PERMISSION   {re.escape(mnt)}/start$", timeout=30)
                first = int(start.group(1)) + 1
                for number, (length, reason) in enumerate(cases, first):
                    made = subprocess.run(ns.prefix() + [sys.executable, "-c", self.MAKER, mnt, f"c{length}", str(length)],
                                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                    self.assertEqual(made.returncode, 0, made.stderr)
                    shown = proc.expect(FAN_OPEN.pattern, timeout=30)
                    self.assertEqual(int(shown.group(1)), number, length)
                    self.assertEqual(shown.group(2), reason or made.stdout.strip(), length)
                ns.sh(f"cat {mnt}/last")
                proc.expect(fr"^ {{0,9}}{first + len(cases)} FAN_OPEN_PERMISSION   {re.escape(mnt)}/last$", timeout=30)
                self.assertEqual(proc.stop(), -signal.SIGTERM)
                self.assertEqual(proc.stderr_lines, [])
                self.assertFalse(any("Exception" in line or "readlink" in line for line in proc.lines), proc.output)


if __name__ == "__main__":
    unittest.main()
