# SPDX-License-Identifier: MIT
"""Every program as a tool: standard output on a full device or closed is a
failure (a non-zero status and one message on standard error), and every
program that takes arguments answers --help and -h with its usage."""
# ctest-labels: kernel

import os
import select
import signal
import subprocess
import time
import unittest

import velktest as vt

# Programs that end by themselves, with arguments that make them print.
ONE_SHOT = [
    ("demo-link-layer-request", ()),
    ("demo-link-layer-new-request", ()),
    ("demo-routing-table-request", ()),
    ("demo-routing-table-new-request", ()),
    ("demo-routing-table-del-request", ()),
    ("demo-interface-addr-request", ()),
    ("demo-interface-addr-change-request", ()),
    ("demo-traffic-control-request", ()),
    ("demo-neighbour-discovery-request", ()),
    ("demo-file-access-watcher", ("/nonexistent",)),
    ("demo-server", ()),
    ("demo-client", ()),
    ("demo-network-interface-list", ()),
    ("demo-if-address-list", ()),
    ("demo-interface-name-index", ()),
    ("demo-address-info-list", ()),
    ("demo-qp-decoder", ()),
    ("demo-qp-encoder", ()),
    ("demo-html-file-encoder", ()),
    ("demo-regular-pattern", ()),
    ("demo-word-expression", ("w",)),
    ("demo-proc-cmdline", ()),
    ("demo-file-tree-walker", ("/etc",)),
    ("demo-file-system-table", ()),
    ("demo-vfs-statistics", ()),
    ("demo-file-system-statistics", ()),
    ("demo-string-buffer", ()),
    ("demo-integer64", ()),
    ("demo-smart-array", ()),
    ("demo-str-def", ()),
    ("demo-string-tokenizer", ()),
]

# Programs that run until stopped: the line that shows they printed, the
# signal that stops them.
LONG_RUNNING = [
    ("demo-netlink-monitor", ()),
    ("demo-routing-table-monitor", ()),
    ("demo-ip-address-monitor", ()),
    ("demo-inode-watcher", ()),
    ("demo-signal-queue", ()),
    ("demo-signal-action", ()),
    ("demo-timer-watcher", ()),
    ("demo-event-descriptor", ()),
]

# Programs that take arguments: their usage text on request.
USAGE = {
    "demo-link-layer-new-request": 'Usage: {P} "up"|"down" ifindex\n {P} down 2\n',
    "demo-routing-table-new-request": "Usage: {P} destIP gatewayIP\n",
    "demo-routing-table-del-request": "Usage: {P} destIP gatewayIP\n",
    "demo-interface-addr-change-request": "Usage: {P} IPv4address(*.*.*.*) \n",
    "demo-file-access-watcher": "Usage: {P} [mount-point]\n",
    "demo-server": "Usage: {P} port \n",
    "demo-html-file-encoder": "Usage:{P} htmlFilePath encFilePath\n",
    "demo-word-expression": 'Ex. {P} "[A-z]*.h"\n',
    "demo-file-tree-walker": "Usage:{P} directory\n",
    "demo-file-system-table": "Usage: {P} [path]\n",
    "demo-vfs-statistics": "Usage: {P} [path]\n",
    "demo-file-system-statistics": "Usage: {P} [path]\n",
}

BROKEN = {
    "full": ("/dev/full", "No space left on device"),
    "closed": (None, "Bad file descriptor"),
}


def built(name):
    return os.path.exists(os.path.join(vt.BIN, name))


def launch(ns, prog, args, how):
    """Starts a program with standard output broken as named; standard error on a pipe."""
    argv = list(ns.prefix()) + [vt.program(prog)] + list(args)
    path, _ = BROKEN[how]
    out = open(path, "w") if path else None
    try:
        if out is None:
            # The program starts with descriptor 1 closed.
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=vt._env(None),
                                    pass_fds=(), close_fds=True,
                                    preexec_fn=lambda: os.close(1))
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                env=vt._env(None))
    finally:
        if out is not None:
            out.close()


