# SPDX-License-Identifier: MIT
"""demo-net-mirror against iproute2 in private network namespaces.

ctest-labels: kernel slow
"""
import json
import re
import signal
import time
import unittest

import ipjson_compare
import velktest

# A namespace with most of what the kernel can hold: veth pairs, a bridge
# with a port, macvlan, ifb, vxlan, secondary and peer addresses, IPv6
# lifetimes, appended IPv4 routes, multipath in both families, blackhole,
# a gateway of the other family, tos, metrics, protocols, next-hop objects,
# proxy neighbours and a bridge's forwarding entry.
RICH = """set -e
ip link add b0 type veth peer name a0
ip link add d0 type veth peer name c0
ip link set a0 up; ip link set b0 up; ip link set c0 up; ip link set d0 up
ip link add br0 type bridge; ip link set br0 up
ip link add p1 type veth peer name p2; ip link set p2 master br0; ip link set p1 up; ip link set p2 up
ip link add mv0 link a0 type macvlan mode bridge; ip link set mv0 up
ip link add ifb0 type ifb
ip link add vx0 type vxlan id 42 dstport 4789 local 10.1.0.1 dev d0
ip link property add dev c0 altname peer-of-d0
ip addr add 10.0.0.1/24 dev a0
ip addr add 10.0.0.2/24 dev a0
ip addr add 10.5.0.1 peer 10.5.0.2 dev b0
ip addr add 10.1.0.1/24 dev d0
ip -6 addr add 2001:db8::1/64 dev d0 nodad
ip -6 addr add 2001:db8:1::1/64 dev d0 noprefixroute valid_lft 3000 preferred_lft 2000
ip route add 10.30.0.0/16 nexthop via 10.1.0.251 nexthop via 10.0.0.254 weight 3
ip route add blackhole 10.2.0.0/24 table 1000
ip route add 10.26.0.0/24 via 10.1.0.9 proto 18 mtu 1300 tos 0x10
ip route add 10.27.0.0/24 via 10.9.0.9 dev d0 proto 99 onlink
ip -6 route add 2001:db8:80::/48 from 2001:db8:1::/64 via 2001:db8::fe dev d0 pref high
ip -6 route add 2001:db8:90::/48 dev d0 expires 600
ip nexthop add id 1 via 10.1.0.7 dev d0
ip nexthop add id 2 blackhole
ip nexthop add id 4 via 10.0.0.7 dev a0
ip nexthop add id 3 group 1/4,2
ip route add 10.40.0.0/16 nhid 1
ip route add 10.41.0.0/16 nhid 3
ip neigh add proxy 10.0.0.77 dev a0
ip neigh add 10.0.0.9 lladdr 02:00:00:00:00:09 dev a0
ip neigh add 2001:db8::9 lladdr 02:00:00:00:00:19 dev d0 router
bridge fdb add 02:00:00:00:00:33 dev p2 master static
"""

