# SPDX-License-Identifier: MIT
"""demo-net-mirror against what the kernel changes without a message of its
own: a link's root qdisc, a prefix route's expiry after its address's
lifetime changes, the other end of a veth pair, a route on a next-hop group
that lost a member, an expired route. Each change is made while the mirror
runs in a private namespace; its event line must come (the delay from the
start of the change is printed), and the table, live and --once, must equal
ip -j field for field after it.

ctest-labels: kernel slow
"""
import json
import os
import re
import signal
import statistics
import time
import unittest

import velktest
from test_net_mirror import expect_events, signalled_table, wait_for_agreement

BASE = """set -e
sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
ip link add b0 type veth peer name a0
ip link add d0 type veth peer name c0
ip link add f0 type veth peer name e0
for l in a0 b0 c0 d0 e0 f0; do ip link set $l up; done
ip link add ifb0 type ifb; ip link set ifb0 up
ip addr add 10.1.0.1/24 dev a0
ip addr add 10.2.0.1/24 dev c0
ip addr add 10.3.0.1/24 dev e0
ip -6 addr add 2001:db8:1::1/64 dev a0 nodad valid_lft 300 preferred_lft 200
ip nexthop add id 71 via 10.1.0.2 dev a0
ip nexthop add id 73 via 10.2.0.2 dev c0
ip nexthop add id 72 group 71/73
ip route add 10.75.0.0/16 nhid 72
ip nexthop add id 81 via 10.1.0.3 dev a0
ip nexthop add id 83 via 10.3.0.2 dev e0
ip nexthop add id 82 group 81/83
ip route add 10.85.0.0/16 nhid 82
"""

# A link's line: a change of the link (an add where the kernel already told it whole).
LINK = r'"op":"(?:add|change)","kind":"link","ifindex":\d+,"ifname":"{}".*'

# (name, command, a pattern the change's event line matches or None, patterns no line printed may match)
CASES = [
    ("a root qdisc added", "tc qdisc add dev a0 root pfifo", LINK.format("a0") + '"qdisc":"pfifo"', []),
    ("a root qdisc replaced", "tc qdisc replace dev a0 root tbf rate 1mbit burst 32kbit latency 400ms",
     LINK.format("a0") + '"qdisc":"tbf"', []),
    ("a root qdisc deleted", "tc qdisc del dev a0 root", LINK.format("a0") + '"qdisc":"noqueue"', []),
    ("an ingress qdisc is not the link's", "tc qdisc add dev a0 ingress", None, [r'"kind":"link".*"ifname":"a0"']),
    ("a class's qdisc leaves the root as it is", "tc qdisc add dev ifb0 root handle 1: htb && "
     "tc class add dev ifb0 parent 1: classid 1:1 htb rate 1mbit && tc qdisc add dev ifb0 parent 1:1 pfifo",
     LINK.format("ifb0") + '"qdisc":"htb"', []),
    ("the default qdisc back", "tc qdisc del dev ifb0 root", LINK.format("ifb0") + '"qdisc":"pfifo_fast"', []),
    ("a prefix route's expiry follows its address", "ip -6 addr change 2001:db8:1::1/64 dev a0 nodad "
     "valid_lft 50 preferred_lft 40",
     r'"op":"change","kind":"route".*"dst":"2001:db8:1::/64".*"expires":(4\d|50),', []),
    ("and ends with it", "ip -6 addr change 2001:db8:1::1/64 dev a0 nodad valid_lft forever preferred_lft forever",
     r'"op":"change","kind":"route".*"dst":"2001:db8:1::/64"(?!.*"expires")', []),
    ("a pair made while the mirror runs", "ip link add b1 type veth peer name a1",
     LINK.format("a1") + '"link":"b1"', []),
    ("its peer moved away", "ip link set b1 netns {other}",
     LINK.format("a1") + r'"link_index":\d+,"link_netnsid":\d+', []),
    ("its peer back", "ip -n {other} link set b1 netns {ns}", LINK.format("a1") + '"M-DOWN".*"link":"b1"', []),
    ("a group's member loses carrier", "ip link set d0 down",
     r'"op":"change","kind":"route".*"dst":"10.75.0.0/16","nhid":72,"gateway":"10.1.0.2"',
     [r'"op":"remove","kind":"route".*"dst":"10.75.0.0/16"']),
    ("a group's member's peer moves away", "ip link set f0 netns {other}",
     r'"op":"change","kind":"route".*"dst":"10.85.0.0/16","nhid":82,"gateway":"10.1.0.3"',
     [r'"op":"remove","kind":"route".*"dst":"10.85.0.0/16"']),
]


def wait_for_line(proc, start, pattern, timeout=30):
    """The monotonic time at which a line after start matching pattern was
    first seen (polled every 5 ms), None when none came in time."""
    regex = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(regex.search(line) for line in proc.lines[start:]):
            return time.monotonic()
        time.sleep(0.005)
    return None


