# SPDX-License-Identifier: MIT
"""demo-net-mirror and the neighbours the kernel makes or changes without a
notification (proxy entries, entries made FAILED or INCOMPLETE, entries made
as it sends, the multicast entries of a link that comes up): each change
compared with ip -j field for field and timed from when ip shows it to the
mirror's event line. Also: a resync during a burst prints each change once,
and a mirror with nothing due sleeps.

ctest-labels: kernel slow
"""
import collections
import json
import re
import signal
import statistics
import time
import unittest

import velktest
from test_net_mirror import signalled_table, wait_for_agreement

BASE = """set -e
sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
ip link add b0 type veth peer name a0
ip link set a0 up; ip link set b0 up
ip addr add 10.1.0.1/16 dev a0
ip -6 addr add 2001:db8:5::1/64 dev lo
ip link add vx6 type vxlan id 77 dstport 4789 local 2001:db8:5::1 remote 2001:db8:5::2 dev lo
"""

SEND = "python3 -c 'import socket,sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b\"x\", (sys.argv[1], 9))' "


def neighbour(dst, dev, proxy=False, state=None):
    """A predicate on ip -j neigh's list: the entry is there (in that state)."""
    def there(entries):
        return any(n["dst"] == dst and n.get("dev", dev) == dev and ("proxy" in n) == proxy
                   and (state is None or n.get("state") == [state]) for n in entries)
    return there


def gone(dst, dev, proxy=False):
    return lambda entries: not neighbour(dst, dev, proxy)(entries)


# Where the kernel says nothing and nothing else happens on the link, only a
# re-read sees the change, and the mirror reads a link's neighbours only while
# something makes it due: BESIDE is a change it is told of on the same link.
BESIDE = "ip neigh replace 10.1.0.5 lladdr 02:00:00:00:00:{:02x} dev a0 && "

# (name, command, beside another change, what ip -j shows once it is done, the mirror's event line)
CASES = [
    ("proxy added", "ip neigh add proxy 10.1.0.77 dev a0", True, neighbour("10.1.0.77", "a0", proxy=True),
     r'"op":"add","kind":"neighbour","dst":"10.1.0.77","dev":"a0","ifindex":\d+,"proxy":null'),
    ("proxy deleted", "ip neigh del proxy 10.1.0.77 dev a0", True, gone("10.1.0.77", "a0", proxy=True),
     r'"op":"remove","kind":"neighbour","dst":"10.1.0.77","dev":"a0"'),
    # The kernel joins a multicast group for an IPv6 proxy entry, and says so.
    ("IPv6 proxy added", "ip -6 neigh add proxy 2001:db8::77 dev a0", False,
     neighbour("2001:db8::77", "a0", proxy=True),
     r'"op":"add","kind":"neighbour","dst":"2001:db8::77","dev":"a0","ifindex":\d+,"proxy":null'),
    ("IPv6 proxy deleted", "ip -6 neigh del proxy 2001:db8::77 dev a0", False,
     gone("2001:db8::77", "a0", proxy=True), r'"op":"remove","kind":"neighbour","dst":"2001:db8::77"'),
    ("made FAILED", "ip neigh add 10.1.0.80 dev a0 nud failed", True, neighbour("10.1.0.80", "a0", state="FAILED"),
     r'"op":"add","kind":"neighbour","dst":"10.1.0.80".*"state":\["FAILED"\]'),
    ("made INCOMPLETE", "ip neigh add 10.1.0.81 dev a0 nud incomplete", True,
     neighbour("10.1.0.81", "a0", state="INCOMPLETE"),
     r'"op":"add","kind":"neighbour","dst":"10.1.0.81".*"state":\["INCOMPLETE"\]'),
    ("FAILED made INCOMPLETE", "ip neigh change 10.1.0.80 dev a0 nud incomplete", True,
     neighbour("10.1.0.80", "a0", state="INCOMPLETE"),
     r'"op":"change","kind":"neighbour","dst":"10.1.0.80".*"state":\["INCOMPLETE"\]'),
    ("made as the kernel sends", SEND + "10.1.0.98", True, neighbour("10.1.0.98", "a0"),
     r'"op":"add","kind":"neighbour","dst":"10.1.0.98","dev":"a0"'),
    # Alone, it is told of once the kernel gives up (FAILED, 3 s later here).
    ("made as the kernel sends, alone", SEND + "10.1.0.99", False, neighbour("10.1.0.99", "a0"),
     r'"op":"add","kind":"neighbour","dst":"10.1.0.99","dev":"a0"'),
    ("an IPv6 vxlan's remote on lo", "ip link set vx6 up", False, neighbour("2001:db8:5::1", "lo"),
     r'"op":"add","kind":"neighbour","dst":"2001:db8:5::1","dev":"lo"'),
    ("a bridge's multicast entries", "ip link add br1 type bridge && ip link set br1 up", False,
     neighbour("ff02::2", "br1", state="NOARP"), r'"op":"add","kind":"neighbour","dst":"ff02::2","dev":"br1"'),
    ("a macvlan's multicast entries", "ip link add mv1 link a0 type macvlan mode bridge && ip link set mv1 up",
     False, neighbour("ff02::2", "mv1", state="NOARP"),
     r'"op":"add","kind":"neighbour","dst":"ff02::2","dev":"mv1"'),
]


