# SPDX-License-Identifier: MIT
"""demo-netlink-monitor against the kernel: one block per link change made while it runs."""
# ctest-labels: kernel

import time
import unittest

import netlink_links as nl
import velktest as vt

PROGRAM = "demo-netlink-monitor"
RTMGRP_LINK = 1
TIME = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
HEADER = [TIME, r"NLMSGHDR len:   \d+", "NLMSGHDR type:  RTM_BASE", "NLMSGHDR flags: ", "NLMSGHDR seq:   0",
          "NLMSGHDR pid:   0"]


def wait_blocks(proc, count, timeout=10):
    return nl.wait_until(lambda: (lambda found: found if len(found) >= count else None)(nl.blocks(proc.lines)),
                         f"{count} blocks expected; output:\n{proc.output}", timeout)


class LinkMonitor(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_one_block_per_up_and_down(self):
        with vt.NetNS() as ns:
            ns.veth(up=False)  # b0 stays down, so a0 never gets a carrier of its own
            mac = nl.ip_links_by_name(ns)["a0"]["address"]
            # Listening needs no privileges.
            with ns.start(PROGRAM, user=65534) as proc:
                nl.wait_until_listening(ns, RTMGRP_LINK)
                changes = ["up", "down", "up", "down"]
                for count, change in enumerate(changes, 1):
                    ns.sh(f"ip link set a0 {change}")
                    block = wait_blocks(proc, count)[-1]
                    flags = "UP|BROADCAST|MULTICAST" if change == "up" else "BROADCAST|MULTICAST"
                    vt.assert_lines_match(self, block, HEADER + [
                        "IFINFO family: AF_UNSPEC", "IFINFO type:   ARPHRD_ETHER", "IFINFO index:  2",
                        "IFINFO flags:  " + flags.replace("|", r"\|"), "IFINFO change: [0-9a-f]+",
                        "IFLA_IFNAME: a0", "IFLA_ADDRESS: " + mac, "IFLA_BROADCAST: ff:ff:ff:ff:ff:ff"])
                time.sleep(0.5)
                self.assertEqual(len(nl.blocks(proc.lines)), len(changes), proc.output)
                self.assertEqual(proc.stop(), -15)
            self.assertEqual(proc.stderr_lines, [])

    def test_links_without_ethernet_address(self):
        with vt.NetNS() as ns:
            ns.sh("ip tuntap add tun0 mode tun")
            with ns.start(PROGRAM) as proc:
                nl.wait_until_listening(ns, RTMGRP_LINK)
                ns.sh("ip link set tun0 up")
                tun = nl.fields(wait_blocks(proc, 1)[0])
                ns.sh("ip link set lo down")
                lo = wait_blocks(proc, 2)[1]
                proc.stop()
            self.assertEqual(tun["IFLA_IFNAME"], "tun0")
            self.assertNotIn("IFLA_ADDRESS", tun)
            self.assertNotIn("IFLA_BROADCAST", tun)
            self.assertIn("UP", tun["IFINFO flags"].split("|"))
            vt.assert_lines_match(self, lo, HEADER + [
                "IFINFO family: AF_UNSPEC", "IFINFO type:   ", "IFINFO index:  1", "IFINFO flags:  LOOPBACK",
                "IFINFO change: [0-9a-f]+", "IFLA_IFNAME: lo", "IFLA_ADDRESS: 00:00:00:00:00:00",
                "IFLA_BROADCAST: 00:00:00:00:00:00"])

    def test_a_new_link_is_shown_as_it_appears(self):
        with vt.NetNS() as ns:
            with ns.start(PROGRAM) as proc:
                nl.wait_until_listening(ns, RTMGRP_LINK)
                ns.sh("ip link add br7 type bridge")
                seen = [nl.fields(block) for block in wait_blocks(proc, 1)]
                proc.stop()
            self.assertIn("br7", [values.get("IFLA_IFNAME") for values in seen])


if __name__ == "__main__":
    unittest.main()
