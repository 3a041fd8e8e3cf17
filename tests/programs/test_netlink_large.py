# SPDX-License-Identifier: MIT
"""Netlink messages larger than a page, in every dump and monitor, checked
against iproute2: a link with 40 alternative names of 100 characters (a
5.8 KiB message) and a route with 400 nexthops (6.8 KiB), each placed so
that it comes first in its dump, with more objects behind it."""
# ctest-labels: kernel

import json
import time
import unittest

import netlink_links as nl
import routes_support as rs
import velktest as vt

RTMGRP_LINK, RTMGRP_IPV4_ROUTE = 0x1, 0x40
TABLE_IDS = {"main": 254, "local": 255, "default": 253}


def add_altnames(ns, link, count=40):
    for i in range(count):
        ns.sh(f"ip link property add dev {link} altname {'n%02d' % i}{'x' * 97}")


def add_multipath(ns, dst, hops, first_gateway):
    """A route of `hops` nexthops on a0, sent as one raw request: iproute2
    refuses to build a request past 4 KiB."""
    ns.sh(f"python3 - {dst} {hops} {first_gateway} <<'EOF'\n" + MULTIPATH + "EOF")


MULTIPATH = r"""import ipaddress, socket, struct, sys
dst, count, first = sys.argv[1], int(sys.argv[2]), int(ipaddress.IPv4Address(sys.argv[3]))
hops = b""
for i in range(count):
    gateway = struct.pack("=HH", 8, 5) + ipaddress.IPv4Address(first + i).packed
    hops += struct.pack("=HBBi", 8 + len(gateway), 0, 0, 2) + gateway
attributes = struct.pack("=HH", 8, 1) + ipaddress.IPv4Address(dst).packed
attributes += struct.pack("=HH", 4 + len(hops), 9) + hops
body = struct.pack("=BBBBBBBBI", 2, 24, 0, 0, 254, 4, 0, 1, 0)
message = struct.pack("=IHHII", 16 + len(body) + len(attributes), 24, 0x605, 1, 0) + body + attributes
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
s.send(message)
error = struct.unpack_from("=i", s.recv(65536), 16)[0]
sys.exit(f"route add failed: {error}" if error else 0)
"""


def link_lab(ns):
    """a0 (index 2) first after lo, carrying 40 altnames, and links behind it."""
    ns.veth()
    add_altnames(ns, "a0")
    ns.sh("ip link add br0 type bridge && ip link add x0 type veth peer name y0")


def route_lab(ns):
    """10.0.5.0/24 with 400 nexthops: the first route of the main table."""
    ns.veth()
    ns.sh("ip addr add 10.1.0.1/16 dev a0 && ip addr add 10.3.0.1/24 dev b0")
    ns.sh("ip route add 10.8.0.0/24 via 10.1.0.9 && ip route add 10.20.0.0/16 via 10.3.0.9")


def ip_routes(ns):
    """{(prefix, table id)} of `ip -4 -j route show table all` (the programs dump IPv4)."""
    found = set()
    for route in json.loads(ns.sh("ip -4 -j route show table all").stdout):
        dst = route["dst"]
        if dst == "default":
            dst = "0.0.0.0/0"
        elif "/" not in dst:
            dst += "/32"
        found.add((dst, TABLE_IDS.get(route.get("table", "main"), route.get("table"))))
    return found


def shown_routes(stdout):
    found = {}
    for block in rs.blocks(stdout):
        f = rs.fields(block)
        key = (f"{f.get('RTA_DST', '0.0.0.0')}/{f['RTMSG dst_len']}", int(f["RTA_TABLE"]))
        found[key] = f
    return found


class GroupListener:
    """A peer on a multicast group that receives with a buffer of any size,
    counting what the kernel sent."""

    def __init__(self, ns, groups):
        self.proc = vt.start_cmd(["python3", "-c", LISTENER, str(groups)], ns=ns)

    def count(self):
        return len(self.proc.lines)


LISTENER = r"""import socket, struct, sys
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind((0, int(sys.argv[1])))
while True:
    size = len(s.recv(1 << 20, socket.MSG_PEEK | socket.MSG_TRUNC))
    data = s.recv(size)
    offset = 0
    while offset + 16 <= len(data):
        length, kind = struct.unpack_from("=IH", data, offset)
        if length < 16:
            break
        print(kind, length, flush=True)
        offset += (length + 3) & ~3
"""


