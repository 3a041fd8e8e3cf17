# SPDX-License-Identifier: MIT
"""demo-file-watch on a tmpfs of a private mount namespace, side by side with
inotifywait -m -r on a scripted sequence; overflow, the watch limit, names
that need escaping, signals and arguments."""
# ctest-labels: kernel

import itertools
import json
import os
import signal
import time
import unittest

import velktest as vt

KINDS = "create,modify,delete,attrib,moved_from,moved_to"


def ours(lines):
    """(event, path) of our JSON lines."""
    events = []
    for line in lines:
        record = json.loads(line)
        events.append((record["event"], record.get("path", "")))
    return events


def theirs(lines):
    """(event, path) of inotifywait's '%e %w%f' lines."""
    events = []
    for line in lines:
        kinds, _, path = line.partition(" ")
        kind = [k for k in kinds.split(",") if k != "ISDIR"][0].lower()
        events.append((kind, path))
    return events


def wait_ready(ns, top, *procs, timeout=60):
    """Touches a probe file now and then until every watcher has reported one;
    a watcher that ends meanwhile fails at once with its status and stderr,
    and a time-out names the watchers still silent."""
    deadline = time.monotonic() + timeout
    pause = 0.2
    for n in itertools.count():
        ns.sh(f"touch {top}/probe{n}")

        def silent():
            for proc in procs:
                proc.assert_running("its first event")
            return [proc for proc in procs if not any(f"probe{n}" in line for line in proc.lines)]

        if vt.poll_until(lambda: not silent(), timeout=min(pause, max(0.0, deadline - time.monotonic())), step=0.01):
            return
        if time.monotonic() >= deadline:
            raise AssertionError(f"no probe file reported within {timeout} s by " +
                                 ", ".join(repr(proc.argv) for proc in silent()))
        # A slow start on a loaded machine needs more time, not more files.
        pause = min(pause * 2, 2.0)


def without_probes(events):
    return [e for e in events if "/probe" not in e[1]]


class FileWatchTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def ready(self, ns, top, *procs):
        wait_ready(ns, top, *procs)

    def test_same_events_as_inotifywait(self):
        vt.need_tool("inotifywait", "inotify-tools")
        with vt.MountNS() as ns:
            top = ns.tmpfs()
            d = f"{top}/d"
            ns.sh(f"mkdir {d} && mkdir {d}/old && touch {d}/old/x")
            # A peer that cannot start ends the test at once, and the watcher with it.
            with ns.start("demo-file-watch", d) as mine, \
                    vt.start_peer(["inotifywait", "-m", "-r", "-q", "-e", KINDS, "--format", "%e %w%f", d], ns=ns,
                                  package="inotify-tools") as peer:
                self.ready(ns, d, mine, peer)
                steps = [
                    (f"touch {d}/f1", [("create", f"{d}/f1"), ("attrib", f"{d}/f1")]),
                    (f"printf x >> {d}/f1", [("modify", f"{d}/f1")]),
                    (f"mkdir {d}/sub", [("create", f"{d}/sub")]),
                    (f"touch {d}/sub/f2", [("create", f"{d}/sub/f2"), ("attrib", f"{d}/sub/f2")]),
                    (f"mv {d}/f1 {d}/sub/f3", [("moved_from", f"{d}/f1"), ("moved_to", f"{d}/sub/f3")]),
                    (f"rm {d}/sub/f3", [("delete", f"{d}/sub/f3")]),
                    (f"chmod 600 {d}/sub/f2", [("attrib", f"{d}/sub/f2")]),
                    (f"mv {d}/sub {d}/sub2", [("moved_from", f"{d}/sub"), ("moved_to", f"{d}/sub2")]),
                    (f"printf y >> {d}/sub2/f2", [("modify", f"{d}/sub2/f2")]),
                    (f"mv {d}/old {d}/sub2/", [("moved_from", f"{d}/old"), ("moved_to", f"{d}/sub2/old")]),
                    (f"rm {d}/sub2/old/x", [("delete", f"{d}/sub2/old/x")]),
                    (f"rm -r {d}/sub2", [("delete", f"{d}/sub2/f2"), ("delete", f"{d}/sub2/old"),
                                         ("delete", f"{d}/sub2")]),
                ]
                expected = []
                for command, events in steps:
                    ns.sh(command)
                    expected += events
                    for proc, parse in ((mine, ours), (peer, theirs)):
                        vt.wait_until(lambda: len(without_probes(parse(proc.lines))) >= len(expected),
                                      what=f"{command}: {proc.argv[-1]} reports", alive=(mine, peer))
                    # rm -r goes in directory order: compare each step as a whole
                    self.assertEqual(sorted(without_probes(ours(mine.lines))[len(expected) - len(events):]),
                                     sorted(events), command)
                    self.assertEqual(sorted(without_probes(theirs(peer.lines))[len(expected) - len(events):]),
                                     sorted(events), command)
                self.assertEqual(len(without_probes(ours(mine.lines))), len(expected))

                # Made and filled at once: we see every part; inotifywait may miss some.
                done = len(without_probes(ours(mine.lines)))
                ns.sh(f"mkdir -p {d}/n1/n2/n3 && touch {d}/n1/n2/n3/deep && touch {d}/n1/n2/side")
                nested = {("create", f"{d}/n1"), ("create", f"{d}/n1/n2"), ("create", f"{d}/n1/n2/n3"),
                          ("create", f"{d}/n1/n2/n3/deep"), ("create", f"{d}/n1/n2/side")}
                vt.wait_until(lambda: nested <= set(without_probes(ours(mine.lines))[done:]), what="nested creates")
                ns.sh(f"rm -r {d}/n1")
                gone = {("delete", f"{d}/n1/n2/n3/deep"), ("delete", f"{d}/n1/n2/n3"), ("delete", f"{d}/n1/n2/side"),
                        ("delete", f"{d}/n1/n2"), ("delete", f"{d}/n1")}
                vt.wait_until(lambda: gone <= set(ours(mine.lines)), what="nested deletes")
                vt.wait_until(lambda: ("delete", f"{d}/n1") in theirs(peer.lines), what="inotifywait's nested delete",
                              alive=(peer,))
                mine_after = without_probes(ours(mine.lines))[done:]
                peer_after = without_probes(theirs(peer.lines))[done:]
                self.assertEqual(len(mine_after), len(set(mine_after)), "an event reported twice")
                self.assertLessEqual(set(peer_after) - {("attrib", f"{d}/n1/n2/n3/deep"),
                                                        ("attrib", f"{d}/n1/n2/side")}, set(mine_after))
                self.assertEqual(mine.stop(signal.SIGTERM), 0)
                self.assertEqual(mine.stderr_lines, [])

    def test_folder_moves_keep_their_watches(self):
        # The two halves of a move are queued one after the other, so a read
        # can fall between them: a move inside the tree must still keep the
        # folder's watches, never re-report what it holds as created.
        with vt.MountNS() as ns:
            top = ns.tmpfs()
            d = f"{top}/d"
            ns.sh(f"mkdir -p {d}/a/old {d}/b && touch {d}/a/old/x")
            mine = ns.start("demo-file-watch", d)
            with mine:
                self.ready(ns, d, mine)
                rounds = 3000
                ns.sh(f"python3 -c 'import os\nfor i in range({rounds}):\n"
                      f" os.rename(\"{d}/a/old\", \"{d}/b/old\"); os.rename(\"{d}/b/old\", \"{d}/a/old\")'",
                      timeout=120)
                ns.sh(f"touch {d}/a/old/z")
                vt.wait_until(lambda: ("attrib", f"{d}/a/old/z") in ours(mine.lines), timeout=60,
                              what="the file made after the moves")
                # Away from the tree, then back under another name: what it
                # holds is new here, and nothing made while away was seen.
                ns.sh(f"mv {d}/a/old {top}/away && touch {top}/away/y && mv {top}/away {d}/b/back")
                back = {("moved_to", f"{d}/b/back"), ("create", f"{d}/b/back/x"), ("create", f"{d}/b/back/y"),
                        ("create", f"{d}/b/back/z")}
                vt.wait_until(lambda: back <= set(ours(mine.lines)), what="the folder moved back in")
                events = without_probes(ours(mine.lines))
                moves = [e for e in events if e[0].startswith("moved_")]
                self.assertEqual(len(moves), 4 * rounds + 2)
                one_round = [("moved_from", f"{d}/a/old"), ("moved_to", f"{d}/b/old"),
                             ("moved_from", f"{d}/b/old"), ("moved_to", f"{d}/a/old")]
                self.assertEqual(moves[:4 * rounds], one_round * rounds)
                self.assertEqual(sorted(e for e in events if e[1].endswith(("/x", "/y"))),
                                 [("create", f"{d}/b/back/x"), ("create", f"{d}/b/back/y")])
                self.assertNotIn(f"{top}/away", " ".join(path for _, path in events))
                self.assertEqual(mine.stop(), 0)

    def test_overflow_is_reported_and_the_rescan_reports_what_changed(self):
        with vt.MountNS() as ns:
            top = ns.tmpfs()
            ns.sh(f"touch {top}/a {top}/b {top}/old")
            mine = ns.start("demo-file-watch", top)
            with mine:
                self.ready(ns, top, mine)
                # Stopped, the program cannot read: 20,000 events overflow the
                # kernel's queue (16384), and what follows is lost with them.
                os.kill(mine.pid, signal.SIGSTOP)
                try:
                    ns.sh(f"python3 -c 'import os\nfor i in range(20000): os.utime(\"{top}/\" + \"ab\"[i % 2])'"
                          f" && cd {top} && touch new$(seq -s ' new' 1 100) && rm old", timeout=120)
                finally:
                    os.kill(mine.pid, signal.SIGCONT)
                fresh = {("create", f"{top}/new{n}") for n in range(1, 101)}
                vt.wait_until(lambda: fresh | {("delete", f"{top}/old")} <= set(ours(mine.lines)), timeout=60,
                           what="the rescan's findings")
                events = ours(mine.lines)
                self.assertIn(("overflow", ""), events)
                at = events.index(("overflow", ""))
                self.assertEqual(sorted(e for e in events if e in fresh), sorted(fresh), "reported twice")
                self.assertTrue(all(events.index(e) > at for e in fresh))
                self.assertEqual(mine.stop(), 0)

    def test_names_that_need_escaping_survive(self):
        with vt.MountNS() as ns:
            top = ns.tmpfs()
            mine = ns.start("demo-file-watch", top)
            with mine:
                self.ready(ns, top, mine)
                names = [b'quote"back\\slash', b"line\nbreak", b"bad\xffbyte", "caf\u00e9".encode()]
                for name in names:
                    ns.sh("touch \"$(printf '%s/%b' \"$0\" \"$1\")\"".replace("$0", top).replace(
                        "$1", "".join(f"\\x{b:02x}" for b in name)))
                wanted = {os.path.join(top.encode(), name) for name in names}
                def seen():
                    got = set()
                    for line in mine.lines:
                        record = json.loads(line)
                        # a name that is not UTF-8 keeps its exact bytes beside the text
                        got.add(bytes(record["path_bytes"]) if "path_bytes" in record
                                else record.get("path", "").encode())
                    return got
                vt.wait_until(lambda: wanted <= seen(), what="escaped names")
                for line in mine.lines:
                    self.assertNotIn("\n", line)
                self.assertEqual(mine.stop(signal.SIGINT), 0)

    def test_sigint_and_sigterm_end_it_within_100_ms(self):
        # A sanitizer build's leak check at exit takes tens of milliseconds on
        # a busy machine: that is not the program's answer to the signal, and
        # the other tests of the program keep the check.
        options = ":".join(o for o in [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"] if o)
        with vt.MountNS() as ns:
            top = ns.tmpfs()
            for sig in (signal.SIGINT, signal.SIGTERM):
                best = None
                for _ in range(5):
                    with ns.start("demo-file-watch", top, env={"ASAN_OPTIONS": options}) as mine:
                        self.ready(ns, top, mine)
                        began = time.monotonic()
                        mine.send(sig)
                        mine.popen.wait(10)
                        spent = time.monotonic() - began
                        self.assertEqual(mine.popen.returncode, 0)
                        best = spent if best is None else min(best, spent)
                self.assertLess(best, 0.1, sig)

    def test_sigterm_while_a_big_tree_moved_in_is_read(self):
        with vt.MountNS() as ns:
            top = ns.tmpfs()
            ns.sh(f"mkdir {top}/w {top}/big && cd {top}/big && mkdir $(seq -f d%g 0 199) && "
                  f"for d in d*; do (cd $d && mkdir $(seq -f e%g 0 99)); done", timeout=120)
            with ns.start("demo-file-watch", f"{top}/w") as mine:
                self.ready(ns, f"{top}/w", mine)
                ns.sh(f"mv {top}/big {top}/w/big")
                vt.wait_until(lambda: any('"create"' in line and "/big/" in line for line in mine.lines),
                              "the first folder read below big", timeout=60)
                began = time.monotonic()
                mine.send(signal.SIGTERM)
                mine.popen.wait(60)
                self.assertEqual(mine.popen.returncode, 0)
                self.assertLess(time.monotonic() - began, 30)
                for line in mine.lines:
                    json.loads(line)

    def test_watch_limit_is_named_and_ends_it(self):
        with vt.tempdir() as d:
            for name in "abcdef":
                os.mkdir(os.path.join(d, name))
            result = vt.sh(f"unshare -U -r sh -c 'echo 3 > /proc/sys/user/max_inotify_watches && "
                           f"exec {vt.program('demo-file-watch')} {d}'", check=False)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("fs.inotify.max_user_watches", result.stderr)


def records(proc):
    return [json.loads(line) for line in proc.lines]


def paused(proc, ns, command, timeout=120):
    """Runs command while proc is stopped, so its events land in one read."""
    os.kill(proc.pid, signal.SIGSTOP)
    try:
        ns.sh(command, timeout=timeout)
    finally:
        os.kill(proc.pid, signal.SIGCONT)


# Stopped, the program cannot read: alternating updates of two files (the
# kernel merges repeats) overflow its queue, and what follows is lost.
FLOOD = ("python3 -c 'import os\nfor i in range(20000): os.utime(\"{top}/\" + \"ab\"[i % 2])'")


class FileWatchTreeTest(unittest.TestCase):
    """Tree changes as the kernel delivers them: step by step, all in one read
    (the program stopped meanwhile), and lost behind a queue overflow."""

    # name, made before, the change, a file made after it, paths no event may
    # report as there once the change is done
    CASES = [
        ("folder moved below a folder made just before", "mkdir -p A/sub && touch A/sub/x",
         "mkdir N && mv A N/A", "N/A/sub/later", ["A/"]),
        ("folder renamed", "mkdir -p A/sub", "mv A B", "B/sub/after.txt", ["A/"]),
        ("two folders swap names", "mkdir -p A/asub B/bsub", "mv A T && mv B A && mv T B", "A/bsub/z",
         ["T/", "A/asub", "B/bsub"]),
        ("nested folders made at once", "", "mkdir -p n1/n2/n3 && touch n1/n2/n3/deep", "n1/n2/n3/probe", []),
    ]

    def setUp(self):
        vt.require_root(self)

    def run_case(self, before, change, probe, stale, pace):
        with vt.MountNS() as ns:
            top = ns.tmpfs()
            ns.sh(f"cd {top} && touch a b && {before or 'true'}")
            mine = ns.start("demo-file-watch", top)
            with mine:
                wait_ready(ns, top, mine)
                if pace == "stepwise":
                    ns.sh(f"cd {top} && {change}")
                elif pace == "one read":
                    paused(mine, ns, f"cd {top} && {change}")
                else:
                    paused(mine, ns, FLOOD.format(top=top) + f" && cd {top} && {change}")
                # Done once a file made after the change is seen where it is.
                ns.sh(f"touch {top}/{probe}")
                vt.wait_until(lambda: ("create", f"{top}/{probe}") in ours(mine.lines), timeout=60,
                              what=f"{probe} reported")
                events = ours(mine.lines)
                self.assertEqual(("overflow", "") in events, pace == "overflow")
                for kind, path in events:
                    if kind in ("delete", "moved_from"):
                        continue
                    for old in stale:
                        self.assertFalse(path.startswith(f"{top}/{old}"), (kind, path))
                self.assertEqual(mine.stop(), 0)
                self.assertEqual(mine.stderr_lines, [])

    def test_tree_cases(self):
        for name, before, change, probe, stale in self.CASES:
            for pace in ("stepwise", "one read", "overflow"):
                with self.subTest(case=name, pace=pace):
                    self.run_case(before, change, probe, stale, pace)

    def test_dir_and_cookie_fields_match_inotifywait(self):
        vt.need_tool("inotifywait", "inotify-tools")
        with vt.MountNS() as ns:
            top = ns.tmpfs()
            ns.sh(f"mkdir {top}/A && touch {top}/f")
            with ns.start("demo-file-watch", top) as mine, \
                    vt.start_peer(["inotifywait", "-m", "-q", "-e", "moved_from,moved_to", "--format", "%e %c %w%f",
                                   top], ns=ns, package="inotify-tools") as peer:
                wait_ready(ns, top, mine)
                # inotifywait says nothing once its watch is set: renames until it reports one.
                for n in range(500):
                    peer.assert_running("its first move")
                    ns.sh(f"mv {top}/f {top}/g && mv {top}/g {top}/f")
                    if vt.poll_until(lambda: len(peer.lines) >= 4, timeout=0.2):
                        break
                ns.sh(f"mv {top}/A {top}/B && mv {top}/f {top}/B/g")
                # The earlier f/g renames count too: wait for the last move itself.
                vt.wait_until(lambda: any(r["event"] == "moved_to" and r["path"] == f"{top}/B/g" for r in records(mine))
                              and any(line.endswith(f" {top}/B") for line in peer.lines), what="the renames",
                              alive=(mine, peer))
                moves = [r for r in records(mine) if r["event"].startswith("moved_")][-4:]
                self.assertEqual([(r["event"], r["path"], r["dir"]) for r in moves],
                                 [("moved_from", f"{top}/A", True), ("moved_to", f"{top}/B", True),
                                  ("moved_from", f"{top}/f", False), ("moved_to", f"{top}/B/g", False)])
                self.assertEqual(moves[0]["cookie"], moves[1]["cookie"])
                self.assertEqual(moves[2]["cookie"], moves[3]["cookie"])
                self.assertNotEqual(moves[0]["cookie"], moves[2]["cookie"])
                # inotifywait writes the cookie in hex
                peer_cookies = {line.split()[2]: int(line.split()[1], 16) for line in peer.lines}
                self.assertEqual(peer_cookies.get(f"{top}/A"), moves[0]["cookie"])
                self.assertEqual(peer_cookies.get(f"{top}/B"), moves[0]["cookie"])
                for record in records(mine):
                    self.assertEqual("cookie" in record, record["event"].startswith("moved_"), record)
                    self.assertIsInstance(record["dir"], bool)
                self.assertEqual(mine.stop(), 0)

    def test_roots_gone_are_reported_and_the_last_ends_it(self):
        for how, kind in (("rm -r", "delete_self"), ("mv", "move_self")):
            with self.subTest(how=how), vt.MountNS() as ns:
                top = ns.tmpfs()
                ns.sh(f"mkdir -p {top}/one/sub {top}/two {top}/out")
                one, two = f"{top}/one", f"{top}/two"
                mine = ns.start("demo-file-watch", one, two)
                with mine:
                    wait_ready(ns, one, mine)
                    wait_ready(ns, two, mine)
                    ns.sh(f"{how} {one}" + (f" {top}/out/one" if how == "mv" else ""))
                    vt.wait_until(lambda: {"event": kind, "path": one, "dir": True} in
                                  [{k: r.get(k) for k in ("event", "path", "dir")} for r in records(mine)],
                                  what=f"{kind} of the first root")
                    if how == "mv":
                        ns.sh(f"touch {top}/out/one/sub/unseen")
                    ns.sh(f"touch {two}/still")
                    vt.wait_until(lambda: ("create", f"{two}/still") in ours(mine.lines), what="the other root")
                    self.assertIsNone(mine.popen.poll())
                    ns.sh(f"{how} {two}" + (f" {top}/out/two" if how == "mv" else ""))
                    self.assertEqual(mine.popen.wait(20), 1)
                    mine.popen.wait()
                    vt.wait_until(lambda: mine.stderr_lines == ["demo-file-watch: no folder left to watch"],
                                  what="the message")
                    # Standard output is read by another thread: its last line may come after the exit.
                    vt.wait_until(lambda: ours(mine.lines)[-1:] == [(kind, two)], what=f"{kind} of the last root")
                    self.assertNotIn("unseen", mine.output)


class FileWatchArgumentsTest(unittest.TestCase):
    def test_help_and_bad_arguments(self):
        for flag in ("--help", "-h"):
            result = vt.run("demo-file-watch", flag)
            self.assertEqual(result.returncode, 0)
            self.assertTrue(result.stdout.startswith("Usage: "))
        result = vt.run("demo-file-watch")
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith("Usage: "))
        result = vt.run("demo-file-watch", "/nonexistent/velk")
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot watch /nonexistent/velk: No such file or directory", result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
