# SPDX-License-Identifier: MIT
# ctest-labels: kernel
"""The four route programs against the kernel, each in its own network
namespace, checked against what iproute2 reports."""

import ipaddress
import json
import struct
import unittest

import routes_support as rs
import velktest as vt

ADD = "demo-routing-table-new-request"
DELETE = "demo-routing-table-del-request"

ACK = [
    "Message :Success",
    "NLMSGERR errno:0",
    "NLMSGERR len:   44",
    "NLMSGERR type:  {type}",
    "NLMSGERR flags: NLM_F_REQUEST|NLM_F_ACK|NLM_F_ATOMIC|NLM_F_CREATE",
    "NLMSGERR seq:   100",
    "NLMSGERR pid:   0",
]

TYPES = {"RTN_UNICAST": "unicast", "RTN_LOCAL": "local", "RTN_BROADCAST": "broadcast", "RTN_MULTICAST": "multicast",
         "RTN_BLACKHOLE": "blackhole", "RTN_UNREACHABLE": "unreachable", "RTN_PROHIBIT": "prohibit"}
TABLES = {"main": 254, "local": 255, "default": 253}


class RouteChanges(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_add_then_delete_a_host_route(self):
        with vt.NetNS() as ns:
            rs.lab(ns)
            added = ns.run(ADD, "10.9.8.7", "10.1.2.4")
            self.assertEqual(added.lines, [line.format(type="RTM_NEWROUTE") for line in ACK])
            self.assertEqual(added.returncode, 0)
            self.assertEqual(ns.sh("ip route show 10.9.8.7").stdout.split(),
                             "10.9.8.7 via 10.1.2.4 dev a0 proto unspec".split())

            again = ns.run(ADD, "10.9.8.7", "10.1.2.4")
            self.assertEqual(again.lines[:2], ["Message :File exists", "NLMSGERR errno:-17"])

            deleted = ns.run(DELETE, "10.9.8.7", "10.1.2.4")
            self.assertEqual(deleted.lines, [line.format(type="RTM_DELROUTE") for line in ACK])
            self.assertEqual(ns.sh("ip route show 10.9.8.7").stdout, "")

            gone = ns.run(DELETE, "10.9.8.7", "10.1.2.4")
            self.assertEqual(gone.lines[:2], ["Message :No such process", "NLMSGERR errno:-3"])
            self.assertEqual(gone.lines[5], "NLMSGERR seq:   100")

    def test_a_gateway_off_every_network_gets_the_kernels_refusal(self):
        with vt.NetNS() as ns:
            rs.lab(ns)
            refused = ns.run(ADD, "10.9.8.7", "10.77.0.1")
            self.assertEqual(refused.lines[:2], ["Message :Network is unreachable", "NLMSGERR errno:-101"])
            self.assertEqual(ns.sh("ip route show 10.9.8.7").stdout, "")

    def test_request_bytes(self):
        with vt.NetNS() as ns:
            rs.lab(ns)
            _, add, _ = rs.traced(self, ns, ADD, "10.9.8.7", "10.1.2.4")
            _, delete, _ = rs.traced(self, ns, DELETE, "10.9.8.7", "10.1.2.4")
        dest = bytes([10, 9, 8, 7])
        gateway = bytes([10, 1, 2, 4])
        for sent, kind, srclen in ((add, 24, 32), (delete, 25, 0)):
            header = struct.pack("=IHHII", 44, kind, 0x405, 100, 0)
            body = struct.pack("=BBBBBBBBI", 2, 32, srclen, 0, 0, 0, 0, 1, 0x100)
            attributes = struct.pack("=HH", 8, 1) + dest + struct.pack("=HH", 8, 5) + gateway
            self.assertEqual(sent, [header + body + attributes])
        differ = [i for i in range(44) if add[0][i] != delete[0][i]]
        self.assertEqual(differ, [4, 18])  # nlmsg_type and rtm_src_len

    def test_refused_arguments_send_nothing(self):
        refused = [
            (("host.example", "10.1.2.4"), "Invalid destIP host.example"),
            (("fd00::9", "10.1.2.4"), "Invalid destIP fd00::9"),
            (("10.9.8", "10.1.2.4"), "Invalid destIP 10.9.8"),
            (("10.9.8.7", "gateway.example"), "Invalid gatewayIP gateway.example"),
            (("10.9.8.7", "fd00::4"), "Invalid gatewayIP fd00::4"),
        ]
        with vt.NetNS() as ns:
            rs.lab(ns)
            before = ns.sh("ip route show table all").stdout
            for prog in (ADD, DELETE):
                for args, text in refused:
                    with self.subTest(prog=prog, args=args):
                        result, sent, _ = rs.traced(self, ns, prog, *args)
                        self.assertEqual(len(result.lines), 1, result.stdout)
                        self.assertRegex(result.lines[0], rs.located("main", text))
                        self.assertEqual(sent, [])
                for args in ((), ("10.9.8.7",), ("10.9.8.7", "10.1.2.4", "extra")):
                    with self.subTest(prog=prog, args=args):
                        result, sent, _ = rs.traced(self, ns, prog, *args)
                        self.assertEqual(result.lines, [f"Usage: {vt.program(prog)} destIP gatewayIP"])
                        self.assertEqual(result.returncode, 0)
                        self.assertEqual(sent, [])
            self.assertEqual(ns.sh("ip route show table all").stdout, before)


def listed_by_program(stdout):
    """(table, type, destination, gateway, interface, preferred source) of every printed route."""
    routes = set()
    for block in rs.blocks(stdout):
        f = rs.fields(block)
        assert f["NLMSGHDR type"] == "RTM_NEWROUTE", block
        assert f["RTMSG family"] == "AF_INET", block
        length = int(f["RTMSG dst_len"])
        dst = ipaddress.ip_network(f"{f.get('RTA_DST', '0.0.0.0')}/{length}")
        routes.add((int(f["RTA_TABLE"]), TYPES[f["RTMSG type"]], dst, f.get("RTA_GATEWAY"), int(f["RTA_OIF"]),
                    f.get("RTA_PREFSRC")))
    return routes


def listed_by_ip(ns):
    links = {link["ifname"]: link["ifindex"] for link in json.loads(ns.sh("ip -j link show").stdout)}
    routes = set()
    for route in json.loads(ns.sh("ip -4 -j route show table all").stdout):
        table = route.get("table", "main")
        dst = route["dst"]
        dst = ipaddress.ip_network("0.0.0.0/0" if dst == "default" else dst)
        routes.add((TABLES.get(table) or int(table), route.get("type", "unicast"), dst, route.get("gateway"),
                    links[route["dev"]], route.get("prefsrc")))
    return routes


class RouteDump(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_lists_what_ip_lists_and_ends_by_itself(self):
        with vt.NetNS() as ns:
            rs.lab(ns)
            ns.sh("ip route add 10.9.8.7 via 10.1.2.4 && ip route add 10.20.0.0/16 via 10.1.2.5 table 100")
            ns.sh("ip route add 192.0.2.0/24 dev b0 metric 7")
            result = ns.run("demo-routing-table-request", timeout=30)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stderr, "")
            expected = listed_by_ip(ns)
            self.assertEqual(listed_by_program(result.stdout), expected)
            self.assertIn((100, "unicast", ipaddress.ip_network("10.20.0.0/16"), "10.1.2.5", rs.A0, None), expected)
            for block in rs.blocks(result.stdout):
                f = rs.fields(block)
                self.assertEqual(f["NLMSGHDR seq"], "100")
                self.assertEqual(f["NLMSGHDR flags"], "NLM_F_MULTI")
                if f.get("RTA_DST") == "10.9.8.7":
                    self.assertEqual(f["RTMSG table"], "RT_TABLE_MAIN")
                    self.assertEqual(f["RTMSG protocol"], "RTPROT_BOOT")
                    self.assertEqual(f["RTMSG scope"], "RT_SCOPE_UNIVERSE")
                if f.get("RTA_DST") == "10.20.0.0":
                    self.assertEqual(f["RTMSG table"], "")
                if f.get("RTA_DST") == "192.0.2.0":
                    self.assertEqual(f["RTA_PRIORITY"], "7")
                # Attributes follow the message's lines, in type order.
                names = [line.split(":")[0] for line in block if line.startswith("RTA_")]
                order = ["RTA_DST", "RTA_SRC", "RTA_IIF", "RTA_OIF", "RTA_GATEWAY", "RTA_PRIORITY", "RTA_PREFSRC",
                         "RTA_METRICS", "RTA_MULTIPATH", "RTA_FLOW", "RTA_CACHEINFO", "RTA_TABLE", "RTA_MARK"]
                self.assertEqual(names, sorted(names, key=order.index))


class RouteMonitor(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_prints_a_block_for_a_route_added_and_deleted(self):
        with vt.NetNS() as ns:
            rs.lab(ns)
            with ns.start("demo-routing-table-monitor") as monitor:
                rs.wait_for_group(self, ns, 0x40)  # RTMGRP_IPV4_ROUTE
                ns.sh("ip route add 10.9.8.7 via 10.1.2.4")
                monitor.expect(r"^NLMSGHDR type:  RTM_NEWROUTE$")
                monitor.expect(r"^RTMSG dst_len:  32$")
                monitor.expect(r"^RTMSG table:    RT_TABLE_MAIN$")
                monitor.expect(r"^RTA_DST: 10\.9\.8\.7$")
                monitor.expect(r"^RTA_GATEWAY: 10\.1\.2\.4$")
                ns.sh("ip route del 10.9.8.7 via 10.1.2.4")
                monitor.expect(r"^NLMSGHDR type:  RTM_DELROUTE$")
                monitor.expect(r"^RTA_DST: 10\.9\.8\.7$")
                self.assertIsNone(monitor.popen.poll(), "the monitor ended by itself")
                monitor.stop()
            shown = [rs.fields(b) for b in rs.blocks("\n".join(monitor.lines))]
            self.assertEqual([(b["NLMSGHDR type"], b.get("RTA_DST")) for b in shown if b.get("RTA_DST") == "10.9.8.7"],
                             [("RTM_NEWROUTE", "10.9.8.7"), ("RTM_DELROUTE", "10.9.8.7")])


if __name__ == "__main__":
    unittest.main()
