# SPDX-License-Identifier: MIT
"""The four loop tools with standard output on a FIFO that is opened but not
read: the loop goes on, SIGTERM ends them at once and the lines they could
not write are said (status 1); once the reader reads, every line arrives."""
# ctest-labels: kernel slow

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import velktest as vt

PORT = 7407
NAME = "n" * 200  # long names: few lines fill the FIFO


class Stalled:
    """A program whose standard output is a FIFO the test reads only when it
    says so. The program's end is blocking, as a shell would leave it."""

    def __init__(self, argv, full=False):
        self.folder = tempfile.TemporaryDirectory(prefix="velk-stall-")
        fifo = os.path.join(self.folder.name, "out")
        os.mkfifo(fifo)
        self.reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        blocking = os.open(fifo, os.O_WRONLY)
        self.filler = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # a description of the test's own
        if full:
            self.fill()
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=blocking, stderr=subprocess.PIPE,
                                     env=vt._env(None))
        os.close(blocking)
        self.got = bytearray()

    def read(self):
        try:
            while True:
                chunk = os.read(self.reader, 65536)
                if not chunk:
                    break
                self.got += chunk
        except BlockingIOError:
            pass
        return self.got

    def text(self):
        return self.got.replace(b"\0", b"").decode(errors="replace")

    def wait_for(self, pattern, timeout=30, poke=None):
        def seen():
            if poke is not None:
                poke()
            self.read()
            return re.search(pattern, self.text()) is not None
        if not vt.poll_until(seen, timeout, 0.05):
            raise AssertionError(f"no {pattern!r} within {timeout} s; output:\n{self.text()[-2000:]}")

    def fill(self):
        """Fills the FIFO to the last byte: from now on the program's writes find no room."""
        total = 0
        try:
            while True:
                total += os.write(self.filler, b"\0" * 4096)
        except BlockingIOError:
            pass
        try:
            while True:
                total += os.write(self.filler, b"\0")
        except BlockingIOError:
            pass
        return total

    def stop(self, sig=signal.SIGTERM, timeout=10):
        began = time.monotonic()
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            raise AssertionError(f"{self.proc.args!r} did not end within {timeout} s of SIGTERM")
        return status, time.monotonic() - began, self.proc.stderr.read().decode()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        self.proc.stderr.close()
        os.close(self.reader)
        os.close(self.filler)
        self.folder.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def make_files(folder, count):
    for i in range(count):
        with open(os.path.join(folder, f"{NAME}{i}"), "w"):
            pass


def poke(path):
    """A change the watchers report, however often it is made."""
    with open(path, "a") as f:
        f.write("x")


def echo_once(ns):
    """A client round trip of 10,000 bytes: the loop serves clients meanwhile."""
    client = ("import socket, time\n"
              "for attempt in range(300):\n"
              "    try:\n"
              f"        s = socket.create_connection(('127.0.0.1', {PORT}), timeout=20)\n"
              "        break\n"
              "    except ConnectionRefusedError:\n"
              "        time.sleep(0.1)\n"
              "s.sendall(b'e' * 10000)\n"
              "got = b''\n"
              "while len(got) < 10000:\n"
              "    part = s.recv(65536)\n"
              "    assert part, 'closed'\n"
              "    got += part\n"
              "assert got == b'e' * 10000\n")
    ns.sh(f"python3 -c \"{client}\"", timeout=60)


class StalledOutputTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def cases(self, d):
        """(program, arguments, output that says it is up, a change that makes it say so, what makes
        more output, a check while stalled). Without a sign of life to wait for, the FIFO is full
        before the program starts."""
        def probe():
            poke(os.path.join(d, "probe"))
        return [
            ("demo-file-watch", [d], r'"path":"[^"]*/probe"', probe, lambda ns: make_files(d, 3000), None),
            ("demo-event-loop", [d], r'"event":"timer"', None, lambda ns: make_files(d, 3000), None),
            ("demo-net-mirror", [], r'"kind":"link"', None,
             lambda ns: ns.sh("ip -batch -", input="".join(f"address add 10.9.{i // 250}.{i % 250 + 1}/32 dev lo\n"
                                                           for i in range(300)), timeout=120), None),
            # Its first line, "listening", finds no room: clients are served all the same.
            ("demo-tcp-echo", [PORT], None, None, lambda ns: None, echo_once),
        ]

    def test_the_loop_goes_on_and_sigterm_ends_it_saying_what_was_not_written(self):
        for index in range(4):
            with vt.NetNS() as ns, vt.tempdir() as d:
                prog, args, up, poke, produce, check = self.cases(d)[index]
                with self.subTest(prog=prog):
                    with Stalled(ns.prefix() + [vt.program(prog)] + [str(a) for a in args], full=up is None) as out:
                        if up is not None:
                            out.wait_for(up, poke=poke)
                            out.fill()
                        produce(ns)
                        time.sleep(0.5)  # what was produced is read meanwhile
                        if check is not None:
                            check(ns)
                        self.assertIsNone(out.proc.poll(), "the program ended by itself")
                        status, took, errors = out.stop()
                    print(f"\n{prog}: ended {took:.3f} s after SIGTERM with the output stalled; {errors.strip()}")
                    self.assertEqual(status, 1, errors)
                    self.assertLess(took, 5)
                    self.assertRegex(errors, rf"^{prog}: output blocked: [1-9]\d* lines not written$")

    def test_every_line_arrives_once_the_reader_reads_again(self):
        # More than the megabyte at which the watcher stops reading the kernel's
        # queue until its reader has caught up.
        count = 6000
        with vt.NetNS() as ns, vt.tempdir() as d:
            probe = os.path.join(d, "probe")
            with Stalled(ns.prefix() + [vt.program("demo-file-watch"), d]) as out:
                out.wait_for(r'"path":"[^"]*/probe"', poke=lambda: poke(probe))
                out.fill()
                make_files(d, count)
                time.sleep(0.5)
                self.assertIsNone(out.proc.poll())
                want = [f'"event":"create","path":"{d}/{NAME}{i}"' for i in range(count)]
                out.wait_for(rf'"path":"{re.escape(d)}/{NAME}{count - 1}"', timeout=60)
                status, took, errors = out.stop()
                out.read()
            self.assertEqual((status, errors), (0, ""))
            lines = [line for line in out.text().splitlines() if line]
            creates = [line for line in lines if f"/{NAME}" in line and '"event":"create"' in line]
            self.assertEqual(len(creates), count)
            for line, expected in zip(creates, want):
                self.assertIn(expected, line)
            self.assertFalse(any('"event":"overflow"' in line for line in lines))


if __name__ == "__main__":
    unittest.main()
