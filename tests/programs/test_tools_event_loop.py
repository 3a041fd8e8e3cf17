# SPDX-License-Identifier: MIT
"""demo-event-loop in a private network namespace: link events checked
against ip -j, file events in DIR, the one-second timer, signals, arguments."""
# ctest-labels: kernel

import json
import os
import signal
import time
import unittest

import velktest as vt


def records(proc, event):
    return [r for r in (json.loads(line) for line in proc.lines) if r["event"] == event]


class EventLoopTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_links_files_timer_and_sigterm_in_one_loop(self):
        with vt.NetNS() as ns, vt.tempdir() as d:
            with ns.start("demo-event-loop", d) as proc:
                first = json.loads(proc.expect(r'"event":"timer"', timeout=10).string)
                self.assertEqual(first["count"], 1)
                self.assertRegex(first["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                ns.veth(up=False)
                ns.sh("ip link set a0 up")
                proc.expect(r'"ifname":"a0","flags":\[[^]]*"UP"', timeout=10)
                with open(os.path.join(d, 'odd"name\n'), "w") as f:
                    f.write("x")
                proc.expect(r'"kind":"modify"', timeout=10)
                proc.expect(r'"event":"timer","count":2', timeout=10)
                self.assertEqual(proc.stop(signal.SIGTERM), 0)
            links = records(proc, "link")
            peer = {l["ifname"]: l for l in json.loads(ns.sh("ip -j link show").stdout)}
            last = {}
            for link in links:
                last[link["ifname"]] = link
            self.assertEqual(last["a0"]["ifindex"], 2)
            self.assertEqual(last["b0"]["ifindex"], 3)
            self.assertEqual(last["a0"]["flags"], [f for f in peer["a0"]["flags"] if f not in ("M-DOWN", "NO-CARRIER")])  # ip's own notes
            files = records(proc, "file")
            path = os.path.join(d, 'odd"name\n')
            self.assertIn(("create", path), [(f["kind"], f["path"]) for f in files])
            self.assertIn(("modify", path), [(f["kind"], f["path"]) for f in files])
            self.assertEqual(records(proc, "signal"), [{"time": records(proc, "signal")[0]["time"],
                                                        "event": "signal", "signal": "SIGTERM"}])
            counts = [t["count"] for t in records(proc, "timer")]
            self.assertEqual(counts, list(range(1, len(counts) + 1)))

    def test_sigint_ends_it_with_status_zero(self):
        with vt.NetNS() as ns, vt.tempdir() as d:
            with ns.start("demo-event-loop", d) as proc:
                proc.expect(r'"event":"timer"', timeout=10)
                began = time.monotonic()
                self.assertEqual(proc.stop(signal.SIGINT), 0)
                self.assertLess(time.monotonic() - began, 2)
            self.assertEqual(records(proc, "signal")[-1]["signal"], "SIGINT")


class EventLoopArgumentsTest(unittest.TestCase):
    def test_help_and_bad_arguments(self):
        for flag in ("--help", "-h"):
            result = vt.run("demo-event-loop", flag)
            self.assertEqual(result.returncode, 0)
            self.assertTrue(result.stdout.startswith("Usage: "))
        for args in ([], ["a", "b"]):
            result = vt.run("demo-event-loop", *args)
            self.assertEqual(result.returncode, 2)
            self.assertTrue(result.stderr.startswith("Usage: "))
        result = vt.run("demo-event-loop", "/nonexistent/velk")
        self.assertEqual(result.returncode, 1)
        self.assertIn("No such file or directory", result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
