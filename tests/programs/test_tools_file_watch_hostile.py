# SPDX-License-Identifier: MIT
"""demo-file-watch against trees that try to end it: folders it may not read
(at start and made while it runs, as another user), a chain past PATH_MAX,
and the /proc and /sys roots."""

import contextlib
import json
import os
import signal
import stat
import time
import unittest

import velktest as vt

NOBODY = 65534


def records(proc):
    return [json.loads(line) for line in proc.lines]


def wait_probe(proc, folder, name="probe"):
    """Touches folder/nameN until the watcher reports one: it is watching."""
    for n in range(600):
        path = os.path.join(folder, f"{name}{n}")
        with open(path, "w"):
            pass
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            if any(f'"{path}"' in line for line in proc.lines):
                return path
            if proc.popen.poll() is not None:
                raise AssertionError(f"demo-file-watch ended ({proc.popen.returncode}): {proc.stderr_lines}")
            time.sleep(0.01)
    raise AssertionError(f"no probe reported in {folder}: {proc.lines[-5:]} {proc.stderr_lines}")


def open_chain(top, depth):
    """A chain top/d/d/... of depth folders made through descriptors; returns the bottom's descriptor."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    return fd


def remove_chain(top, depth):
    """Takes the chain apart from the bottom up, through descriptors."""
    fds = [os.open(top, os.O_RDONLY | os.O_DIRECTORY)]
    for _ in range(depth):
        fds.append(os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fds[-1]))
    for level in range(depth, 0, -1):
        for name in os.listdir(fds[level]):
            os.unlink(name, dir_fd=fds[level])
        os.close(fds[level])
        os.rmdir("d", dir_fd=fds[level - 1])
    os.close(fds[0])


class HostileTreeTest(unittest.TestCase):
    def test_unreadable_folders_are_reported_once_and_the_rest_is_watched(self):
        vt.require_root(self, "runs the watcher as another user")
        with vt.tempdir() as d:
            os.chmod(d, 0o755)
            top = os.path.join(d, "w")
            os.mkdir(top, 0o777)
            os.chmod(top, 0o777)
            os.mkdir(os.path.join(top, "locked"), 0o000)
            os.makedirs(os.path.join(top, "open", "inner"))
            os.chmod(os.path.join(top, "open"), 0o777)
            os.chmod(os.path.join(top, "open", "inner"), 0o777)
            with vt.start("demo-file-watch", top, user=NOBODY) as mine:
                wait_probe(mine, os.path.join(top, "open", "inner"))
                os.mkdir(os.path.join(top, "later"), 0o000)
                os.chmod(os.path.join(top, "later"), 0o000)
                os.makedirs(os.path.join(top, "open", "new", "deeper"))
                os.chmod(os.path.join(top, "open", "new", "deeper"), 0o777)
                wait_probe(mine, os.path.join(top, "open", "new", "deeper"))
                self.assertIsNone(mine.popen.poll(), mine.stderr_lines)
                self.assertEqual(mine.stop(), 0, mine.stderr_lines)
            unwatched = [r for r in records(mine) if r["event"] == "unwatched"]
            self.assertEqual(sorted(r["path"] for r in unwatched),
                             [os.path.join(top, "later"), os.path.join(top, "locked")])
            for r in unwatched:
                self.assertEqual(r["error"], "Permission denied")
                self.assertEqual(sorted(r), ["error", "event", "path", "time"])

    def test_folder_renamed_while_it_is_read_is_watched_where_it_is(self):
        for files in (5000, 20000):
            with self.subTest(files=files), vt.tempdir() as d:
                top = os.path.join(d, "w")
                os.makedirs(os.path.join(d, "big", "sub", "deep"))
                os.mkdir(top)
                for n in range(files):
                    with open(os.path.join(d, "big", f"f{n}"), "w"):
                        pass
                with vt.start("demo-file-watch", top) as mine:
                    wait_probe(mine, top)
                    os.rename(os.path.join(d, "big"), os.path.join(top, "big"))
                    os.rename(os.path.join(top, "big"), os.path.join(top, "big2"))
                    wait_probe(mine, os.path.join(top, "big2", "sub", "deep"))
                    wait_probe(mine, os.path.join(top, "big2", "sub"))
                    self.assertEqual(mine.stop(), 0, mine.stderr_lines)
                stale = [r for r in records(mine) if r.get("path", "").startswith(top + "/big/sub")
                         and r["event"] not in ("create", "delete", "moved_from")]
                self.assertEqual(stale, [])

    def test_chain_past_path_max_is_watched_to_the_bottom(self):
        with vt.tempdir() as d:
            top = os.path.join(d, "w")
            os.mkdir(top)
            depth = 2100  # "/d" each: past PATH_MAX (4096)
            with vt.start("demo-file-watch", top) as mine:
                wait_probe(mine, top)
                bottom = open_chain(top, depth)
                try:
                    fd = os.open("end", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=bottom)
                    os.close(fd)
                finally:
                    os.close(bottom)
                expected = top + "/d" * depth + "/end"
                mine.expect(f'"create","path":"{expected}"', timeout=60)
                self.assertEqual(mine.stop(), 0, mine.stderr_lines)
                self.assertFalse([r for r in records(mine) if r["event"] == "unwatched"])
            remove_chain(top, depth)

    def test_watch_limit_names_the_folder_and_the_limit(self):
        with vt.tempdir() as d:
            for name in "abcdef":
                os.mkdir(os.path.join(d, name))
            result = vt.sh(f"unshare -U -r sh -c 'echo 3 > /proc/sys/user/max_inotify_watches && "
                           f"exec {vt.program('demo-file-watch')} {d}'", check=False)
            if "Permission denied" in result.stderr and "max_inotify_watches" in result.stderr:
                self.skipTest("no user namespace with its own watch limit here")
            self.assertEqual(result.returncode, 1, result.stderr)
            first = result.stderr.splitlines()[0]
            self.assertIn("fs.inotify.max_user_watches", first)
            self.assertRegex(first, f"Failed to inotify_add_watch: {d}/[a-f]: ")

    def test_proc_and_sys_roots_start_and_stop_cleanly(self):
        for root in ("/proc", "/sys"):
            with self.subTest(root=root), vt.tempdir() as d, own_root(root, d) as (mine, stop):
                # The roots are read in order: the probe below the second
                # shows the first was read whole.
                wait_probe(mine, d)
                self.assertEqual(stop(), 0, mine.stderr_lines)
                for line in mine.lines:
                    json.loads(line)
                self.assertEqual(mine.stderr_lines, [])


# Generous: a watcher of some thousand folders ends by closing them all, and
# a loaded machine may take long to let it.
STOP_TIMEOUT = 120


@contextlib.contextmanager
def own_root(root, probes):
    """demo-file-watch on root and probes; gives the program and a function
    that stops it and gives its status. As root, the root is one of the
    test's own: a procfs of a new pid namespace, a sysfs without the file
    systems mounted below it (cgroups, debugfs), so that what the rest of
    the machine does (processes by the thousand, cgroups made and removed)
    is neither watched nor printed."""
    if not vt.is_root():
        with vt.start("demo-file-watch", root, probes) as mine:
            yield mine, lambda: mine.stop(timeout=STOP_TIMEOUT)
        return
    if root == "/proc":
        argv = ["unshare", "--pid", "--fork", "--mount-proc", vt.program("demo-file-watch"), "/proc", probes]
        with vt.start_cmd(argv) as mine:
            def stop():
                # unshare keeps SIGTERM from its child: the watcher is told itself.
                child = vt.wait_until(lambda: children(mine.pid), "the watcher below unshare", timeout=60,
                                       alive=(mine,))
                os.kill(child[0], signal.SIGTERM)
                return mine.stop(timeout=STOP_TIMEOUT)
            yield mine, stop
        return
    with vt.MountNS() as ns, vt.tempdir() as fresh:
        ns.sh(f"mount -t sysfs velk-sysfs {fresh} && umount -l {root} && mount --move {fresh} {root}", timeout=60)
        with ns.start("demo-file-watch", root, probes) as mine:
            yield mine, lambda: mine.stop(timeout=STOP_TIMEOUT)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listed:
            return [int(p) for p in listed.read().split()]
    except OSError:
        return []


if __name__ == "__main__":
    unittest.main()
