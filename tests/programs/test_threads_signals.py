# SPDX-License-Identifier: MIT
"""demo-signal-queue and demo-signal-action, driven with signals from outside."""
# ctest-labels: slow threads

import ctypes
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import velktest as vt

POST = re.compile(r'^SignalSender::run\(\); post "Hello world (\d+)"$')
GOT = re.compile(r'^SignalReceiver::run\(\); Got a signal 10 SIGUSR1  value = "Hello world (\d+)"$')


class SigVal(ctypes.Union):
    _fields_ = [("sival_int", ctypes.c_int), ("sival_ptr", ctypes.c_void_p)]


def sigqueue(pid, signo, pointer):
    """Queues a signal with a value from this process, as any other program may."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.sigqueue.argtypes = [ctypes.c_int, ctypes.c_int, SigVal]
    if libc.sigqueue(pid, signo, SigVal(sival_ptr=pointer)) != 0:
        raise OSError(ctypes.get_errno(), "sigqueue")


class SigInfo(ctypes.Structure):
    """The head of a siginfo_t as rt_sigqueueinfo reads it (128 bytes in all)."""
    _fields_ = [("si_signo", ctypes.c_int), ("si_errno", ctypes.c_int), ("si_code", ctypes.c_int),
                ("pad0", ctypes.c_int), ("si_pid", ctypes.c_int), ("si_uid", ctypes.c_uint),
                ("si_value", ctypes.c_void_p), ("rest", ctypes.c_char * 96)]


SI_QUEUE = -1
SYS_RT_SIGQUEUEINFO = 129  # x86-64


def forge(pid, signo, pointer, sender_pid):
    """Queues a siginfo with any sender pid and value, through the raw system call."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    info = SigInfo(si_signo=signo, si_code=SI_QUEUE, si_pid=sender_pid, si_uid=os.getuid(), si_value=pointer)
    if libc.syscall(ctypes.c_long(SYS_RT_SIGQUEUEINFO), ctypes.c_int(pid), ctypes.c_int(signo),
                    ctypes.byref(info)) != 0:
        raise OSError(ctypes.get_errno(), "rt_sigqueueinfo")


FORGED = re.compile(r"^SignalReceiver::run\(\); ignored a value this process did not post: 0x[0-9a-f]+ from pid -?\d+$")


