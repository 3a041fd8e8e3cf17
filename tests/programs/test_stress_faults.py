# SPDX-License-Identifier: MIT
"""Faults from the system under the programs, each in private namespaces:
a working folder that cannot be written, and a watched folder that goes
away under the inode watcher. Each program reports the failure and goes on
or ends normally; none crashes, hangs or writes anything."""
# ctest-labels: kernel slow

import os
import re
import tempfile
import unittest

import velktest as vt


class FaultTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self, "namespaces and another user")

    def locked_folder(self):
        """A folder that user 65534 may enter but not write."""
        folder = tempfile.mkdtemp(prefix="velk-locked-")
        self.addCleanup(os.rmdir, folder)
        os.chmod(folder, 0o755)
        return folder

    def test_the_qdisc_dump_reports_every_reply_file_it_cannot_write_and_ends(self):
        folder = self.locked_folder()
        with vt.NetNS() as ns:
            ns.veth()
            ns.sh("tc qdisc add dev a0 root pfifo && tc qdisc add dev b0 root handle 5: htb && tc qdisc add dev b0 ingress")
            expected = len(ns.sh("tc qdisc show").stdout.splitlines())
            result = ns.run("demo-traffic-control-request", user=65534, cwd=folder, timeout=30)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        failures = re.findall(r"^Exception: include/velk\+\+/File\.h \(\d+\) create: Failed to open a file"
                              r"\(\./reply_(\d+)\.bin\); Permission denied$", result.stdout, re.M)
        self.assertEqual(failures, [str(n) for n in range(1, expected + 1)], result.stdout)
        self.assertEqual(result.stdout.count("NLMSGHDR type:  RTM_NEWQDISC"), expected)
        self.assertEqual(os.listdir(folder), [])

    def test_the_html_encoder_reports_a_folder_it_cannot_make_and_writes_nothing(self):
        folder = self.locked_folder()
        with open(os.path.join(folder, "in.txt"), "w") as f:
            f.write("a <b>\n")
        self.addCleanup(os.unlink, os.path.join(folder, "in.txt"))
        result = vt.run("demo-html-file-encoder", "in.txt", "out/deep/in.html", user=65534, cwd=folder)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"^(?:.*\n)*Exception: include/velk\+\+/Folder\.h \(\d+\) create: .*out.*\n$")
        self.assertEqual(os.listdir(folder), ["in.txt"])

    def test_the_inode_watcher_goes_on_when_a_watched_folder_is_unmounted(self):
        with vt.MountNS() as ns:
            watcher = ns.private_copy("demo-inode-watcher")  # the build may live in /tmp
            ns.tmpfs("/tmp")
            with ns.start(watcher) as proc:
                proc.expect(r"^InodeWatcher::run start$")
                ns.sh("touch /tmp/before")
                proc.expect(r" IN_CREATE        /tmp/before$")
                ns.sh("umount /tmp")
                # IN_UNMOUNT comes with IN_ISDIR, whose row is found first.
                proc.expect(r" IN_ISDIR         /tmp/$")
                proc.expect(r" IN_IGNORED       /tmp/$")
                # The other watch still works.
                ns.sh("cat /etc/hostname >/dev/null 2>&1 || ls /etc >/dev/null")
                proc.expect(r" IN_(OPEN|CLOSE_NOWRITE|ISDIR|ACCESS) +/etc/", timeout=10)
                self.assertIsNone(proc.popen.poll())
                self.assertEqual(proc.stderr_lines, [])
                proc.stop()


if __name__ == "__main__":
    unittest.main()
