# SPDX-License-Identifier: MIT
"""File-system programs that need root: an unprivileged tree walk through
setpriv, the file-system statistics of a fresh tmpfs in a private mount
namespace (against stat -f and os.statvfs), and the file-system table with
a known table bind-mounted over /etc/fstab."""
# ctest-labels: kernel

import json
import os
import unittest

import velktest as vt
from test_files import check_walk

FSTAB = os.path.join(vt.SOURCE_DIR, "tests", "fixtures", "files", "fstab")


class UnprivilegedWalk(unittest.TestCase):
    def test_unreadable_folders_as_find_sees_them(self):
        vt.require_root(self, "setpriv to an unprivileged user")
        paths, d = check_walk(self, user=65534)
        self.assertNotIn(os.path.join(d, "locked/hidden"), paths)
        self.assertIn(os.path.join(d, "unsearchable/child"), paths)


class TmpfsStatistics(unittest.TestCase):
    """A fresh tmpfs: nothing writes to it, so its figures stand still."""

    def test_statvfs_and_statfs_agree_with_the_peers(self):
        with vt.MountNS() as ns:
            path = ns.tmpfs()
            peer = ns.sh("python3 -c 'import json, os, sys; s = os.statvfs(sys.argv[1]); print(json.dumps("
                         "[s.f_bsize, s.f_frsize, s.f_blocks, s.f_bfree, s.f_bavail, s.f_files, s.f_ffree, "
                         "s.f_favail, s.f_fsid, s.f_flag, s.f_namemax]))' " + path)
            stat = ns.sh(f"stat -f -c '%t %s %b %f %a %c %d %i %l %S' {path}").stdout.split()
            vfs = ns.run("demo-vfs-statistics", path)
            fs = ns.run("demo-file-system-statistics", path)

        labels = ["SystemBlockSize", "FragmentSize", "FrSizeUnits", "FreeBlocks", "FreeBlocksForUnprivilegedUsers",
                  "Inodes", "FreeInodes", "FreeInodesForUnpriviledUsers", "FileSystemiD", "MountFlags",
                  "MaxFileNameLength"]
        self.assertEqual(vfs.stdout, "".join(f"{label:<31}{value}\n"
                                             for label, value in zip(labels, json.loads(peer.stdout))))

        kind, bsize, blocks, bfree, bavail, files, ffree, fsid, namelen, frsize = stat
        fsid = int(fsid, 16)  # stat prints the two halves of the id one after the other
        halves = [(fsid >> 32) & 0xFFFFFFFF, fsid & 0xFFFFFFFF]
        signed = [h - (1 << 32) if h >= 1 << 31 else h for h in halves]
        expected = [("FileSystemType", int(kind, 16)), ("TransferBlockSize", bsize), ("TotalDataBlocks", blocks),
                    ("FreeBlocks", bfree), ("FreeBlocksToUnprivilegedUser", bavail), ("TotalFileNodes", files),
                    ("FreeFileNodes", ffree), ("FileSystemID", f"{signed[0]} {signed[1]}"),
                    ("MaximumFilenamesLength", namelen), ("FragmentSize", frsize)]
        self.assertEqual(fs.stdout, "".join(f"{label:<30}{value}\n" for label, value in expected))
        self.assertIn("FileSystemType                16914836\n", fs.stdout)  # tmpfs


def entry(spec, file, vfstype, options, kind, freq, passno):
    return (f"Spec          {spec}\nPathPrefix    {file}\nVFSType       {vfstype}\nMountOptions  {options}\n"
            f"FSTABType     {kind}\nDumpFrequency {freq}\nPassNo        {passno}\n")


ROOT = entry("/dev/vda1", "/", "ext4", "rw,noatime,errors=remount-ro", "rw", 0, 1)
BOOT = entry("UUID=2f6e-51a0", "/boot", "vfat", "defaults,umask=0077", "??", 0, 2)
DATA = entry("LABEL=data", "/srv/data", "xfs", "ro,nofail", "ro", 1, 2)
SWAP = entry("/dev/vdb2", "none", "swap", "sw", "sw", 0, 0)
LINE = "----------------------\n"


class FileSystemTable(unittest.TestCase):
    def test_a_known_table(self):
        with vt.MountNS() as ns:
            ns.sh(f"mount --bind '{FSTAB}' /etc/fstab")
            # findmnt reads the same table: an independent check of what the fixture holds
            peer = ns.sh("findmnt --fstab -r -n -o SOURCE,TARGET,FSTYPE,OPTIONS,FREQ,PASSNO").stdout
            runs = {path: ns.run("demo-file-system-table", *([path] if path else []))
                    for path in [None, "/boot", "/dev/vdb2", "/nowhere"]}
        self.assertEqual(peer.split(), "/dev/vda1 / ext4 rw,noatime,errors=remount-ro 0 1 "
                         "UUID=2f6e-51a0 /boot vfat defaults,umask=0077 0 2 "
                         "LABEL=data /srv/data xfs ro,nofail 1 2 /dev/vdb2 none swap sw 0 0".split())
        every = "FileSystemTable AllEntries\n" + ROOT + BOOT + DATA + SWAP + LINE
        cases = {
            None: ("/", "", ROOT),
            "/boot": ("/boot", "", BOOT),
            "/dev/vdb2": ("/dev/vdb2", SWAP, ""),
            "/nowhere": ("/nowhere", "", ""),
        }
        for arg, (path, by_spec, by_file) in cases.items():
            with self.subTest(arg=arg):
                r = runs[arg]
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, every + f"FileSystemTable Spec path={path}\n" + by_spec + LINE
                                 + f"FileSystemTable File={path}\n" + by_file + LINE)


if __name__ == "__main__":
    unittest.main()