# The live changes: what is done, and the events it must print (patterns).
CASES = [
    ("IPv4 routes differing only in gateway",
     "ip route add 10.24.0.0/16 via 10.1.0.251 && ip route append 10.24.0.0/16 via 10.1.0.252",
     [r'"op":"add","kind":"route".*"dst":"10.24.0.0/16","gateway":"10.1.0.251"',
      r'"op":"add","kind":"route".*"dst":"10.24.0.0/16","gateway":"10.1.0.252"']),
    ("IPv4 delete naming one gateway", "ip route del 10.24.0.0/16 via 10.1.0.251",
     [r'"op":"remove","kind":"route".*"dst":"10.24.0.0/16","gateway":"10.1.0.251"']),
    ("IPv4 replace", "ip route replace 10.24.0.0/16 via 10.1.0.253",
     [r'"kind":"route".*"dst":"10.24.0.0/16","gateway":"10.1.0.253"']),
    ("IPv6 append merges", "ip -6 route add 2001:db8:70::/48 via 2001:db8::fe dev d0 && "
     "ip -6 route append 2001:db8:70::/48 via 2001:db8::fd dev d0",
     [r'"op":"add","kind":"route".*"dst":"2001:db8:70::/48","gateway":"2001:db8::fe"',
      r'"op":"change","kind":"route".*"dst":"2001:db8:70::/48".*"nexthops":\[.*2001:db8::fd']),
    ("IPv6 delete of one hop", "ip -6 route del 2001:db8:70::/48 via 2001:db8::fe dev d0",
     [r'"op":"change","kind":"route".*"dst":"2001:db8:70::/48","gateway":"2001:db8::fd"']),
    ("IPv6 multipath loses one hop", "ip -6 route append 2001:db8:70::/48 via 2001:db8::fc dev d0 && "
     "ip -6 route del 2001:db8:70::/48 via 2001:db8::fc dev d0",
     [r'"op":"change","kind":"route".*"dst":"2001:db8:70::/48".*"nexthops"',
      r'"op":"change","kind":"route".*"dst":"2001:db8:70::/48","gateway":"2001:db8::fd"']),
    ("gateway of another family", "ip route add 10.25.0.0/24 via inet6 fe80::1 dev d0",
     [r'"op":"add","kind":"route".*"dst":"10.25.0.0/24","via":\{"family":"inet6","host":"fe80::1"\}']),
    # Metrics are part of an IPv4 route's identity: the route replaced goes, its successor comes.
    ("route metrics change", "ip route change 10.26.0.0/24 via 10.1.0.9 proto 18 mtu 1400 tos 0x10",
     [r'"op":"remove","kind":"route".*"dst":"10.26.0.0/24".*"metrics":\[\{"mtu":1300\}\]',
      r'"op":"add","kind":"route".*"dst":"10.26.0.0/24".*"metrics":\[\{"mtu":1400\}\]']),
    ("address lifetime change", "ip -6 addr change 2001:db8:1::1/64 dev d0 noprefixroute valid_lft 1000 "
     "preferred_lft 500",
     [r'"op":"change","kind":"address".*"local":"2001:db8:1::1".*"valid_life_time":(99\d|1000)']),
    ("proxy neighbour", "ip neigh add proxy 10.0.0.78 dev a0",
     [r'"op":"add","kind":"neighbour".*"dst":"10.0.0.78","dev":"a0","ifindex":\d+,"proxy":null']),
    ("forwarding entry is no neighbour", "bridge fdb add 02:00:00:00:00:44 dev p2 master static", []),
    ("next-hop replace", "ip nexthop replace id 1 via 10.1.0.8 dev d0",
     [r'"op":"change","kind":"nexthop".*"id":1,"gateway":"10.1.0.8"',
      r'"op":"change","kind":"route".*"dst":"10.40.0.0/16".*"gateway":"10.1.0.8"']),
    ("next-hop delete", "ip nexthop del id 3", [r'"op":"remove","kind":"nexthop".*"id":3']),
    ("carrier lost", "ip link set c0 down",
     [r'"op":"change","kind":"route".*"dev":"d0".*"flags":\[[^]]*"linkdown"']),
    ("carrier back", "ip link set c0 up",
     [r'"op":"change","kind":"route".*"dev":"d0".*"flags":\[\]']),
    # Apart: a route the kernel drops in silence and puts back at once may
    # be back before the mirror reads again, leaving nothing to remove.
    ("link down", "ip link set a0 down",
     [r'"op":"change","kind":"link".*"ifname":"a0"',
      r'"op":"remove","kind":"route".*"dst":"10.0.0.0/24"']),
    ("link up", "ip link set a0 up",
     [r'"op":"change","kind":"link".*"ifname":"a0"',
      r'"op":"add","kind":"route".*"dst":"10.0.0.0/24"']),
    ("rename", "ip link set p1 down && ip link set p1 name q1 && ip link set q1 up",
     [r'"op":"change","kind":"link".*"ifname":"q1"']),
    ("link moved to another namespace", "ip link set ifb0 netns {other}",
     [r'"op":"remove","kind":"link".*"ifname":"ifb0"']),
    ("link deletion", "ip link del mv0", [r'"op":"remove","kind":"link".*"ifname":"mv0"']),
]


