# SPDX-License-Identifier: MIT
# ctest-labels: kernel
"""The three interface-address programs against the kernel, each in its own
network namespace, checked against what iproute2 reports."""

import ipaddress
import json
import re
import struct
import unittest

import routes_support as rs
import velktest as vt

ADD = "demo-interface-addr-change-request"
STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}$"

# NLM_F_REQUEST, NLM_F_ACK, NLM_F_EXCL and NLM_F_CREATE (0x605), named by
# every table row that shares a bit.
FLAGS = "NLM_F_REQUEST|NLM_F_ACK|NLM_F_MATCH|NLM_F_ATOMIC|NLM_F_DUMP|NLM_F_EXCL|NLM_F_CREATE"
SCOPES = {"SCOPE_UNIVERSE": "global", "SCOPE_SITE": "site", "SCOPE_LINK": "link", "SCOPE_HOST": "host"}


def answer(message, errno):
    return [f"Message :{message}", f"NLMSGERR errno:{errno}", "NLMSGERR len:   32", "NLMSGERR type:  RTM_NEWADDR",
            f"NLMSGERR flags: {FLAGS}", "NLMSGERR seq:   0", "NLMSGERR pid:   0"]


def inet_lines(ns):
    return [line for line in ns.sh("ip -o -4 addr show dev a0").stdout.splitlines()]