class LargeMessages(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_link_dump_shows_every_link_of_ip(self):
        with vt.NetNS() as ns:
            link_lab(ns)
            expected = {(link["ifindex"], link["ifname"]) for link in json.loads(ns.sh("ip -d -j link").stdout)}
            self.assertEqual(len(expected), 6)
            result = ns.run("demo-link-layer-request")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        shown = [nl.fields(block) for block in nl.blocks(result.lines)]
        self.assertEqual({(int(f["IFINFO index"]), f["IFLA_IFNAME"]) for f in shown}, expected)
        big = [f for f in shown if f["IFLA_IFNAME"] == "a0"][0]
        self.assertGreater(int(big["NLMSGHDR len"]), 5800)

    def test_route_dump_shows_every_route_of_ip(self):
        with vt.NetNS() as ns:
            route_lab(ns)
            # iproute2 cannot list the table once the route is in it (its dump
            # ends with "Buffer too small for object"), so it is asked before.
            expected = ip_routes(ns) | {("10.0.5.0/24", 254)}
            add_multipath(ns, "10.0.5.0", 400, "10.1.1.1")
            result = ns.run("demo-routing-table-request")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        shown = shown_routes(result.stdout)
        self.assertEqual(set(shown), expected)
        self.assertGreater(len(expected), 8)
        big = shown[("10.0.5.0/24", 254)]
        self.assertGreater(int(big["NLMSGHDR len"]), 6800)
        self.assertEqual(big["RTA_MULTIPATH"], "len=16, flags=0 hops=0 ifindex=2")

    def test_link_monitor_shows_every_large_notification(self):
        with vt.NetNS() as ns:
            ns.veth(up=False)
            add_altnames(ns, "a0")  # (adding a name sends no notification)
            peer = GroupListener(ns, RTMGRP_LINK)
            with peer.proc, ns.start("demo-netlink-monitor") as proc:
                nl.wait_until_listening(ns, RTMGRP_LINK)
                nl.wait_until(lambda: sum(1 for line in ns.sh("cat /proc/net/netlink").stdout.splitlines()[1:]
                                     if line.split()[3] == "00000001") >= 2, "the peer listening")
                ns.sh("ip link set a0 up && ip link set a0 down && ip link set a0 mtu 1400")
                nl.wait_until(lambda: peer.count() >= 3, "three notifications at the peer")
                time.sleep(0.2)  # any further notification of these changes
                sent = [line.split() for line in peer.proc.lines]
                nl.wait_until(lambda: len(nl.blocks(proc.lines)) >= len(sent), "every notification shown")
                proc.stop()
                peer.proc.stop()
        blocks = [nl.fields(block) for block in nl.blocks(proc.lines)]
        # The length line shows the view's bytes plus the header: one message a datagram.
        self.assertEqual([int(b["NLMSGHDR len"]) for b in blocks], [int(length) + 16 for _, length in sent])
        self.assertTrue(all(b["IFLA_IFNAME"] == "a0" for b in blocks), blocks)
        self.assertTrue(any(int(length) > 5800 for _, length in sent))
        self.assertEqual(proc.stderr_lines, [])

    def test_route_monitor_shows_the_large_route(self):
        with vt.NetNS() as ns:
            route_lab(ns)
            with ns.start("demo-routing-table-monitor") as proc:
                rs.wait_for_group(self, ns, RTMGRP_IPV4_ROUTE)
                add_multipath(ns, "10.0.5.0", 400, "10.1.1.1")
                ns.sh("ip route add 10.30.0.0/16 via 10.1.0.9")
                proc.expect(r"^RTA_DST: 10\.30\.0\.0$", timeout=20)
                proc.stop()
        shown = shown_routes(proc.output + "\n")
        self.assertIn(("10.0.5.0/24", 254), shown)
        self.assertGreater(int(shown[("10.0.5.0/24", 254)]["NLMSGHDR len"]), 6000)
        self.assertEqual(proc.stderr_lines, [])


if __name__ == "__main__":
    unittest.main()