def ip_tables(ns):
    """The kernel's tables as ip -j shows them, reduced to comparable sets."""
    links = json.loads(ns.sh("ip -j link").stdout)
    addrs = json.loads(ns.sh("ip -j addr").stdout)
    routes = json.loads(ns.sh("ip -j route show table all").stdout)
    return (
        {(l["ifindex"], l["ifname"], l["mtu"], l.get("address"), frozenset(l["flags"]) - {"M-DOWN"}) for l in links},
        {(l["ifname"], a["family"], a["local"], a["prefixlen"], a.get("address"))
         for l in addrs for a in l.get("addr_info", [])},
        {(r.get("type", "unicast"), r["dst"], r.get("dev"), r.get("table", "main"), r.get("gateway"), r.get("metric"))
         for r in routes},
    )


def mirror_tables(doc):
    """The same sets from the mirror's table document."""
    return (
        {(l["ifindex"], l["ifname"], l["mtu"], l.get("address"), frozenset(l["flags"])) for l in doc["links"]},
        {(a["ifname"], a["family"], a["local"], a["prefixlen"], a.get("address")) for a in doc["addresses"]},
        {(r["type"], r["dst"], r.get("dev"), r["table"], r.get("gateway"), r.get("metric")) for r in doc["routes"]},
    )


def table_docs(proc):
    return [json.loads(line) for line in proc.lines if line.startswith('{"links":')]


