# SPDX-License-Identifier: MIT
"""Names and payloads that someone else chose, through every program that
prints them: file and folder names, file-system table fields, datagram
payloads and link names and labels. Each must come out escaped, on its own
line, with no control byte and no byte that is not text in the output; the
echo server must still answer with the very bytes it was sent."""
# ctest-labels: kernel

import os
import re
import sys
import tempfile
import unittest

import velktest as vt
from test_files_kernel import LINE, entry
from test_netlink_hostile import NAMES
from test_sockets import PEER, PORT, RECVFROM, SENDTO, wait_udp_bound

# C0 controls but the line break, DEL and the C1 range.
RAW_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")


def assert_clean(testcase, data):
    """Standard output is valid UTF-8 without a control character but the line break."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        testcase.fail(f"output is not text ({e}): {data[:400]!r}")
    found = RAW_CONTROL.search(text)
    testcase.assertIsNone(found, f"raw control character in the output: {text[:400]!r}")


# (name on disk, as the programs print it)
FILE_NAMES = [
    (b"new\nline", r"new\nline"),
    (b"\x1b[2Jclear", r"\x1b[2Jclear"),
    (b"back\\slash", r"back\\slash"),
    (b"t\tab", r"t\tab"),
    (b"bad\xffbyte", r"bad\xffbyte"),
    (b"x\nf          0 forged", r"x\nf          0 forged"),
    (b"del\x7f\x01", r"del\x7f\x01"),
    (b"c1\xc2\x85caf\xc3\xa9", "c1\\xc2\\x85caf\u00e9"),
]


class TreeWalker(unittest.TestCase):
    def test_file_and_folder_names(self):
        with vt.tempdir() as d:
            root = os.fsencode(d)
            expected = []
            for raw, shown in FILE_NAMES:
                # A folder and, inside it, a file of the same name.
                folder = os.path.join(root, raw)
                os.mkdir(folder)
                with open(os.path.join(folder, raw), "wb") as f:
                    f.write(b"abc")
                expected.append(f"f          3 {d}/{shown}/{shown}")
                expected.append(f"{'dp':<4} {os.lstat(folder).st_size:>7} {d}/{shown}")
            result = vt.run("demo-file-tree-walker", d)
            top = os.lstat(d).st_size
        self.assertEqual(result.returncode, 0)
        assert_clean(self, result.stdout_bytes)
        lines = result.stdout.split("\n")
        # Every line is one the program meant: none forged, none split.
        self.assertEqual(lines[-3:], [f"{'dp':<4} {top:>7} {d}", "Finished ", ""], result.stdout)
        self.assertEqual(sorted(lines[:-3]), sorted(expected))


# A table with hostile fields: getmntent turns \012, \011, \040 and \134 into
# a line break, a tab, a space and a backslash; other bytes stand as written.
FSTAB = (b"LABEL=a\\012Spec\\040\\040\\040\\040\\040\\040\\040\\040\\040\\040forged /mnt/t\\011ab\\134x ext4 rw 0 1\n"
         b"/dev/\x1b[2Jvda /srv/\xffbad\x7f xfs ro,\x01opt 1 2\n"
         b"back\\slash /c\xc2\x85c1 swap sw 0 0\n")
FSTAB_ENTRIES = [
    entry(r"LABEL=a\nSpec          forged", r"/mnt/t\tab\\x", "ext4", "rw", "rw", 0, 1),
    entry(r"/dev/\x1b[2Jvda", r"/srv/\xffbad\x7f", "xfs", r"ro,\x01opt", "ro", 1, 2),
    entry(r"back\\slash", r"/c\xc2\x85c1", "swap", "sw", "sw", 0, 0),
]


class FileSystemTable(unittest.TestCase):
    def test_hostile_table_fields_and_arguments(self):
        vt.require_root(self, "a private mount namespace")
        every = "FileSystemTable AllEntries\n" + "".join(FSTAB_ENTRIES) + LINE
        # (argument, as printed, found as a device, found as a mount point)
        cases = [
            (b"/mnt/t\tab\\x", r"/mnt/t\tab\\x", "", FSTAB_ENTRIES[0]),
            (b"/dev/\x1b[2Jvda", r"/dev/\x1b[2Jvda", FSTAB_ENTRIES[1], ""),
            (b"/c\xc2\x85c1", r"/c\xc2\x85c1", "", FSTAB_ENTRIES[2]),
            (b"/no\nFileSystemTable File=/", r"/no\nFileSystemTable File=/", "", ""),
        ]
        with tempfile.NamedTemporaryFile(prefix="velk-fstab-") as table, vt.MountNS() as ns:
            table.write(FSTAB)
            table.flush()
            ns.sh(f"mount --bind '{table.name}' /etc/fstab")
            runs = [ns.run("demo-file-system-table", os.fsdecode(arg)) for arg, _, _, _ in cases]
        for (arg, shown, by_spec, by_file), result in zip(cases, runs):
            with self.subTest(arg=arg):
                self.assertEqual(result.returncode, 0)
                assert_clean(self, result.stdout_bytes)
                self.assertEqual(result.stdout, every + f"FileSystemTable Spec path={shown}\n" + by_spec + LINE
                                 + f"FileSystemTable File={shown}\n" + by_file + LINE)


# (datagram, the text the server prints for it: up to the first NUL, escaped)
DATAGRAMS = [
    (b'a\nServer: sendto "forged"', r'a\nServer: sendto "forged"'),
    (b"\x1b[2J\x1b]0;title\x07", r"\x1b[2J\x1b]0;title\x07"),
    (b"tab\tcr\r\\back", r"tab\tcr\r\\back"),
    (b"\xff\xfe\x7f\x01", r"\xff\xfe\x7f\x01"),
    (b"c1\xc2\x85caf\xc3\xa9", "c1\\xc2\\x85caf\u00e9"),
    (b"before\x00\x1b[2Jafter", "before"),
]


class Server(unittest.TestCase):
    def test_payloads_are_shown_escaped_and_echoed_byte_for_byte(self):
        vt.require_root(self, "a private network namespace")
        with vt.NetNS() as ns, ns.start("demo-server", PORT) as server:
            wait_udp_bound(ns, PORT)
            hexes = " ".join(data.hex() for data, _ in DATAGRAMS)
            answers = ns.sh(f"{sys.executable} {PEER} udp-hex 127.0.0.1 {PORT} {hexes}").stdout.splitlines()
            port = answers[0].split()[-1]
            # The peer compares each answer with what it sent, byte for byte.
            self.assertEqual(answers[1:], [f"size {len(data)} answer same from port {PORT}" for data, _ in DATAGRAMS])
            for data, shown in DATAGRAMS:
                self.assertEqual(server.expect(RECVFROM.pattern).groups(), (shown, str(len(data)), "localhost", port))
                self.assertEqual(server.expect(SENDTO.pattern).group(1), shown)
            server.stop()
        self.assertEqual(len(server.lines), 2 * len(DATAGRAMS), server.output)
        assert_clean(self, "\n".join(server.lines).encode("utf-8", "surrogateescape"))


class Links(unittest.TestCase):
    """Bridges with hostile names, each with an address whose label is its
    name and one whose label adds a control byte."""

    def setUp(self):
        vt.require_root(self, "a private network namespace")

    def lab(self, ns):
        for i, (raw, quoted, _) in enumerate(NAMES):
            label = "$'" + "".join(f"\\x{byte:02x}" for byte in raw + b":\x01") + "'"
            ns.sh(f"ip link add {quoted} type bridge && ip link set {quoted} up"
                  f" && ip addr add 10.9.{i}.1/24 dev {quoted}"
                  f" && ip addr add 10.10.{i}.1/24 dev {quoted} label {label}")

    def run_in_lab(self, prog):
        with vt.NetNS() as ns:
            self.lab(ns)
            result = ns.run(prog)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        assert_clean(self, result.stdout_bytes)
        return result

    def test_interface_name_index(self):
        result = self.run_in_lab("demo-interface-name-index")
        # The links come after lo in the order they were made.
        shown = ["lo"] + [shown for _, _, shown in NAMES]
        self.assertEqual(result.lines[1:1 + len(shown)],
                         [f"{i} name = {name} index = {i}" for i, name in enumerate(shown, 1)])

    def test_if_address_list(self):
        result = self.run_in_lab("demo-if-address-list")
        names = [line[len("ifa_name  = "):] for line in result.lines if line.startswith("ifa_name  = ")]
        for _, _, shown in NAMES:
            with self.subTest(name=shown):
                self.assertIn(shown, names)
                self.assertIn(shown + r":\x01", names)

    def test_network_interface_list(self):
        result = self.run_in_lab("demo-network-interface-list")
        # Sorted by the bytes of the names; every link has an IPv4 address, so all are listed.
        ordered = sorted([(b"lo", "lo", "127.0.0.1")]
                         + [(raw, shown, f"10.9.{i}.1") for i, (raw, _, shown) in enumerate(NAMES)])
        blocks = [(line[len("IfName: "):], result.lines[i + 1])
                  for i, line in enumerate(result.lines) if line.startswith("IfName: ")]
        self.assertEqual(blocks, [(shown, f"Ifaddr:  {address}") for _, shown, address in ordered])
        self.assertFalse([line for line in result.lines if line.startswith("Exception")], result.stdout)


if __name__ == "__main__":
    unittest.main()