class SignalQueueTest(unittest.TestCase):
    def forge_until_reported(self, proc, send, first):
        """Sends forged values, a new one each turn, until the program reports
        one; returns the values sent. A SIGUSR1 that comes while the program's
        own post is still pending is merged into it, value and all, so a
        forged value may never arrive and is then sent again."""
        sent = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            value = first + len(sent)
            sent.append(value)
            send(value)
            wait = time.monotonic() + 5
            while time.monotonic() < wait:
                if any(f": {value:#x} from pid " in line for line in proc.stderr_lines):
                    return sent
                time.sleep(0.02)
        self.fail(f"none of the forged values {sent} was reported:\n" + "\n".join(proc.stderr_lines))

    def check_reports(self, lines, sent):
        """Each report is of a value that was sent, each value at most once."""
        reported = []
        for line in lines:
            self.assertRegex(line, FORGED)
            reported.append(int(re.search(r": (0x[0-9a-f]+) from pid", line).group(1), 16))
        self.assertEqual(sorted(set(reported)), sorted(reported), lines)
        self.assertLessEqual(set(reported), set(sent), lines)
        return reported

    def check_pairs(self, lines):
        """Every line is a post or its receipt; each receipt follows its own post, numbers rising."""
        expected = 0
        posted = None
        for line in lines:
            post, got = POST.match(line), GOT.match(line)
            self.assertTrue(post or got, f"unexpected line {line!r} in:\n" + "\n".join(lines))
            if post:
                self.assertIsNone(posted, "two posts without a receipt:\n" + "\n".join(lines))
                self.assertEqual(int(post.group(1)), expected)
                posted = expected
                expected += 1
            else:
                self.assertEqual(int(got.group(1)), posted, "\n".join(lines))
                posted = None
        return expected

    def test_posts_and_receipts_pair_up_and_outside_signals_print_nothing(self):
        with vt.start("demo-signal-queue") as proc:
            proc.expect(POST.pattern, timeout=30)
            proc.expect(GOT.pattern, timeout=10)
            # A pending SIGUSR1 swallows the next one, so each outside signal
            # goes out only once the one before it has been reported.
            sent = []
            for first in (0x4141414141, 0x10):  # forged pointers
                sent += self.forge_until_reported(proc, lambda value: sigqueue(proc.pid, signal.SIGUSR1, value), first)
            vt.sh(f"kill -USR1 {proc.pid}")
            for number in (1, 2, 3):
                proc.expect(fr'^SignalSender::run\(\); post "Hello world {number}"$', timeout=10)
                proc.expect(fr'value = "Hello world {number}"$', timeout=10)
            self.assertIsNone(proc.popen.poll(), "the forged value ended the program")
            self.assertEqual(proc.stop(signal.SIGTERM), -signal.SIGTERM)
            self.assertGreaterEqual(self.check_pairs(proc.lines), 4)
            self.check_reports(proc.stderr_lines, sent)

    def test_a_forged_siginfo_with_our_own_pid_is_ignored_and_reported(self):
        if os.uname().machine != "x86_64":
            self.skipTest("the raw system call number is x86-64's")
        with vt.start("demo-signal-queue") as proc:
            proc.expect(GOT.pattern, timeout=30)
            sent = self.forge_until_reported(proc, lambda value: forge(proc.pid, signal.SIGUSR1, value, proc.pid),
                                             0x4141414141)
            # The program goes on: a post made after the report is received.
            last = max(int(m.group(1)) for m in map(GOT.match, proc.lines) if m)
            proc.expect(fr'value = "Hello world {last + 1}"$', timeout=10)
            self.assertIsNone(proc.popen.poll(), "the forged value ended the program")
            self.assertEqual(proc.stop(signal.SIGTERM), -signal.SIGTERM)
            self.check_reports(proc.stderr_lines, sent)
            self.check_pairs(proc.lines)

    def test_a_flood_of_outside_sigusr1_loses_no_post(self):
        with vt.start("demo-signal-queue") as proc:
            proc.expect(POST.pattern, timeout=30)
            # At least 4 s of flood and 4 posts made during it, however slowly the program runs.
            end, limit = time.monotonic() + 4, time.monotonic() + 60
            posts = lambda: [int(m.group(1)) for m in map(POST.match, proc.lines) if m]
            while time.monotonic() < end or len(posts()) < 5 and time.monotonic() < limit:
                for _ in range(200):
                    os.kill(proc.pid, signal.SIGUSR1)
                time.sleep(0.001)
            last = posts()[-1]
            proc.expect(fr'value = "Hello world {last}"$', timeout=10)
            self.assertEqual(proc.stop(signal.SIGTERM), -signal.SIGTERM)
            lines = proc.lines
            posted = [int(m.group(1)) for m in map(POST.match, lines) if m]
            got = [int(m.group(1)) for m in map(GOT.match, lines) if m]
            self.assertGreaterEqual(len(posted), 4)
            # Every post exactly once and in order; a post made just before the stop may be pending.
            self.assertEqual(got, posted[:len(got)])
            self.assertGreaterEqual(len(got), len(posted) - 1)
            self.assertEqual(proc.stderr_lines, [])

    def test_a_failed_post_is_reported_and_the_sender_goes_on(self):
        # For its own SIGUSR1 the kernel never refuses a post (with the queue
        # full it drops the value instead), so a stand-in sigqueue fails here.
        compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
        if compiler is None:
            self.skipTest("no C compiler for the failing sigqueue stand-in")
        with vt.tempdir() as work:
            source, shim = os.path.join(work, "shim.c"), os.path.join(work, "shim.so")
            with open(source, "w") as f:
                f.write("#include <errno.h>\n#include <signal.h>\n"
                        "int sigqueue(pid_t p, int s, const union sigval v) {"
                        " (void)p; (void)s; (void)v; errno = EAGAIN; return -1; }\n")
            subprocess.run([compiler, "-shared", "-fPIC", "-o", shim, source], check=True, timeout=60)
            # A sanitizer runtime wants to be loaded first; the stand-in comes before it.
            env = {"LD_PRELOAD": shim, "ASAN_OPTIONS": "verify_asan_link_order=0"}
            with vt.start("demo-signal-queue", env=env) as proc:
                failed = r"^Exception: include/velk\+\+/SignalQueue\.h \(\d+\) post: Failed to sigqueueu$"
                for number in (0, 1, 2):
                    proc.expect(fr'^SignalSender::run\(\); post "Hello world {number}"$', timeout=30)
                    proc.expect(failed, timeout=10)
                self.assertIsNone(proc.popen.poll(), "a failed post ended the program")
                self.assertEqual(proc.stop(signal.SIGTERM), -signal.SIGTERM)
                self.assertFalse([line for line in proc.lines if GOT.match(line)])
                self.assertEqual(proc.stderr_lines, [])

    def test_sigusr2_from_outside_ends_it(self):
        with vt.start("demo-signal-queue") as proc:
            proc.expect(GOT.pattern, timeout=30)
            proc.send(signal.SIGUSR2)  # not blocked: its default action ends the process
            proc.popen.wait(10)
            self.assertEqual(proc.popen.returncode, -signal.SIGUSR2)


class SignalActionTest(unittest.TestCase):
    WORK = r"^WorkerThread::run, Do something$"
    HANDLED = r"^WorkerThread::handler called\.$"

    def test_interrupt_runs_the_handler_and_the_program_goes_on(self):
        with vt.start("demo-signal-action") as proc:
            proc.expect(self.WORK, timeout=30)
            for _ in range(2):
                proc.send(signal.SIGINT)
                proc.expect(self.HANDLED, timeout=10)
                proc.expect(self.WORK, timeout=10)
            time.sleep(0.5)
            self.assertIsNone(proc.popen.poll(), "SIGINT ended the program")
            self.assertEqual(proc.stop(signal.SIGTERM), -signal.SIGTERM)
            lines = proc.lines
            self.assertEqual(lines.count("WorkerThread::handler called."), 2)
            self.assertEqual(set(lines), {"WorkerThread::run, Do something", "WorkerThread::handler called."})
            self.assertEqual(lines[0], "WorkerThread::run, Do something")
            self.assertEqual(lines[-1], "WorkerThread::run, Do something")


if __name__ == "__main__":
    unittest.main()
