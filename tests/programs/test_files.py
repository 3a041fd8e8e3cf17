# SPDX-License-Identifier: MIT
"""The file-system programs run as a user would: the tree walker against
find, the process list against /proc, and the error and usage paths."""

import os
import re
import subprocess
import time
import unittest

import velktest as vt

WALKER = "demo-file-tree-walker"


def make_tree(root):
    """Files of several sizes, nested folders, links (one dangling), a name
    with a space, a folder nobody may read and one nobody may search."""
    os.chmod(root, 0o755)
    for folder in ["a", "a/b", "locked", "unsearchable", "unsearchable/inner"]:
        os.mkdir(os.path.join(root, folder))
    for name, size in [("a/empty", 0), ("a/five", 5), ("a/b/kilo", 1000), ("a/with space", 3),
                       ("locked/hidden", 2), ("unsearchable/child", 4)]:
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"x" * size)
    os.symlink("a/five", os.path.join(root, "link"))
    os.symlink("nowhere", os.path.join(root, "dangling"))
    os.chmod(os.path.join(root, "locked"), 0o000)
    os.chmod(os.path.join(root, "unsearchable"), 0o444)


def walk_lines(testcase, out):
    lines = out.split("\n")
    testcase.assertEqual(lines[-2:], ["Finished ", ""], out)
    entries = []
    for line in lines[:-2]:
        found = re.fullmatch(r"(\S+) +(\d+) (.*)", line)
        testcase.assertIsNotNone(found, line)
        testcase.assertEqual(line, f"{found.group(1):<4} {int(found.group(2)):>7} {found.group(3)}")
        entries.append((found.group(3), found.group(1), int(found.group(2))))
    return entries


def check_walk(testcase, user):
    """Walks a made tree as user and checks it against find run as the same user."""
    with vt.tempdir() as d:
        make_tree(d)
        try:
            r = vt.run(WALKER, d, user=user)
            find = vt.sh(f"find '{d}' -depth", check=False, user=user)
        finally:
            os.chmod(os.path.join(d, "locked"), 0o755)
            os.chmod(os.path.join(d, "unsearchable"), 0o755)
        testcase.assertEqual(r.returncode, 0)
        entries = walk_lines(testcase, r.stdout)
        paths = [p for p, _, _ in entries]
        testcase.assertEqual(sorted(paths), sorted(find.stdout.splitlines()))
        testcase.assertEqual(len(set(paths)), len(paths))
        testcase.assertEqual(paths[-1], d)
        # children before their folder
        for i, path in enumerate(paths):
            parent = os.path.dirname(path)
            if parent in paths:
                testcase.assertLess(i, paths.index(parent), path)
        unprivileged = user is not None or not vt.is_root()
        for path, kind, size in entries:
            rel = os.path.relpath(path, d)
            st = os.lstat(path)
            if unprivileged and rel.startswith("unsearchable/"):
                expected = ("ns", 0)  # listed, but stat is refused
            elif unprivileged and rel == "locked":
                expected = ("dnr", st.st_size)
            elif os.path.islink(path):
                expected = ("sl", st.st_size)
            elif os.path.isdir(path):
                expected = ("dp", st.st_size)
            else:
                expected = ("f", st.st_size)
            testcase.assertEqual((kind, size), expected, path)
        return paths, d


class FileTreeWalker(unittest.TestCase):
    def test_walk_matches_find(self):
        paths, d = check_walk(self, user=None)
        if vt.is_root():
            self.assertIn(os.path.join(d, "locked/hidden"), paths)  # root reads every folder

    def test_usage_and_missing_directory(self):
        for args in ([], ["a", "b"]):
            with self.subTest(args=args):
                r = vt.run(WALKER, *args)
                self.assertEqual((r.returncode, r.stdout), (0, f"Usage:{vt.program(WALKER)} directory\n"))
        r = vt.run(WALKER, "/nonexistent-velk-dir")
        self.assertEqual(r.returncode, 0)
        vt.assert_lines_match(self, r.lines, [
            "Exception: " + vt.LOCATION.replace(r"\w+: ", "start: ") + "Failed to nftw:No such file or directory"])