def wait_for_table_match(testcase, ns, proc, timeout=90):
    """Asks for the table (SIGUSR1) until it equals the kernel's; the last difference on failure."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        before = len(table_docs(proc))
        proc.send(signal.SIGUSR1)
        until = time.monotonic() + 10
        while len(table_docs(proc)) <= before and time.monotonic() < until:
            time.sleep(0.05)
        docs = table_docs(proc)
        if len(docs) > before:
            kernel = ip_tables(ns)
            mine = mirror_tables(docs[-1])
            if kernel == mine:
                return docs[-1]
            last = [(name, sorted(map(str, k - m))[:10], sorted(map(str, m - k))[:10])
                    for name, k, m in zip(("links", "addresses", "routes"), kernel, mine) if k != m]
        time.sleep(0.2)
    testcase.fail(f"the mirror's table never matched ip -j; kernel-only / mirror-only: {last}")


def agreement(ns, doc):
    return ipjson_compare.compare(ipjson_compare.kernel_tables(ns), ipjson_compare.mirror_tables(doc))


def wait_for_agreement(testcase, ns, table, timeout=90):
    """Asks for the mirror's table (table() gives one) until it equals ip -j
    field for field; (objects, fields) compared. The kernel finishes some
    changes on its own later (duplicate address detection, carrier), so
    both are read again until they agree."""
    deadline = time.monotonic() + timeout
    wrong = None
    while time.monotonic() < deadline:
        doc = table()
        if doc is not None:
            objects, fields, wrong = agreement(ns, doc)
            if not wrong:
                return objects, fields
        time.sleep(0.3)
    testcase.fail(f"the mirror never agreed with ip -j; left: {wrong[:20] if wrong else wrong}")


def expect_events(testcase, proc, start, patterns):
    """The event lines printed since line start; each pattern must match one."""
    printed = [line for line in proc.lines[start:] if line.startswith('{"op":')]
    for pattern in patterns:
        testcase.assertTrue(any(re.search(pattern, line) for line in printed),
                            f"no event matching {pattern}; printed: {printed}")
    return printed


def signalled_table(proc):
    before = len(table_docs(proc))
    proc.send(signal.SIGUSR1)
    if not velktest.poll_until(lambda: len(table_docs(proc)) > before, timeout=15):
        return None
    return table_docs(proc)[-1]


class NetMirrorArguments(unittest.TestCase):
    def test_help_and_bad_arguments(self):
        for args in (["--help"], ["-h"]):
            result = velktest.run("demo-net-mirror", *args)
            self.assertEqual(result.returncode, 0)
            self.assertIn("usage: demo-net-mirror [--rcvbuf BYTES] [--once]", result.stdout)
        for args in (["--rcvbuf"], ["--rcvbuf", "12x"], ["--rcvbuf", "0"], ["--rcvbuf", "-5"], ["--rcvbuf", " 9"],
                     ["--rcvbuf", "99999999999"], ["--bogus"]):
            result = velktest.run("demo-net-mirror", *args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stdout, "", args)
            self.assertIn("demo-net-mirror:", result.stderr, args)


class NetMirrorKernel(unittest.TestCase):
    def test_once_prints_the_tables_as_ip_shows_them(self):
        with velktest.NetNS() as ns:
            ns.veth()
            ns.sh("ip addr add 10.0.0.1/24 dev a0 && ip addr add 10.5.0.1 peer 10.5.0.2 dev b0 && "
                  "ip -6 addr add 2001:db8::1/64 dev a0 nodad && ip route add 10.1.0.0/16 via 10.0.0.2 metric 5 && "
                  "ip route add blackhole 10.2.0.0/24 table 1000 && ip -6 route add unreachable 2001:db8:5::/48 && "
                  "ip neigh add 10.0.0.9 lladdr 02:00:00:00:00:09 dev a0")
            result = ns.run("demo-net-mirror", "--once")
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.splitlines()
            self.assertEqual(len(lines), 1)
            doc = json.loads(lines[0])
            self.assertEqual(sorted(doc), ["addresses", "links", "neighbours", "nexthops", "routes", "rules"])
            kernel = ip_tables(ns)
            mine = mirror_tables(doc)
            # DAD and carrier may still move on: compare with a fresh look only if they differ.
            if kernel != mine:
                mine = mirror_tables(json.loads(ns.run("demo-net-mirror", "--once").stdout))
                kernel = ip_tables(ns)
            self.assertEqual(kernel, mine)
            neigh = json.loads(ns.sh("ip -j neigh").stdout)
            self.assertIn({"dst": "10.0.0.9", "dev": "a0", "lladdr": "02:00:00:00:00:09", "state": ["PERMANENT"]},
                          neigh)
            # The same, with the link's ifindex beside its name.
            a0 = next(l["ifindex"] for l in doc["links"] if l["ifname"] == "a0")
            self.assertIn({"dst": "10.0.0.9", "dev": "a0", "ifindex": a0, "lladdr": "02:00:00:00:00:09",
                           "state": ["PERMANENT"]}, doc["neighbours"])

    def test_once_into_a_reader_that_leaves_is_a_write_error(self):
        with velktest.NetNS() as ns:
            # More table than a pipe holds, so writes go on after the reader left.
            ns.sh("for i in $(seq 0 2999); do echo route add 10.$((i / 250)).$((i % 250)).0/24 dev lo; done | "
                  "ip -batch -")
            mirror = velktest.program("demo-net-mirror")
            result = ns.sh(f"{mirror} --once | head -c 10 >/dev/null; echo \"status ${{PIPESTATUS[0]}}\"")
            self.assertEqual(result.stdout, "status 1\n")
            self.assertEqual(result.stderr, "demo-net-mirror: write error: Broken pipe\n")

    def test_overrun_and_silent_removals_leave_an_exact_table(self):
        with velktest.NetNS() as ns:
            ns.veth()
            ns.sh("ip addr add 10.0.0.1/24 dev a0")
            with ns.start("demo-net-mirror", "--rcvbuf", "4096") as proc:
                proc.expect(r'"op":"add","kind":"link".*"ifname":"b0"', timeout=30)
                proc.send(signal.SIGUSR1)
                proc.expect(r'^\{"links":', timeout=30)
                adds = "".join(f"address add 10.{100 + i // 250}.{i % 250}.1/32 dev a0\n" for i in range(3000))
                routes = "".join(f"route add 10.{200 + i // 250}.{i % 250}.0/24 via 10.0.0.2\n" for i in range(2000))
                ns.sh("ip -batch -", input=adds, timeout=120)
                ns.sh("ip -batch -", input=routes, timeout=120)
                # A link with an address and a route, then deleted: the kernel drops the
                # route without saying so.
                ns.sh("ip link add d0 type veth peer name c0 && ip link set c0 up && ip link set d0 up && "
                      "ip addr add 10.7.0.1/24 dev c0 && ip route add 10.8.0.0/16 via 10.7.0.2 dev c0 && "
                      "ip route del 10.200.0.0/24 && ip link del d0")
                doc = wait_for_table_match(self, ns, proc)
                self.assertTrue(any('"resync"' in line for line in proc.lines), "no resync was printed")
                self.assertFalse(any(r["dst"].startswith("10.8.") or r["dst"].startswith("10.7.")
                                     for r in doc["routes"]))
                self.assertEqual(sum(1 for a in doc["addresses"] if a["local"].startswith("10.1")), 3000)
                code = proc.stop(signal.SIGTERM, timeout=30)
                self.assertEqual(code, 0, proc.stderr_lines)
                self.assertGreater(len(table_docs(proc)), 0)
                self.assertTrue(proc.lines[-1].startswith('{"links":'), "SIGTERM prints the table last")
                for line in proc.lines:
                    json.loads(line)  # every line is JSON


class NetMirrorExact(unittest.TestCase):
    def test_once_equals_ip_field_for_field(self):
        with velktest.NetNS() as ns:
            ns.sh(RICH)
            once = lambda: json.loads(ns.run("demo-net-mirror", "--once").stdout)
            objects, fields = wait_for_agreement(self, ns, once)
            print(f"\n--once: {objects} objects, {fields} fields agree with ip -j")
            doc = once()
            self.assertFalse(any(n["dst"] == "02:00:00:00:00:33" for n in doc["neighbours"]),
                             "a forwarding entry is listed as a neighbour")
            a0 = next(l["ifindex"] for l in doc["links"] if l["ifname"] == "a0")
            self.assertIn({"dst": "10.0.0.77", "dev": "a0", "ifindex": a0, "proxy": None}, doc["neighbours"])

    def test_live_changes_keep_the_table_exact(self):
        with velktest.NetNS() as ns, velktest.NetNS() as other:
            ns.sh(RICH)
            with ns.start("demo-net-mirror") as proc:
                # SIGUSR1 is handled once the first dump is under way.
                proc.expect(r'"op":"add","kind":"link"', timeout=30)
                wait_for_agreement(self, ns, lambda: signalled_table(proc))
                for name, command, events in CASES:
                    with self.subTest(name):
                        start = len(proc.lines)
                        ns.sh(command.format(other=other.name))
                        objects, fields = wait_for_agreement(self, ns, lambda: signalled_table(proc))
                        printed = expect_events(self, proc, start, events)
                        self.assertFalse(any('"kind":"neighbour"' in line and '"dst":"02:' in line
                                             for line in printed), f"{name}: a forwarding entry as a neighbour")
                print(f"\nafter {len(CASES)} live changes: {objects} objects, {fields} fields agree with ip -j")
                self.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0, proc.stderr_lines)


# A namespace with something in every table, and routes in two tables.
TABLES = """set -e
ip link add b0 type veth peer name a0
ip link set a0 up; ip link set b0 up
ip addr add 10.0.0.1/24 dev a0
ip -6 addr add 2001:db8::1/64 dev a0 nodad
ip route add 10.1.0.0/16 via 10.0.0.2
ip route add 10.2.0.0/16 via 10.0.0.2 table 100
ip -6 route add 2001:db8:5::/48 via 2001:db8::2
ip -6 route add 2001:db8:6::/48 via 2001:db8::2 table 100
ip nexthop add id 1 via 10.0.0.3 dev a0
ip route add 10.3.0.0/16 nhid 1
ip neigh add 10.0.0.9 lladdr 02:00:00:00:00:09 dev a0
ip rule add pref 100 table 100
"""


def chosen(kernel, kinds, routes=lambda r: True):
    """The kernel's tables of kinds only, and of the routes those routes accepts."""
    return {kind: [o for o in objs if kind != "routes" or routes(o)] for kind, objs in kernel.items()
            if kind in kinds}