class BrokenOutputTest(unittest.TestCase):
    def test_one_shot_programs_fail_and_say_so_once(self):
        with vt.NetNS() as ns:
            ns.veth()
            # Something for the neighbour dump to print.
            ns.sh("ip addr add 10.1.0.1/24 dev a0 && ip neigh add 10.1.0.9 lladdr 02:00:00:00:00:09 dev a0")
            for prog, args in ONE_SHOT:
                if not built(prog):
                    continue
                for how, (_, reason) in BROKEN.items():
                    with self.subTest(f"{prog} {how}"):
                        child = launch(ns, prog, args, how)
                        try:
                            _, err = child.communicate(timeout=60)
                        except subprocess.TimeoutExpired:
                            child.kill()
                            child.communicate(timeout=10)
                            self.fail(f"{prog} did not end")
                        self.assertNotEqual(child.returncode, 0)
                        self.assertEqual(err.decode(errors="replace"), f"{prog}: write error: {reason}\n")

    def test_long_running_programs_end_with_a_failure_status(self):
        # Stopped by a signal they end with that signal's status (never 0);
        # those that end themselves on it report the failed output.
        with vt.NetNS() as ns, vt.tempdir():
            for prog, args in LONG_RUNNING:
                if not built(prog):
                    continue
                for how in BROKEN:
                    with self.subTest(f"{prog} {how}"):
                        child = launch(ns, prog, args, how)
                        try:
                            # Let it print: poll until it has had a moment of
                            # CPU, bounded, and make sure it has not died.
                            deadline = time.monotonic() + 1.5
                            while time.monotonic() < deadline and child.poll() is None:
                                time.sleep(0.05)
                            child.send_signal(signal.SIGTERM) if child.poll() is None else None
                            _, err = child.communicate(timeout=30)
                        finally:
                            if child.poll() is None:
                                child.kill()
                                child.communicate(timeout=10)
                        self.assertNotEqual(child.returncode, 0)
                        text = err.decode(errors="replace")
                        if child.returncode > 0:
                            self.assertIn(f"{prog}: write error: ", text)


class ReaderGoneTest(unittest.TestCase):
    """`TOOL | head -c 10`: once the reader has gone, the next line fails,
    and the tool says so and ends with status 1 rather than dying of SIGPIPE."""

    def test_the_tools_report_a_reader_that_went_away(self):
        with vt.NetNS() as ns, vt.tempdir() as folder:
            counter = iter(range(1_000_000))

            def touch():
                with open(os.path.join(folder, f"f{next(counter)}"), "w"):
                    pass

            def readdress():
                ns.sh("ip addr add 10.9.9.9/32 dev lo && ip addr del 10.9.9.9/32 dev lo")

            # The program, its arguments and what makes it print again; the
            # echo server prints a status line every 10 s by itself.
            cases = [
                ("demo-file-watch", (folder,), touch),
                ("demo-event-loop", (folder,), touch),
                ("demo-net-mirror", (), readdress),
                ("demo-tcp-echo", ("7117",), lambda: None),
            ]
            for prog, args, provoke in cases:
                if not built(prog):
                    continue
                with self.subTest(prog):
                    child = subprocess.Popen(list(ns.prefix()) + [vt.program(prog)] + list(args),
                                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, env=vt._env(None))
                    try:
                        # Take 10 bytes, provoking until they come, then go away.
                        got = b""
                        deadline = time.monotonic() + 60
                        while len(got) < 10 and time.monotonic() < deadline:
                            provoke()
                            if select.select([child.stdout], [], [], 0.05)[0]:
                                piece = os.read(child.stdout.fileno(), 10 - len(got))
                                if not piece:
                                    break
                                got += piece
                        self.assertEqual(len(got), 10, f"{prog} printed too little")
                        child.stdout.close()
                        while child.poll() is None and time.monotonic() < deadline:
                            provoke()
                            time.sleep(0.05)
                        self.assertIsNotNone(child.poll(), f"{prog} did not end")
                        err = child.stderr.read().decode(errors="replace")
                    finally:
                        if child.poll() is None:
                            child.kill()
                        child.wait(timeout=10)
                        child.stderr.close()
                    self.assertEqual(child.returncode, 1, err)
                    self.assertIn(f"{prog}: write error: Broken pipe", err)


class HelpTest(unittest.TestCase):
    def test_help_prints_the_usage_and_exits_zero(self):
        for prog, text in USAGE.items():
            if not built(prog):
                continue
            expected = text.replace("{P}", vt.program(prog))
            for flag in ("--help", "-h"):
                with self.subTest(f"{prog} {flag}"):
                    with vt.tempdir() as folder:
                        result = vt.run(prog, flag, cwd=folder, timeout=30)
                        self.assertEqual(result.returncode, 0)
                        self.assertEqual(result.stdout, expected)
                        self.assertEqual(result.stderr, "")
                        self.assertEqual(os.listdir(folder), [], "help wrote a file")

    def test_help_on_a_full_device_is_a_failure(self):
        result = vt.sh(f"'{vt.program('demo-server')}' --help >/dev/full", check=False)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "demo-server: write error: No space left on device\n")

    def test_every_program_is_in_a_table(self):
        known = {prog for prog, _ in ONE_SHOT + LONG_RUNNING}
        for name in os.listdir(vt.BIN):
            if name.startswith("demo-"):
                self.assertIn(name, known | {"demo-net-mirror", "demo-file-watch", "demo-tcp-echo",
                                             "demo-event-loop", "demo-cgroup-watch",
                                             "demo-proc-watch", "demo-genl-families", "demo-ethtool"})


if __name__ == "__main__":
    unittest.main()