def context_switches(pid):
    """Every switch of every thread of pid: a process that makes no system
    call and wakes for nothing makes none."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as status:
            for line in status:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def route_expiry(routes, dst):
    found = [r for r in routes if r.get("dst") == dst]
    return found[0].get("expires") if found else None


class NetMirrorSilent(unittest.TestCase):
    def test_each_silent_change_reaches_the_mirror(self):
        with velktest.NetNS() as ns, velktest.NetNS() as other:
            velktest.need_tool("tc", "iproute2")
            ns.sh(BASE)
            once = lambda: json.loads(ns.run("demo-net-mirror", "--once").stdout)
            with ns.start("demo-net-mirror") as proc:
                proc.expect(r'"op":"add","kind":"link"', timeout=30)
                wait_for_agreement(self, ns, lambda: signalled_table(proc))
                delays = []
                for name, command, event, never in CASES:
                    with self.subTest(name):
                        start = len(proc.lines)
                        began = time.monotonic()
                        ns.sh(command.format(ns=ns.name, other=other.name))
                        if event is not None:
                            seen = wait_for_line(proc, start, event)
                            self.assertIsNotNone(seen, f"no event matching {event}: {proc.lines[start:]}")
                            delays.append((name, seen - began))
                        wait_for_agreement(self, ns, lambda: signalled_table(proc))
                        objects, fields = wait_for_agreement(self, ns, once)
                        printed = expect_events(self, proc, start, [])
                        for pattern in never:
                            self.assertFalse([line for line in printed if re.search(pattern, line)],
                                             f"a line matching {pattern}")
                print(f"\nafter {len(CASES)} silent changes: {objects} objects, {fields} fields agree with ip -j")
                for name, delay in delays:
                    print(f"  {name}: event {delay * 1000:.0f} ms after the change began")
                if delays:
                    print(f"  median {statistics.median(d for _, d in delays) * 1000:.0f} ms, "
                          f"max {max(d for _, d in delays) * 1000:.0f} ms")
                self.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0, proc.stderr_lines)

    def test_an_expired_route_counts_below_zero_until_collected(self):
        with velktest.NetNS() as ns:
            # Collected at the namespace's next garbage collection: far off, so ip shows it meanwhile.
            ns.sh("sysctl -qw net.ipv6.route.gc_interval=600 && ip link add b0 type veth peer name a0 && "
                  "ip link set a0 up && ip link set b0 up")
            dst = "2001:db8:90::/48"
            with ns.start("demo-net-mirror") as proc:
                proc.expect(r'"op":"add","kind":"link"', timeout=30)
                ns.sh(f"ip -6 route add {dst} dev a0 expires 1")
                proc.expect(r'"op":"add","kind":"route".*"dst":"2001:db8:90::/48".*"expires":[01],', timeout=30)
                kernel = lambda: route_expiry(json.loads(ns.sh("ip -j -6 route show").stdout), dst)
                velktest.wait_until(lambda: (kernel() or 0) <= -2, "ip showing the route past its expiry", timeout=60)
                before = kernel()
                live = route_expiry(signalled_table(proc)["routes"], dst)
                printed = route_expiry(json.loads(ns.run("demo-net-mirror", "--once").stdout)["routes"], dst)
                after = kernel()
                self.assertIsNotNone(after, "the kernel collected the route during the test")
                for mine in (live, printed):
                    self.assertIsNotNone(mine)
                    self.assertTrue(after - 1 <= mine <= before + 1, f"ip {before}..{after}, mirror {mine}")
                self.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0, proc.stderr_lines)

    def test_a_mirror_with_nothing_due_wakes_for_nothing(self):
        with velktest.NetNS() as ns:
            velktest.need_tool("tc", "iproute2")
            with ns.start("demo-net-mirror") as proc:
                proc.expect(r'"op":"add","kind":"link".*"ifname":"lo"', timeout=30)
                # The changes that make it read a link again leave nothing due.
                ns.sh("tc qdisc add dev lo root pfifo")
                proc.expect(LINK.format("lo") + '"qdisc":"pfifo"', timeout=30)
                ns.sh("tc qdisc del dev lo root")
                proc.expect(LINK.format("lo") + '"qdisc":"noqueue"', timeout=30)
                # Over windows of a few seconds: the first may still see it
                # go back to sleep after its last line.
                windows = []
                for _ in range(5):
                    first = context_switches(proc.pid)
                    time.sleep(3)
                    windows.append(context_switches(proc.pid) - first)
                    if windows[-1] == 0:
                        break
                print(f"\ncontext switches of the idle mirror in 3 s windows: {windows}")
                self.assertEqual(windows[-1], 0, "the idle mirror keeps waking up")
                self.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0, proc.stderr_lines)


if __name__ == "__main__":
    unittest.main()