def first_word(pid):
    """Python's reading of what the program should show for a process."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            data = f.read()
    except OSError:
        return None
    words = data.split(b"\0")[0].split()
    return as_text(words[0][:4095]) if words else ""


def as_text(word):
    """What the programs print for outside bytes: valid UTF-8 unchanged, a
    backslash, line feed, tab and carriage return as \\\\, \\n, \\t, \\r, and every
    other control character and every byte that starts no valid character
    as \\xHH per byte."""
    named = {"\\": "\\\\", "\n": "\\n", "\t": "\\t", "\r": "\\r"}
    out, i = [], 0
    while i < len(word):
        for size in range(1, 5):
            try:
                char = word[i:i + size].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if char in named:
                out.append(named[char])
            elif ord(char) < 0x20 or 0x7f <= ord(char) <= 0x9f:
                out.append("".join(f"\\x{b:02x}" for b in word[i:i + size]))
            else:
                out.append(char)
            i += size
            break
        else:
            out.append(f"\\x{word[i]:02x}")
            i += 1
    return "".join(out)


def proc_snapshot():
    return {int(n): first_word(n) for n in os.listdir("/proc") if n.isdigit()}


def started_long_ago(pid, seconds=2.0):
    """True for a process that began more than seconds ago. A fresh one may
    still be changing what it runs (a shell's child becoming env, then the
    program env starts), so seeing the same word before and after a listing
    proves nothing about the listing for it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            start = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
        with open("/proc/uptime") as f:
            now = float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return False
    return now - start > seconds


class ProcCmdline(unittest.TestCase):
    def test_lists_the_processes_of_proc(self):
        started = {
            "velk-known-word": "velk-known-word",
            b"bad\xffname": "bad\\xffname",  # not valid text: shown escaped, the line intact
            # Anyone can name a process: no line, no terminal sequence forged.
            "\x1b[2Jvelk\\fake\x7f": "\\x1b[2Jvelk\\\\fake\\x7f",
            "velk\u0085c1\u00e9": "velk\\xc2\\x85c1\u00e9",
            "velk\nInodeWatcher::run end": "velk",
            "velk spaced argument": "velk",
            "L" * 5000: "L" * 4095,  # a first word longer than the read buffer is cut
        }
        procs = [subprocess.Popen([argv0, "60"], executable="sleep", stdin=subprocess.DEVNULL)
                 for argv0 in started]
        try:
            deadline = time.monotonic() + 10
            while any(first_word(p.pid) != w for p, w in zip(procs, started.values())):
                self.assertLess(time.monotonic(), deadline, "the sleepers did not start")
                time.sleep(0.01)
            before = proc_snapshot()
            r = vt.run("demo-proc-cmdline", "ignored")
            after = proc_snapshot()
        finally:
            for p in procs:
                p.kill()
                p.wait(5)
        self.assertEqual(r.returncode, 0)
        listed = {}
        order = []
        vanished = set()
        for line in r.stdout.split("\n")[:-1]:
            gone = re.fullmatch(r"Failed to open a file /proc/(\d+)/cmdline", line)
            if gone:  # a process that ended while the list was made
                vanished.add(int(gone.group(1)))
                continue
            found = re.fullmatch(r"(\d+) (\S*)", line)
            self.assertIsNotNone(found, line[:100])
            listed[int(found.group(1))] = found.group(2)
            order.append(int(found.group(1)))
        self.assertTrue(all(listed.get(pid) == "" for pid in vanished))
        self.assertEqual(order[0], 1)
        self.assertEqual(order, sorted(order))  # /proc lists ids in rising order here
        for p, word in zip(procs, started.values()):
            self.assertEqual(listed.get(p.pid), word)
        steady = {pid: w for pid, w in before.items()
                  if after.get(pid) == w and w is not None and started_long_ago(pid)}
        self.assertLessEqual(set(steady), set(listed))
        for pid, word in steady.items():
            self.assertEqual(listed[pid], word, pid)
        # kernel threads (or anything else with an empty command line) show an empty word
        self.assertTrue(all(listed[pid] == "" for pid, w in steady.items() if w == ""))


class Statistics(unittest.TestCase):
    def test_a_missing_path_prints_the_exception_line(self):
        cases = [("demo-vfs-statistics", "VFileSystemStatistics", "statvfs"),
                 ("demo-file-system-statistics", "FileSystemStatistics", "statfs")]
        for prog, function, call in cases:
            with self.subTest(prog):
                r = vt.run(prog, "/nonexistent-velk-path")
                self.assertEqual(r.returncode, 0)
                vt.assert_lines_match(self, r.lines, [
                    "Exception: " + vt.LOCATION.replace(r"\w+: ", function + ": ")
                    + f"Failed to {call} for /nonexistent-velk-path"])

    def test_the_default_path_is_the_root(self):
        for prog in ["demo-vfs-statistics", "demo-file-system-statistics"]:
            with self.subTest(prog):
                # "/" moves as others write; the figures that do not move are compared.
                default, root = vt.run(prog), vt.run(prog, "/")
                keep = [l for l in default.lines if not re.search(r"Free|Blocks ", l)]
                self.assertEqual(keep, [l for l in root.lines if not re.search(r"Free|Blocks ", l)])
                self.assertEqual(len(default.lines), 11 if "vfs" in prog else 10)


if __name__ == "__main__":
    unittest.main()