def ip_neighbours(ns):
    return json.loads(ns.sh("ip -j neigh show nud all").stdout or "[]") + \
        json.loads(ns.sh("ip -j neigh show proxy").stdout or "[]")


def delay(testcase, ns, proc, start, shown, pattern, timeout=60):
    """Seconds from when ip -j first shows the change to the mirror's line
    for it (negative when the mirror was first)."""
    found = re.compile(pattern)
    seen_ip = seen_mirror = None
    deadline = time.monotonic() + timeout
    while (seen_ip is None or seen_mirror is None) and time.monotonic() < deadline:
        now = time.monotonic()
        if seen_mirror is None and any(found.search(line) for line in proc.lines[start:]):
            seen_mirror = now
        if seen_ip is None and shown(ip_neighbours(ns)):
            seen_ip = now
        time.sleep(0.02)
    testcase.assertIsNotNone(seen_ip, f"ip -j never showed the change; {ip_neighbours(ns)}")
    testcase.assertIsNotNone(seen_mirror, f"no line matching {pattern}; printed: {proc.lines[start:]}")
    return seen_mirror - seen_ip


def switches(pid):
    """The process's voluntary context switches: it makes one each time it wakes up."""
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^voluntary_ctxt_switches:\s*(\d+)", status.read(), re.M).group(1))


def asleep(pid, seconds=2.0):
    before = switches(pid)
    time.sleep(seconds)
    return switches(pid) == before


def run_cases(testcase, ns, proc, cases, title, beside):
    """Makes each change (beside a notified one where the row asks and beside
    is set), times the mirror's line for it from when ip -j shows it, checks
    the tables agree, prints the delays and stops the mirror."""
    delays = {}
    for row, (name, command, notified, shown, event) in enumerate(cases):
        with testcase.subTest(name):
            start = len(proc.lines)
            ns.sh((BESIDE.format(row) if beside and notified else "") + command)
            delays[name] = delay(testcase, ns, proc, start, shown, event)
            wait_for_agreement(testcase, ns, lambda: signalled_table(proc))
    print(f"\n{title}: " + ", ".join(f"{name} {seconds:.2f} s" for name, seconds in delays.items()))
    testcase.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0, proc.stderr_lines)


class NetMirrorSilentNeighbours(unittest.TestCase):
    def test_each_silent_change_is_printed_and_the_table_stays_exact(self):
        with velktest.NetNS() as ns:
            ns.sh(BASE)
            with ns.start("demo-net-mirror") as proc:
                proc.expect(r'"op":"add","kind":"link"', timeout=30)
                wait_for_agreement(self, ns, lambda: signalled_table(proc))
                run_cases(self, ns, proc, CASES, "delay from ip -j to the mirror's line", beside=True)

    def test_a_mirror_with_nothing_due_sleeps(self):
        """Idle, the mirror makes no system call (it never wakes up); an IPv6
        proxy entry added then wakes it (the kernel joins a multicast group
        for it), and once its watch of the link is over it sleeps again."""
        with velktest.NetNS() as ns:
            ns.veth()
            with ns.start("demo-net-mirror") as proc:
                proc.expect(r'"op":"add","kind":"link"', timeout=30)
                self.assertTrue(velktest.poll_until(lambda: asleep(proc.pid), timeout=60, step=0),
                                "the mirror never went to sleep")
                start = len(proc.lines)
                ns.sh("ip -6 neigh add proxy 2001:db8::90 dev a0")
                proc.expect(r'"op":"add","kind":"neighbour","dst":"2001:db8::90","dev":"a0".*"proxy":null', timeout=30)
                self.assertTrue(velktest.poll_until(lambda: asleep(proc.pid), timeout=60, step=0),
                                "the mirror kept waking up after its watch of the link")
                self.assertEqual([line for line in proc.lines[start:] if line.startswith('{"op":')][1:], [])
                self.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0, proc.stderr_lines)


