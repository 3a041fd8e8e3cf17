# SPDX-License-Identifier: MIT
"""Bad arguments, as one table over every program that takes arguments:
wrong counts, non-numbers, over-long paths (4096 characters and more), IPv6
text where IPv4 is wanted, missing files, and the unprivileged caller. Each
row prints its message, exits with its status, and sends and writes nothing:
the network namespace's links, addresses, routes, neighbours and queueing
disciplines and the working folder are the same before and after."""
# ctest-labels: kernel slow threads

import os
import re
import unittest

import velktest as vt

LONG = "/" + "x" * 5000  # one name far over the limits
DEEP = "out/" + "d/" * 2100 + "f.html"  # short names, 4200 characters in all
WORD = "w" * 5000
LOC = r"[\w/+.]+\.(?:h|cpp) \(\d+\) \w+: "  # a located message, from a header or a program
MESSAGE_MAX = 2304  # an exception's text, "Exception: " included


def usage(*lines):
    return "".join(re.escape(line).replace(r"\{P\}", "{P}") + r"\n" for line in lines)


KERNEL_REFUSAL = r"Message :{0}\nNLMSGERR errno:-{1}\n(?:NLMSGERR [a-z]+: +.*\n){{5}}"

# (program, arguments, where it runs, expected stdout as a pattern ({P} is the
#  program's path), exit status, user)
ROWS = [
    ("demo-link-layer-new-request", (), "net", usage('Usage: {P} "up"|"down" ifindex', " {P} down 2"), 0, None),
    ("demo-link-layer-new-request", ("up",), "net", usage('Usage: {P} "up"|"down" ifindex', " {P} down 2"), 0, None),
    ("demo-link-layer-new-request", ("up", "2", "3"), "net", usage('Usage: {P} "up"|"down" ifindex', " {P} down 2"), 0,
     None),
    ("demo-link-layer-new-request", ("sideways", "2"), "net", rf"Exception: {LOC}Invalid argument sideways\n\n", 0, None),
    ("demo-link-layer-new-request", (WORD, "2"), "net", rf"Exception: {LOC}Invalid argument w+\n*", 0, None),
    # Not a number: refused before anything is sent; nothing changes.
    ("demo-link-layer-new-request", ("up", "abc"), "net", rf"Exception: {LOC}Invalid argument abc\n\n", 0, None),
    ("demo-link-layer-new-request", ("up", "2"), "net", KERNEL_REFUSAL.format("Operation not permitted", 1), 0, 65534),
    ("demo-routing-table-new-request", (), "net", usage("Usage: {P} destIP gatewayIP"), 0, None),
    ("demo-routing-table-new-request", ("10.7.7.7",), "net", usage("Usage: {P} destIP gatewayIP"), 0, None),
    ("demo-routing-table-new-request", ("a", "b", "c"), "net", usage("Usage: {P} destIP gatewayIP"), 0, None),
    ("demo-routing-table-new-request", ("2001:db8::7", "10.1.0.2"), "net",
     rf"Exception: {LOC}Invalid destIP 2001:db8::7\n", 0, None),
    ("demo-routing-table-new-request", ("10.7.7.7", "2001:db8::2"), "net",
     rf"Exception: {LOC}Invalid gatewayIP 2001:db8::2\n", 0, None),
    ("demo-routing-table-new-request", ("localhost", "10.1.0.2"), "net", rf"Exception: {LOC}Invalid destIP localhost\n",
     0, None),
    ("demo-routing-table-new-request", ("10.7.7.256", "10.1.0.2"), "net",
     rf"Exception: {LOC}Invalid destIP 10\.7\.7\.256\n", 0, None),
    ("demo-routing-table-new-request", (LONG, "10.1.0.2"), "net", rf"Exception: {LOC}Invalid destIP /x+\n", 0, None),
    ("demo-routing-table-new-request", ("10.7.7.7", "10.1.0.2"), "net",
     KERNEL_REFUSAL.format("Operation not permitted", 1), 0, 65534),
    ("demo-routing-table-del-request", ("10.7.7.7",), "net", usage("Usage: {P} destIP gatewayIP"), 0, None),
    ("demo-routing-table-del-request", ("2001:db8::7", "10.1.0.2"), "net",
     rf"Exception: {LOC}Invalid destIP 2001:db8::7\n", 0, None),
    ("demo-routing-table-del-request", ("10.7.7.7", "fe80::1"), "net", rf"Exception: {LOC}Invalid gatewayIP fe80::1\n",
     0, None),
    ("demo-routing-table-del-request", ("10.7.7.7", LONG), "net", rf"Exception: {LOC}Invalid gatewayIP /x+\n", 0, None),
    ("demo-interface-addr-change-request", (), "net", usage("Usage: {P} IPv4address(*.*.*.*) "), 0, None),
    ("demo-interface-addr-change-request", ("10.1.0.5", "x"), "net", usage("Usage: {P} IPv4address(*.*.*.*) "), 0,
     None),
    ("demo-interface-addr-change-request", ("2001:db8::5",), "net", rf"Exception: {LOC}Invaid ipaddress 2001:db8::5\n",
     0, None),
    ("demo-interface-addr-change-request", ("localhost",), "net", rf"Exception: {LOC}Invaid ipaddress localhost\n", 0,
     None),
    ("demo-interface-addr-change-request", (LONG,), "net", rf"Exception: {LOC}Invaid ipaddress /x+\n", 0, None),
    ("demo-interface-addr-change-request", ("10.1.0.5",), "net", KERNEL_REFUSAL.format("Operation not permitted", 1),
     0, 65534),
    ("demo-server", (), "net", usage("Usage: {P} port "), 0, None),
    ("demo-server", ("7000", "7001"), "net", usage("Usage: {P} port "), 0, None),
    ("demo-server", ("abc",), "net",
     rf"Exception: {LOC}Failed to getaddrinfo node=, service=abc; error=Servname not supported for ai_socktype\n", 0,
     None),
    # What the lookup would read as a number must be a whole port from 1 to 65535.
    *[("demo-server", (port,), "net", rf"Exception: {LOC}Invalid port {re.escape(port)}\n", 0, None)
      for port in ("-1", "0", "+80", " 80", "", "00000", "4294967376")],
    ("demo-server", ("1e3",), "net", rf"Exception: {LOC}Failed to getaddrinfo node=, service=1e3; error=.+\n", 0, None),
    ("demo-server", (WORD,), "net", rf"Exception: {LOC}Failed to getaddrinfo node=, service=w+.*\n", 0, None),
    # A port beyond 65535 must not be served on what it wraps to (99999 is 34463).
    ("demo-server", ("99999",), "net", rf"Exception: {LOC}.*99999.*\n", 0, None),
    ("demo-server", ("65536",), "net", rf"Exception: {LOC}.*65536.*\n", 0, None),
    ("demo-html-file-encoder", (), "dir", usage("Usage:{P} htmlFilePath encFilePath"), 255, None),
    ("demo-html-file-encoder", ("in.txt",), "dir", usage("Usage:{P} htmlFilePath encFilePath"), 255, None),
    ("demo-html-file-encoder", ("in.txt", "a.html", "b"), "dir", usage("Usage:{P} htmlFilePath encFilePath"), 255, None),
    ("demo-html-file-encoder", ("missing.txt", "out/a.html"), "dir", usage("HTML File not found: missing.txt"), 0, None),
    ("demo-html-file-encoder", (LONG, "out/a.html"), "dir", r"Exception: Invalid argument\nHTML File not found: /x+\n",
     0, None),
    ("demo-html-file-encoder", ("in.txt", DEEP), "dir",
     r"Exception: Invalid argument\nFaild to open an output file out/(?:d/)+f\.html\n", 0, None),
    # The input as output, or no text file as input: refused before the output is touched.
    ("demo-html-file-encoder", ("in.txt", "in.txt"), "dir", usage("Input and output are the same file in.txt"), 0, None),
    ("demo-html-file-encoder", ("in.txt", "./in.txt"), "dir", usage("Input and output are the same file ./in.txt"), 0,
     None),
    ("demo-html-file-encoder", (".", "out.html"), "dir", usage("Failed to open an HTML file .."), 0, None),
    ("demo-html-file-encoder", ("/dev/zero", "out.html"), "dir", usage("Failed to open an HTML file /dev/zero."), 0,
     None),
    # The forms that crash this C library's wordexp are refused before it runs.
    *[("demo-word-expression", (word,), "dir",
       rf"Exception: {LOC}Failed to wordexp for {re.escape(word)}: error:WRDE_SYNTAX\n", 0, None)
      for word in ("${x?}", "${x:?}", "${x?msg}", "${x:?msg}", '"${x?}"', "${y:-${x?}}")],
    ("demo-word-expression", ("'${x?}'",), "dir", r"\$\{x\?\}\n", 0, None),
    ("demo-word-expression", (), "dir", re.escape('Ex. {P} "[A-z]*.h"').replace(r"\{P\}", "{P}"), 0, None),
    ("demo-word-expression", ("a", "b"), "dir", re.escape('Ex. {P} "[A-z]*.h"').replace(r"\{P\}", "{P}"), 0, None),
    ("demo-word-expression", ("$(",), "dir", rf"Exception: {LOC}Failed to wordexp for \$\(: error:WRDE_SYNTAX\n", 0,
     None),
    # Words are expanded, never run: nothing is written.
    ("demo-word-expression", ("$(touch pwned)",), "dir",
     rf"Exception: {LOC}Failed to wordexp for \$\(touch pwned\): error:WRDE_CMDSUB\n", 0, None),
    ("demo-word-expression", ("`touch pwned`",), "dir",
     rf"Exception: {LOC}Failed to wordexp for `touch pwned`: error:WRDE_CMDSUB\n", 0, None),
    ("demo-file-tree-walker", (), "dir", usage("Usage:{P} directory"), 0, None),
    ("demo-file-tree-walker", ("a", "b"), "dir", usage("Usage:{P} directory"), 0, None),
    ("demo-file-tree-walker", ("missing",), "dir", rf"Exception: {LOC}Failed to nftw:No such file or directory\n", 0,
     None),
    ("demo-file-tree-walker", (LONG,), "dir", rf"Exception: {LOC}Failed to nftw:File name too long\n", 0, None),
    ("demo-vfs-statistics", ("missing",), "dir", rf"Exception: {LOC}Failed to statvfs for missing\n", 0, None),
    ("demo-vfs-statistics", (LONG,), "dir", rf"Exception: {LOC}Failed to statvfs for /x+\n", 0, None),
    ("demo-file-system-statistics", ("missing",), "dir", rf"Exception: {LOC}Failed to statfs for missing\n", 0, None),
    ("demo-file-system-statistics", (LONG,), "dir", rf"Exception: {LOC}Failed to statfs for /x+\n", 0, None),
    ("demo-file-system-table", (LONG,), "dir",
     r"FileSystemTable AllEntries\n(?:.*\n)*?----------------------\nFileSystemTable Spec path=/x+\n"
     r"----------------------\nFileSystemTable File=/x+\n----------------------\n", 0, None),
    ("demo-file-access-watcher", ("missing",), "mnt",
     rf"Exception: {LOC}Failed to fanotify_mark: No such file or directory\n", 0, None),
    ("demo-file-access-watcher", (LONG,), "mnt", rf"Exception: {LOC}Failed to fanotify_mark: File name too long\n", 0,
     None),
    ("demo-file-access-watcher", ("/tmp",), "mnt",
     rf"Exception: {LOC}Failed to fanotify_init\. This program should be run as a root user\. Operation not permitted\n",
     0, 65534),
]


