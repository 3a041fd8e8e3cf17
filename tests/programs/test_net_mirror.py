# SPDX-License-Identifier: MIT
"""demo-net-mirror against iproute2 in private network namespaces.

ctest-labels: kernel slow
"""
import json
import signal
import time
import unittest

import velktest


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
            self.assertEqual(sorted(doc), ["addresses", "links", "neighbours", "routes"])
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
            self.assertIn({"dst": "10.0.0.9", "dev": "a0", "lladdr": "02:00:00:00:00:09", "state": ["PERMANENT"]},
                          doc["neighbours"])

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


if __name__ == "__main__":
    unittest.main()