class NetMirrorTables(unittest.TestCase):
    def test_help_names_every_option_and_table(self):
        result = velktest.run("demo-net-mirror", "--help")
        self.assertEqual(result.returncode, 0)
        for word in ("--rcvbuf", "--once", "--tables", "--route-table", "--route-family", "--poll-neighbours", "--help", "links",
                     "addresses", "routes", "neighbours", "nexthops", "rules"):
            self.assertIn(word, result.stdout)
        for args in (["--tables", "bogus"], ["--tables", ""], ["--tables", "routes,"], ["--tables", "routes,,links"],
                     ["--tables"], ["--route-table", "0"], ["--route-table", "mian"], ["--route-table", "4294967296"],
                     ["--route-family", "inet4"], ["--route-family"]):
            result = velktest.run("demo-net-mirror", *args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stdout, "", args)
            self.assertIn("usage: demo-net-mirror", result.stderr, args)

    def test_once_prints_only_the_tables_asked_as_ip_shows_them(self):
        main4 = lambda r: r.get("table", "main") == "main" and r["family"] == "inet"
        cases = [
            (["--tables", "routes,links"], {"links", "routes"}, lambda r: True),
            (["--tables", "link,neighbour,rule"], {"links", "neighbours", "rules"}, lambda r: True),
            (["--tables", "routes", "--route-table", "main", "--route-family", "inet"], {"routes"}, main4),
            (["--tables", "routes", "--route-table", "100"], {"routes"}, lambda r: r.get("table") == "100"),
            (["--route-family", "inet6"], set(ipjson_compare.FIELDS), lambda r: r["family"] == "inet6"),
        ]
        with velktest.NetNS() as ns:
            ns.sh(TABLES)
            for args, kinds, routes in cases:
                with self.subTest(" ".join(args)):
                    def table():
                        result = ns.run("demo-net-mirror", "--once", *args)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        doc = json.loads(result.stdout)
                        self.assertEqual(set(doc), kinds)
                        return doc
                    deadline = time.monotonic() + 60
                    while True:
                        doc = table()
                        kernel = chosen(ipjson_compare.kernel_tables(ns), kinds, routes)
                        objects, fields, wrong = ipjson_compare.compare(kernel, ipjson_compare.mirror_tables(doc))
                        if not wrong or time.monotonic() > deadline:
                            break
                        time.sleep(0.3)
                    self.assertEqual(wrong, [])
                    self.assertGreater(objects, len(kinds))
                    if "routes" in kinds:
                        self.assertTrue(doc["routes"], "no route at all")

    def test_live_lines_are_those_of_the_tables_asked(self):
        with velktest.NetNS() as ns:
            ns.sh(TABLES)
            with ns.start("demo-net-mirror", "--tables", "routes,links", "--route-table", "main") as proc:
                proc.expect(r'"op":"add","kind":"route"', timeout=30)
                start = len(proc.lines)
                ns.sh("ip neigh add 10.0.0.10 lladdr 02:00:00:00:00:0a dev a0 && ip rule add pref 200 table 200 && "
                      "ip nexthop add id 2 via 10.0.0.4 dev a0 && ip addr add 10.0.0.20/24 dev a0 && "
                      "ip route add 10.5.0.0/16 via 10.0.0.2 table 100 && ip route add 10.4.0.0/16 via 10.0.0.2 && "
                      "ip link set a0 mtu 1400")
                wanted = [r'"op":"change","kind":"link".*"mtu":1400', r'"op":"add","kind":"route".*"dst":"10.4.0.0/16"']
                velktest.poll_until(lambda: all(any(re.search(p, line) for line in proc.lines[start:]) for p in wanted),
                                    timeout=30)
                expect_events(self, proc, start, wanted)
                doc = signalled_table(proc)
                self.assertEqual(set(doc), {"links", "routes"})
                printed = [json.loads(line) for line in proc.lines[start:] if line.startswith('{"op":')]
                self.assertEqual({e["kind"] for e in printed}, {"link", "route"})
                self.assertFalse([e for e in printed if e["kind"] == "route" and e.get("table", "main") != "main"])
                self.assertFalse([r for r in doc["routes"] if r["table"] != "main"])
                self.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0, proc.stderr_lines)


if __name__ == "__main__":
    unittest.main()
