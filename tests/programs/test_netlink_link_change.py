# SPDX-License-Identifier: MIT
"""demo-link-layer-new-request against the kernel: links go up and down as asked,
and the kernel's answer is printed."""
# ctest-labels: kernel

import re
import unittest

import netlink_links as nl
import velktest as vt

PROGRAM = "demo-link-layer-new-request"


def answer(message, errno):
    return [f"Message :{message}", f"NLMSGERR errno:{errno}", "NLMSGERR len:   32", "NLMSGERR type:  RTM_BASE",
            "NLMSGERR flags: NLM_F_REQUEST|NLM_F_ACK", "NLMSGERR seq:   1", "NLMSGERR pid:   0"]


ACK = answer("Success", 0)
NO_DEVICE = answer("No such device", -19)


class LinkChange(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_up_and_down_in_any_letter_case(self):
        with vt.NetNS() as ns:
            ns.veth(up=False)
            for word, up in [("up", True), ("down", False), ("UP", True), ("Down", False), ("uP", True),
                             ("DOWN", False)]:
                with self.subTest(word=word):
                    result = ns.run(PROGRAM, word, 2)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    self.assertEqual(result.lines, ACK)
                    self.assertEqual(nl.link_is_up(ns, "a0"), up)
                    self.assertFalse(nl.link_is_up(ns, "b0"), "only index 2 may change")

    def test_missing_index_prints_the_kernel_error(self):
        with vt.NetNS() as ns:
            ns.veth(up=False)
            for index in ["99", str(2**31 - 1)]:
                with self.subTest(index=index):
                    result = ns.run(PROGRAM, "up", index)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    self.assertEqual(result.lines, NO_DEVICE)
            self.assertFalse(nl.link_is_up(ns, "a0"))

    def test_an_index_that_is_not_a_whole_positive_number_sends_nothing(self):
        # Each of these once named link 1 or 2 (atoi read a prefix or wrapped).
        refused = ["x", "0", "-1", "1e3", "2junk", "4294967298", "2147483648", " 2", "2 ", "+2", "0x2", "", "2.0",
                   "99999999999999999999"]
        with vt.NetNS() as ns:
            ns.veth()  # every link up: a request sent for any would take it down
            for index in refused:
                with self.subTest(index=index):
                    result = ns.run(PROGRAM, "down", index)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    self.assertEqual(len(result.lines), 2, result.stdout)
                    self.assertRegex(result.lines[0],
                                     r"^Exception: netlink/LinkLayerNewRequest/LinkLayerNewRequest\.cpp \(\d+\) "
                                     r"main: Invalid argument " + re.escape(index) + "$")
                    self.assertEqual(result.lines[1], "")
                    links = nl.ip_links_by_name(ns)
                    self.assertTrue(all("UP" in links[name]["flags"] for name in ("lo", "a0", "b0")), links)

    def test_unprivileged_caller_is_refused_by_the_kernel(self):
        with vt.NetNS() as ns:
            ns.veth(up=False)
            result = ns.run(PROGRAM, "up", 2, user=65534)
            self.assertEqual(result.lines, answer("Operation not permitted", -1))
            self.assertFalse(nl.link_is_up(ns, "a0"))

    def test_wrong_words_and_counts_send_nothing(self):
        path = vt.program(PROGRAM)
        usage = [f'Usage: {path} "up"|"down" ifindex', f" {path} down 2"]
        with vt.NetNS() as ns:
            ns.veth()  # a0 up: any request sent for it would take it down
            cases = [
                ((), usage),
                (("down",), usage),
                (("down", "2", "3"), usage),
                (("sideways", "2"), None),
                (("", "2"), None),
                (("upp", "2"), None),
            ]
            for args, expected in cases:
                with self.subTest(args=args):
                    result = ns.run(PROGRAM, *args)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    if expected is None:
                        self.assertEqual(len(result.lines), 2, result.stdout)
                        self.assertRegex(result.lines[0],
                                         r"^Exception: netlink/LinkLayerNewRequest/LinkLayerNewRequest\.cpp \(\d+\) "
                                         r"main: Invalid argument " + args[0] + "$")
                        self.assertEqual(result.lines[1], "")
                    else:
                        self.assertEqual(result.lines, expected)
                    self.assertTrue(nl.link_is_up(ns, "a0"))


if __name__ == "__main__":
    unittest.main()
