# SPDX-License-Identifier: MIT
"""The README's own tool (section "Writing your own tool") builds warning-free
against the headers and does what the README says, in a private network
namespace."""
# ctest-labels: kernel

import os
import re
import shutil
import signal
import subprocess
import unittest

import velktest as vt

SOURCE = os.environ.get("VELK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def example():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## Writing your own tool"):]
    return re.search(r"^```cpp\n(.*?)^```$", section, re.M | re.S).group(1)


class ReadmeExampleTest(unittest.TestCase):
    def test_the_udp_counter_builds_counts_and_ends_on_sigterm(self):
        vt.require_root(self)
        code = example()
        self.assertLess(len(code.splitlines()), 40)
        compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
        with vt.tempdir() as d:
            source = os.path.join(d, "counter.cpp")
            with open(source, "w") as f:
                f.write(code)
            built = subprocess.run([compiler, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I",
                                    os.path.join(SOURCE, "include"), source, "-o", os.path.join(d, "counter"),
                                    "-pthread"], capture_output=True, text=True, timeout=300)
            self.assertEqual(built.returncode, 0, built.stderr)
            with vt.NetNS() as ns:
                with vt.start_cmd([os.path.join(d, "counter")], ns=ns) as proc:
                    sender = ("import socket, time\n"
                              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                              "for i in range(3):\n"
                              "    s.sendto(b'x', ('127.0.0.1', 9999))\n")
                    # The socket may not be bound yet: send until the count shows up.
                    def sent():
                        ns.sh(f"python3 -c \"{sender}\"")
                        return any(re.fullmatch(r"[1-9]\d* datagrams", line) for line in proc.lines)
                    self.assertTrue(vt.poll_until(sent, 60, 1), f"no count line: {proc.lines}")
                    self.assertEqual(proc.stop(signal.SIGTERM), 0)
            counts = [int(line.split()[0]) for line in proc.lines]
            self.assertEqual(counts, sorted(counts))
            self.assertGreater(counts[-1], 0)


if __name__ == "__main__":
    unittest.main()
