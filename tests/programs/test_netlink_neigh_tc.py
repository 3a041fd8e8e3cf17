# SPDX-License-Identifier: MIT
# ctest-labels: kernel
"""The neighbour and queueing-discipline dumps against the kernel, each in
its own network namespace, checked against what iproute2 reports."""

import json
import os
import re
import struct
import unittest

import routes_support as rs
import velktest as vt

QDISCS = "demo-traffic-control-request"


def signed(handle):
    return handle - (1 << 32) if handle & 0x80000000 else handle


class NeighbourDump(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_lists_the_ipv4_neighbours_and_ends_by_itself(self):
        with vt.NetNS() as ns:
            rs.lab(ns)
            ns.sh("ip addr add 10.3.0.1/24 dev b0")
            ns.sh("ip neigh add 10.1.2.9 lladdr 02:00:00:00:00:09 dev a0 nud permanent")
            ns.sh("ip neigh add 10.3.0.7 lladdr 02:00:00:00:00:07 dev b0 nud permanent")
            ns.sh("ip neigh add 10.1.2.10 lladdr 02:00:00:00:00:0a dev a0 nud stale")
            ns.sh("ip -6 neigh add fd00::9 lladdr 02:00:00:00:00:99 dev a0 nud permanent")
            # The kernel sends the done message behind the entries, in the same datagram.
            result, _, received = rs.traced(self, ns, "demo-neighbour-discovery-request")
            self.assertEqual(result.returncode, 0)
            self.assertEqual(received[-1][-20:][4:6], struct.pack("=H", 3), "done message closes the last datagram")
            self.assertGreater(len(rs.messages(received[-1])), 1)
            expected = {(entry["dst"], entry["lladdr"]) for entry in json.loads(ns.sh("ip -4 -j neigh show").stdout)}

        shown = [rs.fields(b) for b in rs.blocks(result.stdout)]
        self.assertEqual({(f["NDA_DST"], f["NDA_LLADDR"]) for f in shown}, expected)
        self.assertEqual(len(shown), 3)
        by_address = {f["NDA_DST"]: f for f in shown}
        nine = by_address["10.1.2.9"]
        self.assertEqual(nine["NLMSGHDR type"], "RTM_NEWNEIGH")
        self.assertEqual(nine["NLMSGHDR seq"], "100")
        self.assertEqual(nine["NDMSG family"], "AF_INET")
        self.assertEqual(nine["NDMSG state"], "PERMANENT")
        self.assertEqual(nine["NDMSG type"], "RTN_UNICAST")
        self.assertEqual(nine["NDMSG ifindex"], str(rs.A0))
        self.assertEqual(nine["NDA_LLADDR"], "02:00:00:00:00:09")
        self.assertRegex(nine["NDA_CACHEINFO"], r"^confirmed=-?\d+, used=-?\d+, updated=-?\d+, refcnt=-?\d+$")
        self.assertEqual(by_address["10.3.0.7"]["NDMSG ifindex"], str(rs.B0))
        self.assertEqual(by_address["10.1.2.10"]["NDMSG state"], "STALE")


def qdisc_lab(ns):
    """htb at the root of b0, ingress on a0; lo and a0 keep their noqueue root."""
    rs.lab(ns)
    ns.sh("tc qdisc add dev b0 root handle 8001: htb default 10 && tc qdisc add dev a0 ingress")


def listed_by_tc(ns):
    links = {link["ifname"]: link["ifindex"] for link in json.loads(ns.sh("ip -j link show").stdout)}
    found = []
    for q in json.loads(ns.sh("tc -j qdisc show").stdout):
        handle = int(q["handle"].rstrip(":") or "0", 16) << 16
        parent = "TC_H_ROOT" if q.get("root") else {"ffff:fff1": "TC_H_INGRESS"}.get(q.get("parent"), "")
        found.append((links[q["dev"]], q["kind"], signed(handle), parent))
    return found


def listed_by_program(stdout):
    found = []
    for block in rs.blocks(stdout):
        f = rs.fields(block)
        found.append((int(f["TCMSG ifindex"]), f["TCA_KIND"], int(f["TCMSG handle"]), f["TCMSG parent"]))
    return found


class QdiscDump(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_shows_and_saves_every_qdisc_and_ends_by_itself(self):
        with vt.NetNS() as ns, vt.tempdir() as folder:
            qdisc_lab(ns)
            result, _, received = rs.traced(self, ns, QDISCS, cwd=folder)
            expected = listed_by_tc(ns)
            files = sorted(os.listdir(folder))
            saved = {}
            for name in files:
                with open(os.path.join(folder, name), "rb") as file:
                    saved[name] = file.read()
        self.assertEqual(result.returncode, 0)
        shown = listed_by_program(result.stdout)
        self.assertEqual(sorted(shown), sorted(expected))
        self.assertIn((rs.A0, "ingress", -65536, "TC_H_INGRESS"), shown)
        self.assertIn((rs.B0, "htb", -2147418112, "TC_H_ROOT"), shown)

        # The kernel packs several into one datagram; every one is shown,
        # in arrival order, and saved to its own file as it arrived.
        self.assertTrue(any(len(rs.messages(d)) > 1 for d in received), "expected a datagram of several qdiscs")
        arrived = [body for datagram in received for kind, body in rs.messages(datagram) if kind == 36]
        self.assertEqual(len(arrived), len(expected))
        self.assertEqual(files, sorted(f"reply_{n}.bin" for n in range(1, len(arrived) + 1)))
        blocks = rs.blocks(result.stdout)
        for n, (message, block) in enumerate(zip(arrived, blocks), start=1):
            with self.subTest(file=n):
                data = saved[f"reply_{n}.bin"]
                self.assertEqual(data, message)
                self.assertIn(f"Size {len(data)}", block)
                f = rs.fields(block)
                self.assertEqual(f["NLMSGHDR type"], "RTM_NEWQDISC")
                ifindex, handle = struct.unpack_from("=iI", message, 20)
                self.assertEqual(f["TCMSG ifindex"], str(ifindex))
                self.assertEqual(f["TCMSG handle"], str(signed(handle)))

        ingress = [b for b in blocks if "TCA_KIND: ingress" in b][0]
        self.assertIn("TCA_OPTIONS: ", ingress)  # its empty options are shown, not fatal
        self.assertRegex(rs.fields(ingress)["TCA_STATS"],
                         r"^bytes:\d+, packets:\d+, drops:\d+, overlimits:\d+, bps=\d+ pps:\d+, qlen:\d+, backlog:\d+$")

    def test_unwritable_folder_prints_each_failure_and_goes_on(self):
        with vt.NetNS() as ns, vt.tempdir() as folder:
            qdisc_lab(ns)
            os.chmod(folder, 0o755)  # nobody may enter it but not write in it
            result = ns.run(QDISCS, cwd=folder, user=65534, timeout=30)
            expected = listed_by_tc(ns)
            self.assertEqual(os.listdir(folder), [])
        self.assertEqual(result.returncode, 0)
        failures = [line for line in result.lines if line.startswith("Exception: ")]
        self.assertEqual(len(failures), len(expected), result.stdout)
        for n, line in enumerate(failures, start=1):
            self.assertRegex(line, rs.located("create", re.escape(f"Failed to open a file(./reply_{n}.bin); "
                                                                  "Permission denied")))
        # Each message still shows its header, and no queueing discipline is shown.
        self.assertEqual(len([line for line in result.lines if line.startswith("NLMSGHDR type:  RTM_NEWQDISC")]),
                         len(expected))
        self.assertFalse([line for line in result.lines if line.startswith("TCMSG")])


if __name__ == "__main__":
    unittest.main()