class AddressAdd(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_adds_once_and_refuses_the_second_add(self):
        with vt.NetNS() as ns:
            rs.lab(ns)
            first = ns.run(ADD, "10.7.7.7")
            self.assertEqual(first.lines, answer("Success", 0))
            added = [line for line in inet_lines(ns) if "10.7.7.7" in line]
            self.assertEqual(len(added), 1, inet_lines(ns))
            self.assertRegex(added[0], r"^2: a0\s+inet 10\.7\.7\.7/24 scope global a0\b")
            self.assertIn("valid_lft forever preferred_lft forever", added[0])

            # NLM_F_EXCL: the second add is refused, not silently replaced.
            second = ns.run(ADD, "10.7.7.7")
            self.assertEqual(second.lines, answer("File exists", -17))
            self.assertEqual(len([line for line in inet_lines(ns) if "10.7.7.7" in line]), 1)

    def test_request_bytes(self):
        with vt.NetNS() as ns:
            rs.lab(ns)
            _, sent, _ = rs.traced(self, ns, ADD, "10.7.7.7")
        header = struct.pack("=IHHII", 32, 20, 0x605, 0, 0)
        body = struct.pack("=BBBBI", 2, 24, 0x80, 0, 2)
        attribute = struct.pack("=HH", 8, 2) + bytes([10, 7, 7, 7])
        self.assertEqual(sent, [header + body + attribute])

    def test_without_the_interface_the_kernel_refuses(self):
        with vt.NetNS() as ns:  # only lo: there is no index 2
            refused = ns.run(ADD, "10.7.7.7")
            self.assertEqual(refused.lines[:2], ["Message :No such device", "NLMSGERR errno:-19"])

    def test_refused_arguments_send_nothing(self):
        with vt.NetNS() as ns:
            rs.lab(ns)
            before = inet_lines(ns)
            for text in ("fd00::7", "host.example", "10.7.7", "10.7.7.7/24", ""):
                with self.subTest(address=text):
                    result, sent, _ = rs.traced(self, ns, ADD, text)
                    self.assertEqual(len(result.lines), 1, result.stdout)
                    self.assertRegex(result.lines[0],
                                     rs.located("InterfaceAddrChangeRequest", "Invaid ipaddress " + re.escape(text)))
                    self.assertEqual(sent, [])
            for args in ((), ("10.7.7.7", "10.7.7.8")):
                with self.subTest(args=args):
                    result, sent, _ = rs.traced(self, ns, ADD, *args)
                    self.assertEqual(result.stdout, f"Usage: {vt.program(ADD)} IPv4address(*.*.*.*) \n")
                    self.assertEqual(sent, [])
            self.assertEqual(inet_lines(ns), before)


def listed_by_program(stdout):
    """(family, index, address, prefix length, scope, label) of every printed address, in order."""
    found = []
    for block in rs.blocks(stdout):
        f = rs.fields(block)
        assert f["NLMSGHDR type"] == "RTM_NEWADDR", block
        family = {"AF_INET": "inet", "AF_INET6": "inet6"}[f["IFADDR family"]]
        local = f.get("IFA_LOCAL", f.get("IFA_ADDRESS"))
        found.append((family, int(f["IFADDR index"]), ipaddress.ip_address(local), int(f["IFADDR prefixlen"]),
                      SCOPES[f["IFADDR scope"]], f.get("IFA_LABEL")))
    return found


def listed_by_ip(ns):
    found = []
    for link in json.loads(ns.sh("ip -j addr show").stdout):
        for info in link.get("addr_info", []):
            found.append((info["family"], link["ifindex"], ipaddress.ip_address(info["local"]), info["prefixlen"],
                          info["scope"], info.get("label") if info["family"] == "inet" else None))
    return found


class AddressDump(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_lists_ipv4_then_ipv6_as_ip_does_and_ends_by_itself(self):
        with vt.NetNS() as ns:
            rs.lab(ns)
            ns.sh("ip addr add 10.1.2.33/24 dev a0 label a0:1 && ip addr add 192.0.2.1/28 dev b0")
            ns.sh("ip -6 addr add fd00::b/64 dev b0 nodad")
            result = ns.run("demo-interface-addr-request", timeout=30)
            self.assertEqual(result.returncode, 0)
            shown = listed_by_program(result.stdout)
            families = [entry[0] for entry in shown]
            self.assertEqual(families, sorted(families), "every IPv4 address comes before every IPv6 one")
            expected = listed_by_ip(ns)
            self.assertEqual(sorted(shown, key=str), sorted(expected, key=str))
            self.assertIn(("inet", rs.A0, ipaddress.ip_address("10.1.2.33"), 24, "global", "a0:1"), shown)
            for block in rs.blocks(result.stdout):
                f = rs.fields(block)
                if f.get("IFA_ADDRESS") == "fd00::3":
                    self.assertEqual(f["IFADDR flags"], "IFA_F_NODAD|IFA_F_PERMANENT")
                    self.assertEqual(f["IFA_CACHEINFO"], "valid 0xffffffff(sec), prefered 0xffffffff(sec)")
                if f.get("IFA_LOCAL") == "127.0.0.1":
                    self.assertEqual(f["IFADDR scope"], "SCOPE_HOST")
                    self.assertEqual(f["IFADDR index"], "1")

    def test_only_loopback(self):
        with vt.NetNS() as ns:
            result = ns.run("demo-interface-addr-request", timeout=30)
            self.assertEqual([(e[0], str(e[2])) for e in listed_by_program(result.stdout)],
                             [("inet", "127.0.0.1"), ("inet6", "::1")])


class AddressMonitor(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_prints_a_timed_block_for_an_address_added_and_removed(self):
        with vt.NetNS() as ns:
            rs.lab(ns)
            with ns.start("demo-ip-address-monitor") as monitor:
                rs.wait_for_group(self, ns, 0x110)  # RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR
                ns.sh("ip addr add 10.5.5.5/24 dev a0")
                monitor.expect(r"^NLMSGHDR type:  RTM_NEWADDR$")
                monitor.expect(r"^IFADDR prefixlen: 24$")
                monitor.expect(r"^IFA_LOCAL: 10\.5\.5\.5$")
                ns.sh("ip addr del 10.5.5.5/24 dev a0")
                monitor.expect(r"^NLMSGHDR type:  RTM_DELADDR$")
                monitor.expect(r"^IFA_LOCAL: 10\.5\.5\.5$")
                ns.sh("ip -6 addr add fd00::55/64 dev a0 nodad")
                monitor.expect(r"^IFADDR family:    AF_INET6$")
                monitor.expect(r"^IFA_ADDRESS: fd00::55$")
                self.assertIsNone(monitor.popen.poll(), "the monitor ended by itself")
                monitor.stop()
            shown = rs.blocks("\n".join(monitor.lines))
            ours = [b for b in shown if "IFA_LOCAL: 10.5.5.5" in b or "IFA_ADDRESS: fd00::55" in b]
            self.assertEqual([rs.fields(b)["NLMSGHDR type"] for b in ours], ["RTM_NEWADDR", "RTM_DELADDR", "RTM_NEWADDR"])
            for block in shown:
                # Each notification opens with its time line, then the header.
                self.assertRegex(block[0], STAMP)
                self.assertRegex(block[1], r"^NLMSGHDR len:   \d+$")


if __name__ == "__main__":
    unittest.main()
