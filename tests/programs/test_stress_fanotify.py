# SPDX-License-Identifier: MIT
"""demo-file-access-watcher under a stalled reader and under descriptor
pressure, on a private tmpfs in a private mount namespace."""
# ctest-labels: kernel slow

import os
import re
import select
import subprocess
import tempfile
import time
import unittest

import velktest as vt

FAN_LINE = re.compile(r"^ {0,9}(\d+) (FAN_OPEN_PERMISSION  |FAN_CLOSE_WRITE      ) (/.*)$")
DROPPED = re.compile(r"^(\d+) lines dropped$")


def read_available(fd, into, timeout):
    """Reads from fd into the bytearray until it has been quiet for `timeout` seconds."""
    while True:
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return
        chunk = os.read(fd, 65536)
        if not chunk:
            return
        into.extend(chunk)


class StalledOutputTest(unittest.TestCase):
    OPENS = 3000

    def setUp(self):
        vt.require_root(self, "fanotify")

    def test_opens_go_on_while_nobody_reads_the_output_and_the_drop_is_said(self):
        with vt.MountNS() as ns, tempfile.TemporaryDirectory(prefix="velk-fifo-") as folder:
            mnt = ns.tmpfs()
            # Long names, so that the 64 KiB of the FIFO hold few lines.
            name = "f" * 200
            ns.sh(f"touch {mnt}/{name} {mnt}/probe {mnt}/fresh {mnt}/last")
            fifo = os.path.join(folder, "out")
            os.mkfifo(fifo)
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # opened, not read (yet)
            writer = os.open(fifo, os.O_WRONLY)
            os.set_blocking(reader, True)
            argv = ns.prefix() + [vt.program("demo-file-access-watcher"), mnt]
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE,
                                    env=vt._env(None))
            os.close(writer)
            try:
                output = bytearray()
                # The mark is in place once a probe's line comes through.
                self.assertTrue(vt.poll_until(lambda: (ns.sh(f"cat {mnt}/probe"), read_available(reader, output, 0.1),
                                                    b"/probe\n" in output)[-1], 10),
                                "the watcher never reported an open")
                started = time.monotonic()
                loop = ns.sh(f"python3 -c 'import sys\nfor i in range({self.OPENS}): open(sys.argv[1]).close()'"
                             f" {mnt}/{name}", timeout=60)
                took = time.monotonic() - started
                self.assertEqual(loop.returncode, 0)
                # Nobody read meanwhile, yet a fresh open is answered at once.
                started = time.monotonic()
                ns.sh(f"cat {mnt}/fresh", timeout=30)
                fresh = time.monotonic() - started
                self.assertLess(fresh, 2.0, f"a fresh open took {fresh:.2f} s while the output is stalled")
                self.assertIsNone(proc.poll())

                # Output flows again: the lines kept, then the count of those dropped.
                self.assertTrue(vt.poll_until(lambda: (read_available(reader, output, 0.2),
                                                    re.search(r"^\d+ lines dropped$", output.decode(), re.M) is not None)[-1], 30),
                                "no drop line once the FIFO was read")
                # One more open: its number is the count of every line made.
                ns.sh(f"cat {mnt}/last")
                self.assertTrue(vt.poll_until(lambda: (read_available(reader, output, 0.2),
                                                    f"{mnt}/last\n".encode() in output)[-1], 30),
                                "no line for an open after the drop")
            finally:
                proc.kill()
                proc.wait(10)
                os.close(reader)
                errors = proc.stderr.read().decode()
                proc.stderr.close()

        lines = output.decode().splitlines()
        shown = [line for line in lines if FAN_LINE.match(line)]
        notices = [int(DROPPED.match(line).group(1)) for line in lines if DROPPED.match(line)]
        strays = [line for line in lines if not FAN_LINE.match(line) and not DROPPED.match(line)]
        print(f"\n{self.OPENS} opens in {took:.2f} s with the output stalled; a fresh open took {fresh:.3f} s;"
              f" {len(shown)} lines shown, {sum(notices)} dropped")
        self.assertEqual(strays, [])
        self.assertEqual(errors, "")
        self.assertGreater(sum(notices), 0)
        # Every line is either shown or counted: the numbers prove it.
        numbers = [int(FAN_LINE.match(line).group(1)) for line in shown]
        self.assertEqual(numbers, sorted(set(numbers)))
        self.assertTrue(shown[-1].endswith(f"{mnt}/last"), shown[-1])
        self.assertEqual(len(numbers) + sum(notices), numbers[-1] + 1)


class DescriptorPressureTest(unittest.TestCase):
    PROCESSES = 8
    OPENS = 300

    def setUp(self):
        vt.require_root(self, "fanotify")

    def test_every_open_succeeds_under_a_limit_of_six_descriptors(self):
        with vt.MountNS() as ns:
            mnt = ns.tmpfs()
            ns.sh(f"for p in $(seq 0 {self.PROCESSES - 1}); do mkdir {mnt}/p$p &&"
                  f" (cd {mnt}/p$p && seq 0 {self.OPENS - 1} | xargs touch); done; touch {mnt}/probe", timeout=60)
            program = vt.program("demo-file-access-watcher")
            # A sanitized build needs two more: UBSan's checks make a pipe of their own.
            with open(program, "rb") as f:
                limit = 8 if b"__ubsan_handle" in f.read() else 6
            # Soft and hard: the watcher cannot raise its way out.
            with vt.start_cmd(["bash", "-c", f"ulimit -n {limit} && exec {program} {mnt}"], ns=ns) as proc:
                probe = f"{mnt}/probe"
                self.assertTrue(vt.poll_until(lambda: ns.sh(f"cat {probe}") and
                                           any(line.endswith(" " + probe) for line in proc.lines), 10, 0.1),
                                "the watcher never reported an open:\n" + proc.output)
                with open(f"/proc/{proc.pid}/limits") as f:
                    limits = f.read()
                self.assertRegex(limits, fr"Max open files\s+{limit}\s+{limit}\s")
                opener = ("import os, sys\n"
                          "d, failed = sys.argv[1], 0\n"
                          f"for i in range({self.OPENS}):\n"
                          "    try:\n"
                          "        open(f'{d}/{i}', 'rb').close()\n"
                          "    except OSError as e:\n"
                          "        failed += 1\n"
                          "        os.write(1, f'failed {d} {i} {e}\\n'.encode())\n"
                          "os.write(1, f'done {d} {failed}\\n'.encode())\n")  # one write: lines of 8 never mix
                result = ns.sh(f"for p in $(seq 0 {self.PROCESSES - 1}); do python3 -c \"{opener}\" {mnt}/p$p & done;"
                               " wait", timeout=120)
                self.assertEqual(result.stdout.count("done "), self.PROCESSES, result.stdout + result.stderr)
                failures = [line for line in result.stdout.splitlines() if line.startswith("failed")]
                self.assertEqual(failures, [])
                self.assertIsNone(proc.popen.poll())
                proc.stop()
                self.assertEqual(proc.stderr_lines, [])


if __name__ == "__main__":
    unittest.main()
