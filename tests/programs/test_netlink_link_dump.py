# SPDX-License-Identifier: MIT
"""demo-link-layer-request against the kernel: the dump lists what iproute2 lists."""
# ctest-labels: kernel

import unittest

import netlink_links as nl
import velktest as vt

PROGRAM = "demo-link-layer-request"
HEADER = [r"NLMSGHDR len:   \d+", "NLMSGHDR type:  RTM_BASE", "NLMSGHDR flags: NLM_F_MULTI", "NLMSGHDR seq:   1",
          r"NLMSGHDR pid:   \d+"]


class LinkDump(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def check_against_ip(self, ns, result):
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "")
        self.assertTrue(result.stdout.endswith("\n\n"), result.stdout[-200:])
        shown = {}
        for block in nl.blocks(result.lines):
            vt.assert_lines_match(self, block[:5], HEADER)
            values = nl.fields(block)
            index = int(values["IFINFO index"])
            self.assertNotIn(index, shown, "a link shown twice")
            shown[index] = values
        links = nl.ip_links(ns)
        self.assertEqual(sorted(shown), sorted(links))
        for index, link in links.items():
            values = shown[index]
            with self.subTest(link=link["name"]):
                self.assertEqual(values["IFLA_IFNAME"], link["name"])
                self.assertEqual(int(values["IFLA_MTU"]), link["mtu"])
                self.assertEqual(values.get("IFLA_ADDRESS"), link["address"])
                self.assertEqual("UP" in values["IFINFO flags"].split("|"), "UP" in link["flags"])
                self.assertEqual(values["IFINFO family"], "AF_UNSPEC")
        return shown

    def test_lists_every_link_like_ip(self):
        with vt.NetNS() as ns:
            ns.veth()
            ns.sh("ip link set a0 mtu 1400 && ip link set b0 down")
            ns.sh("ip link add br0 type bridge && ip tuntap add tun0 mode tun && ip link add ifb0 type ifb")
            # Enough links for the dump to take several datagrams.
            for i in range(8):
                ns.sh(f"ip link add x{i} type veth peer name y{i}")
            result = ns.run(PROGRAM)
            shown = self.check_against_ip(ns, result)
            self.assertEqual(len(shown), 6 + 16)
            self.assertEqual(shown[1]["IFINFO type"], "")  # the loopback type has no name
            self.assertEqual(shown[2]["IFINFO type"], "ARPHRD_ETHER")
            self.assertEqual(shown[1]["IFLA_ADDRESS"], "00:00:00:00:00:00")
            by_name = {values["IFLA_IFNAME"]: values for values in shown.values()}
            self.assertNotIn("IFLA_ADDRESS", by_name["tun0"])  # no hardware address at all

    def test_needs_no_privileges(self):
        with vt.NetNS() as ns:
            ns.veth()
            self.check_against_ip(ns, ns.run(PROGRAM, user=65534))

    def test_arguments_are_ignored(self):
        with vt.NetNS() as ns:
            self.check_against_ip(ns, ns.run(PROGRAM, "up", "2", "three"))


if __name__ == "__main__":
    unittest.main()