def state(ns):
    """What a netlink program could change in the namespace."""
    return ns.sh("ip -o link; ip -o addr; ip -o route show table all; ip -6 -o route show table all;"
                 " ip neigh; tc qdisc").stdout


class BadArgumentsTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self, "network and mount namespaces")

    def check(self, row, result, before, after, files_before, files_after):
        prog, args, _, pattern, status, user = row
        expected = pattern.replace("{P}", re.escape(vt.program(prog)))
        self.assertRegex(result.stdout, "^(?:" + expected + ")$")
        self.assertEqual(result.returncode, status)
        self.assertEqual(result.stderr, "")
        if result.stdout.startswith("Exception: "):
            self.assertLessEqual(len(result.stdout.split("\n")[0]), MESSAGE_MAX)
        self.assertEqual(after, before, "the namespace changed")
        self.assertEqual(files_after, files_before, "files were written")

    def run_row(self, row, ns, folder):
        prog, args, _, _, _, user = row
        files = lambda: sorted(os.listdir(folder))
        before, files_before = state(ns) if isinstance(ns, vt.NetNS) else "", files()
        result = vt.run(prog, *args, ns=ns, user=user, cwd=folder, timeout=10)
        after, files_after = state(ns) if isinstance(ns, vt.NetNS) else "", files()
        self.check(row, result, before, after, files_before, files_after)

    def test_every_bad_argument_is_refused_with_its_message(self):
        with vt.NetNS() as net, vt.MountNS() as mnt, vt.tempdir() as folder:
            # No duplicate address detection: its "tentative" flag would change the state meanwhile.
            net.sh("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0")
            net.veth()
            net.sh("ip addr add 10.1.0.1/24 dev a0 && ip -6 addr add 2001:db8::1/64 dev a0 nodad")
            os.chmod(folder, 0o777)  # the unprivileged rows run there too
            with open(os.path.join(folder, "in.txt"), "w") as f:
                f.write("one <line>\n")
            where = {"net": net, "mnt": mnt, "dir": None}
            for row in ROWS:
                prog, args, kind = row[0], row[1], row[2]
                shown = " ".join(a if len(a) < 40 else f"<{len(a)} characters>" for a in args)
                with self.subTest(f"{prog} {shown}" + (f" as user {row[5]}" if row[5] else "")):
                    self.run_row(row, where[kind], folder)


if __name__ == "__main__":
    unittest.main()