class NetMirrorPolledNeighbours(unittest.TestCase):
    QUIET = ("proxy added", "proxy deleted", "made FAILED", "made INCOMPLETE", "FAILED made INCOMPLETE")

    def test_quiet_links_are_polled_when_asked(self):
        """With --poll-neighbours the changes the kernel never tells of are
        seen on a link nothing else has touched for longer than the mirror's
        watch after a link comes up (20 s)."""
        with velktest.NetNS() as ns:
            ns.sh(BASE)
            with ns.start("demo-net-mirror", "--poll-neighbours") as proc:
                proc.expect(r'"op":"add","kind":"link"', timeout=30)
                wait_for_agreement(self, ns, lambda: signalled_table(proc))
                time.sleep(22)  # past the watch every link gets when it comes up
                quiet = [case for case in CASES if case[0] in self.QUIET]
                run_cases(self, ns, proc, quiet, "polled, delay from ip -j to the mirror's line", beside=False)


def lines_per_key(lines):
    ops = collections.defaultdict(list)
    for line in lines:
        event = json.loads(line)
        if event["op"] in ("add", "change", "remove"):
            ops[(event["kind"], event.get("dst"), event.get("dev"))].append(event["op"])
    return ops


class NetMirrorResyncDuringChurn(unittest.TestCase):
    def test_a_resync_prints_each_change_once(self):
        """Stopped during a burst (its socket overruns), then going on while
        the burst goes on: each neighbour and route added is printed added
        once, each deleted removed once, never added again."""
        count = 5000
        neighbours = [f"10.1.{i >> 8}.{i & 255}" for i in range(2, count + 2)]
        routes = [f"10.9.{i >> 8}.{i & 255}/32" for i in range(count)]
        # Neighbours and routes in turn, so that both tables move while they are read again.
        adds = [f"neigh add {a} lladdr 02:00:00:00:{int(a.split('.')[2]):02x}:{int(a.split('.')[3]):02x} dev a0\n"
                f"route add {r} dev a0\n" for a, r in zip(neighbours, routes)]
        dels = [f"neigh del {a} dev a0\nroute del {r} dev a0\n" for a, r in zip(neighbours, routes)]
        with velktest.NetNS() as ns:
            ns.veth()
            ns.sh("ip addr add 10.1.0.1/16 dev a0")
            with ns.start("demo-net-mirror", "--rcvbuf", "4096") as proc:
                proc.expect(r'"op":"add","kind":"link"', timeout=30)
                wait_for_agreement(self, ns, lambda: signalled_table(proc))
                for name, batch, expected in (("adds", adds, ["add"]), ("deletions", dels, ["remove"])):
                    with self.subTest(name):
                        start = len(proc.lines)
                        part = len(batch) // 5
                        proc.send(signal.SIGSTOP)
                        try:
                            ns.sh("ip -batch -", input="".join(batch[:part]), timeout=120)
                        finally:
                            proc.send(signal.SIGCONT)
                        ns.sh("ip -batch -", input="".join(batch[part:]), timeout=120)
                        wait_for_agreement(self, ns, lambda: signalled_table(proc))
                        printed = [line for line in proc.lines[start:] if line.startswith('{"op":')]
                        resyncs = sum(1 for line in printed if line == '{"op":"resync"}')
                        self.assertGreater(resyncs, 0, "the burst forced no resync")
                        ops = lines_per_key(printed)
                        keys = [("neighbour", a, "a0") for a in neighbours] + \
                            [("route", r[:-len("/32")], "a0") for r in routes]
                        # A neighbour being deleted may be read FAILED first: the kernel's own step.
                        steps = lambda key: [op for op in ops.get(key, []) if op != "change" or expected == ["add"]]
                        wrong = {key: ops.get(key) for key in keys if steps(key) != expected}
                        print(f"\n{name}: {resyncs} resyncs, {len(printed)} lines, {len(wrong)} keys printed wrong")
                        self.assertEqual(dict(list(wrong.items())[:10]), {})
                self.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0, proc.stderr_lines)


if __name__ == "__main__":
    unittest.main()
