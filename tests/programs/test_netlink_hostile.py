# SPDX-License-Identifier: MIT
"""Names and files that someone else chose: link names with escape
sequences, backslashes and bytes that are not text cannot forge or colour
the output of the netlink programs, and reply files planted as links or made
unwritable never redirect or silently lose the saved bytes."""
# ctest-labels: kernel

import os
import re
import unittest

import netlink_links as nl
import routes_support as rs
import velktest as vt

# (name as the kernel keeps it, as bash writes it, as the programs print it).
# The kernel refuses '/', ':' and whitespace (a line break among them).
NAMES = [
    (b"x\x1b[31mred", r"$'x\e[31mred'", r"x\x1b[31mred"),
    (b"back\\slash", r"'back\slash'", r"back\\slash"),
    (b"del\x7f", r"$'del\x7f'", r"del\x7f"),
    (b"c\x01d", r"$'c\x01d'", r"c\x01d"),
    (b"caf\xc3\xa9", "'café'", "café"),
    (b"b\xffd", r"$'b\xffd'", r"b\xffd"),
]


def clean(testcase, data):
    """No control byte but the line break reaches standard output."""
    testcase.assertFalse(re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", data), data[:400])


class HostileNames(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_link_and_address_programs_print_names_escaped(self):
        with vt.NetNS() as ns:
            for i, (_, quoted, _) in enumerate(NAMES):
                # The address label is the link's name.
                ns.sh(f"ip link add {quoted} type bridge && ip addr add 10.9.{i}.1/24 dev {quoted}")
            with ns.start("demo-netlink-monitor") as monitor:
                nl.wait_until_listening(ns, 1)
                for _, quoted, _ in NAMES:
                    ns.sh(f"ip link set {quoted} up")
                for _, _, shown in NAMES:
                    monitor.expect("^IFLA_IFNAME: " + re.escape(shown) + "$")
                monitor.stop()
            dump = ns.run("demo-link-layer-request")
            addresses = ns.run("demo-interface-addr-request")
        for result, label in ((dump, "IFLA_IFNAME"), (addresses, "IFA_LABEL")):
            with self.subTest(label=label):
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                clean(self, result.stdout_bytes)
                names = {rs.fields(block).get(label) for block in rs.blocks(result.stdout)}
                for _, _, shown in NAMES:
                    self.assertIn(shown, names)
        clean(self, "\n".join(monitor.lines).encode("utf-8", "surrogateescape"))


def lab(ns):
    """Five queueing disciplines or more: lo's, a0's and b0's, htb and ingress."""
    ns.veth()
    ns.sh("tc qdisc add dev b0 root handle 8001: htb default 10 && tc qdisc add dev a0 ingress")


class ReplyFiles(unittest.TestCase):
    QDISCS = "demo-traffic-control-request"

    def setUp(self):
        vt.require_root(self)

    def test_a_planted_link_is_refused_and_the_dump_goes_on(self):
        with vt.NetNS() as ns, vt.tempdir() as folder:
            lab(ns)
            victim = os.path.join(folder, "victim")
            with open(victim, "wb") as f:
                f.write(b"precious")
            os.symlink(victim, os.path.join(folder, "reply_1.bin"))
            os.symlink("/dev/full", os.path.join(folder, "reply_2.bin"))
            os.mkfifo(os.path.join(folder, "reply_3.bin"))  # no reader: must not hang
            result = ns.run(self.QDISCS, cwd=folder, timeout=30)
            files = [name for name in os.listdir(folder) if name.startswith("reply_")
                     and not os.path.islink(os.path.join(folder, name)) and os.path.isfile(os.path.join(folder, name))]
            with open(victim, "rb") as f:
                self.assertEqual(f.read(), b"precious")
        self.assertEqual(result.returncode, 0)
        failures = [line for line in result.lines if line.startswith("Exception: ")]
        reasons = ["Too many levels of symbolic links", "Too many levels of symbolic links",
                   "No such device or address"]
        self.assertEqual(len(failures), 3, result.stdout)
        for n, (line, reason) in enumerate(zip(failures, reasons), start=1):
            self.assertRegex(line, rs.located("create", re.escape(f"Failed to open a file(./reply_{n}.bin); {reason}")))
        # Every further qdisc is shown and saved.
        shown = [block for block in rs.blocks(result.stdout) if any(line.startswith("TCMSG") for line in block)]
        self.assertGreaterEqual(len(shown), 1)
        self.assertEqual(len(files), len(shown))

    def test_a_failed_write_is_reported(self):
        with vt.NetNS() as ns, vt.tempdir() as folder:
            lab(ns)
            # No file may grow (RLIMIT_FSIZE 0; the signal ignored, so the write fails).
            result = ns.sh(f"trap '' XFSZ; ulimit -f 0; exec {vt.program(self.QDISCS)}", cwd=folder, check=False)
        self.assertEqual(result.returncode, 0)
        sizes = [line for line in result.lines if line.startswith("Size ")]
        failures = [line for line in result.lines if line.startswith("Exception: ")]
        self.assertGreaterEqual(len(sizes), 1)
        self.assertEqual(len(failures), len(sizes), result.stdout)
        for n, line in enumerate(failures, start=1):
            self.assertRegex(line, rs.located("save", re.escape(f"Failed to write a file(./reply_{n}.bin); "
                                                                "File too large")))
        self.assertFalse([line for line in result.lines if line.startswith("TCMSG")])


if __name__ == "__main__":
    unittest.main()
