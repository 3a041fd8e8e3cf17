# SPDX-License-Identifier: MIT
"""The README's example tools (section "Writing your own tool") build
warning-free against the headers, stay short, and do what the README says,
in private namespaces."""
# ctest-labels: kernel

import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import velktest as vt

SOURCE = os.environ.get("VELK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def examples():
    """The section's C++ blocks, in order: link monitor, tree watcher, line counter."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## Writing your own tool"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"^```cpp\n(.*?)^```$", section, re.M | re.S)


def build(testcase, folder, index):
    """Builds example index in folder; the program's path."""
    code = examples()[index]
    testcase.assertLess(len(code.splitlines()), 50, "an example tool is to stay under 50 lines")
    compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    source = os.path.join(folder, f"example{index}.cpp")
    with open(source, "w") as f:
        f.write(code)
    binary = os.path.join(folder, f"example{index}")
    built = subprocess.run([compiler, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I",
                            os.path.join(SOURCE, "include"), source, "-o", binary, "-pthread"],
                           capture_output=True, text=True, timeout=300)
    testcase.assertEqual(built.returncode, 0, built.stderr)
    return binary


def link_up(ns, name):
    flags = re.search(r"<([^>]*)>", ns.sh(f"ip link show {name}").stdout).group(1).split(",")
    return "UP" in flags


def watching(pid):
    """True once the process has an inotify descriptor with a watch on it."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:inotify":
                with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                    if "inotify wd:" in info.read():
                        return True
        except OSError:
            pass
    return False


class ReadmeExampleTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def assert_ends_with_its_reader(self, argv, ns):
        """Runs argv with its output read by `head -c 10`: once head has its bytes and goes, the tool
        must end by itself, with status 1 and the write error said."""
        tool = subprocess.Popen(list(ns.prefix()) + argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(vt.BASE_ENV))
        head = subprocess.Popen(["head", "-c", "10"], stdin=tool.stdout, stdout=subprocess.PIPE)
        tool.stdout.close()
        try:
            got = head.communicate(timeout=60)[0]
            status = tool.wait(timeout=30)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
            said = tool.stderr.read().decode("utf-8", "replace")
            tool.stderr.close()
        self.assertEqual(len(got), 10, got)
        self.assertEqual(status, 1, said)
        self.assertIn("write error: Broken pipe", said)

    def test_the_link_monitor_brings_its_link_up_and_keeps_it_up(self):
        with vt.tempdir() as d, vt.NetNS() as ns:
            tool = build(self, d, 0)
            ns.veth(up=False)
            with vt.start_cmd([tool, "a0"], ns=ns) as proc:
                vt.wait_until(lambda: link_up(ns, "a0"), "a0 brought up", 30)
                ns.sh("ip link set a0 down")
                vt.wait_until(lambda: link_up(ns, "a0"), "a0 brought up again", 30)
                changes = lambda: [json.loads(line) for line in proc.lines]
                vt.wait_until(lambda: {"op": "change", "link": "a0", "up": False} in changes(),
                              "the down change printed", 30)
                self.assertIn({"op": "add", "link": "b0", "up": False}, changes())
                self.assertFalse(link_up(ns, "b0"), "only the named link is changed")
                self.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0)

    def test_the_link_monitor_ends_when_its_reader_goes(self):
        with vt.tempdir() as d, vt.NetNS() as ns:
            tool = build(self, d, 0)
            ns.veth(up=False)
            self.assert_ends_with_its_reader([tool, "a0"], ns)

    def test_the_tree_watcher_reruns_after_a_quiet_200_ms_and_never_twice_at_once(self):
        with vt.tempdir() as d:
            tool = build(self, d, 1)
            tree = os.path.join(d, "tree")
            os.makedirs(os.path.join(tree, "sub"))
            log = os.path.join(d, "runs.log")
            # Each run notes its start and end on the clock the test reads.
            command = ["python3", "-c",
                       "import sys, time\n"
                       "log = open(sys.argv[1], 'a', buffering=1)\n"
                       "log.write(f'start {time.monotonic()}\\n')\n"
                       "time.sleep(1)\n"
                       "log.write(f'end {time.monotonic()}\\n')\n", log]

            def runs():
                if not os.path.exists(log):
                    return []
                with open(log) as f:
                    return [(kind, float(at)) for kind, at in (line.split() for line in f if line.endswith("\n"))]

            def starts():
                return [at for kind, at in runs() if kind == "start"]

            with vt.start_cmd([tool, tree, "--", *command]) as proc:
                vt.wait_until(lambda: watching(proc.pid), "the tree watched", 30)
                before = time.monotonic()
                open(os.path.join(tree, "sub", "one"), "w").close()
                vt.wait_until(lambda: len(runs()) == 2, "the first run", 60)
                self.assertGreaterEqual(starts()[0], before + 0.2, "ran before 200 ms had passed")
                # A change during a run brings exactly one more run, after it.
                open(os.path.join(tree, "two"), "w").close()
                vt.wait_until(lambda: len(starts()) == 2, "the second run", 60)
                open(os.path.join(tree, "sub", "three"), "w").close()
                vt.wait_until(lambda: len(runs()) == 6, "the run after the change during a run", 60)
                kinds = [kind for kind, _ in runs()]
                self.assertEqual(kinds, ["start", "end"] * 3)
                times = [at for _, at in runs()]
                self.assertEqual(times, sorted(times), "two runs at once")
                self.assertEqual(proc.stop(signal.SIGINT, timeout=30), 0)

    def test_the_line_counter_counts_every_clients_lines_and_ends_on_sigterm(self):
        with vt.tempdir() as d, vt.NetNS() as ns:
            tool = build(self, d, 2)
            with vt.start_cmd([tool, "7070"], ns=ns) as proc:
                # Two clients, one of which resets; retried until the server listens.
                client = ("import socket, struct, time\n"
                          "def connect(family, host):\n"
                          "    for _ in range(600):\n"
                          "        try:\n"
                          "            return socket.create_connection((host, 7070))\n"
                          "        except OSError:\n"
                          "            time.sleep(0.05)\n"
                          "    raise SystemExit('no server')\n"
                          "a = connect(socket.AF_INET, '127.0.0.1')\n"
                          "b = connect(socket.AF_INET6, '::1')\n"
                          "a.sendall(b'one\\ntwo\\n')\n"
                          "b.sendall(b'three\\n')\n"
                          "b.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
                          "b.close()\n"
                          "a.shutdown(socket.SHUT_WR)\n"
                          "a.recv(1)\n"
                          "a.close()\n")
                sent = subprocess.run(list(ns.prefix()) + ["python3", "-c", client], capture_output=True, text=True,
                                      timeout=120)
                self.assertEqual(sent.returncode, 0, sent.stderr)
                vt.wait_until(lambda: "3 lines, 0 clients" in proc.lines, f"the count: {proc.lines}", 60)
                self.assertTrue(all(re.fullmatch(r"\d+ lines, \d+ clients", line) for line in proc.lines),
                                proc.lines)
                self.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0)

    def test_the_line_counter_ends_when_its_reader_goes(self):
        with vt.tempdir() as d, vt.NetNS() as ns:
            tool = build(self, d, 2)
            self.assert_ends_with_its_reader([tool, "7070"], ns)


if __name__ == "__main__":
    unittest.main()
