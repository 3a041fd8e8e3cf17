# SPDX-License-Identifier: MIT
"""Helpers for the program tests: run the built programs as a user would,
inside private namespaces when they touch the kernel, with every wait bounded."""

import itertools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("VELK_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("VELK_BIN") or os.path.join(SOURCE_DIR, "build", "bin")

BASE_ENV = dict(os.environ)
BASE_ENV["LC_ALL"] = "C.UTF-8"

_names = itertools.count(1)


def poll_until(predicate, timeout=20, step=0.02):
    """Polls predicate until it gives a true value or timeout seconds pass; gives that value (or the last)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def wait_until(predicate, what, timeout=20, step=0.02, alive=()):
    """As poll_until, but a time-out fails the test, naming `what`; so does the
    end of any process in `alive` (peers, say), at once, with its status and
    standard error."""
    if not alive:
        value = poll_until(predicate, timeout, step)
    else:
        def check():
            for proc in alive:
                proc.assert_running(what)
            return predicate()
        value = poll_until(check, timeout, step)
    if not value:
        raise AssertionError(f"{what} not met within {timeout} s")
    return value


def need_tool(name, package=None):
    """The path of a peer tool on PATH; skips the test at once, saying which
    tool is missing and where it comes from, when there is none."""
    path = shutil.which(name)
    if path is None:
        raise unittest.SkipTest(f"{name} is not installed (apt-get install {package or name})")
    return path


def program(name):
    """The path of a built program (a bare name is looked up in BIN; a path is
    taken as it is, since it may exist only inside a namespace)."""
    if os.sep in name:
        return name
    path = os.path.join(BIN, name)
    if not os.path.exists(path):
        raise AssertionError(f"program {name} is not built (looked for {path})")
    return path


def is_root():
    return os.geteuid() == 0


def require_root(testcase, why="namespaces and kernel changes"):
    if not is_root():
        testcase.skipTest(f"needs root ({why})")


def _env(extra):
    env = dict(BASE_ENV)
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


def _prefix(ns, user):
    argv = list(ns.prefix()) if ns is not None else []
    if user is not None:
        argv += ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--"]
    return argv


def _text(data):
    return data.decode("utf-8", errors="surrogateescape") if data is not None else ""


class Result:
    def __init__(self, argv, returncode, stdout, stderr):
        self.argv = argv
        self.returncode = returncode
        self.stdout_bytes = stdout
        self.stderr_bytes = stderr
        self.stdout = _text(stdout)
        self.stderr = _text(stderr)

    @property
    def lines(self):
        return self.stdout.splitlines()

    def __repr__(self):
        return f"Result({self.argv!r}, rc={self.returncode}, stdout={self.stdout!r}, stderr={self.stderr!r})"


def _run(argv, timeout, env, cwd, input):
    if isinstance(input, str):
        input = input.encode()
    try:
        done = subprocess.run(argv, input=input, stdin=None if input is not None else subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=_env(env), cwd=cwd,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"{argv!r} did not end within {timeout} s; stdout so far:\n{_text(e.stdout)}") from None
    return Result(argv, done.returncode, done.stdout, done.stderr)


def run(prog, *args, timeout=30, ns=None, env=None, cwd=None, user=None, input=None):
    """Runs a program to its end (standard input on /dev/null unless input is given)."""
    argv = _prefix(ns, user) + [program(prog)] + [str(a) for a in args]
    return _run(argv, timeout, env, cwd, input)


def sh(cmd, ns=None, check=True, timeout=30, env=None, cwd=None, user=None, input=None):
    """Runs a bash command line; with check, a failure fails the test."""
    argv = _prefix(ns, user) + ["bash", "-c", cmd]
    result = _run(argv, timeout, env, cwd, input)
    if check and result.returncode != 0:
        raise AssertionError(f"command failed ({result.returncode}): {cmd}\n{result.stdout}{result.stderr}")
    return result


class Proc:
    """A program that runs until stopped; its output lines are collected as they come."""

    def __init__(self, argv, env=None, cwd=None):
        self.argv = argv
        self._cond = threading.Condition()
        self._lines = []
        self._err = []
        self._cursor = 0
        self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=_env(env), cwd=cwd)
        self._readers = [threading.Thread(target=self._read, args=(self.popen.stdout, self._lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.popen.stderr, self._err), daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, into):
        for raw in iter(stream.readline, b""):
            with self._cond:
                into.append(_text(raw).rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    @property
    def pid(self):
        return self.popen.pid

    @property
    def lines(self):
        with self._cond:
            return list(self._lines)

    @property
    def stderr_lines(self):
        with self._cond:
            return list(self._err)

    @property
    def output(self):
        return "\n".join(self.lines)

    def expect(self, regex, timeout=10):
        """Waits for the next output line (after the last one matched) that matches."""
        pattern = re.compile(regex)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                while self._cursor < len(self._lines):
                    line = self._lines[self._cursor]
                    self._cursor += 1
                    found = pattern.search(line)
                    if found:
                        return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.popen.poll() is not None and not any(r.is_alive() for r in self._readers)):
                    seen = "\n".join(self._lines)
                    errs = "\n".join(self._err)
                    raise AssertionError(f"no line matching {regex!r} within {timeout} s from {self.argv!r};"
                                         f" stdout:\n{seen}\nstderr:\n{errs}")
                self._cond.wait(min(left, 0.1))

    def assert_running(self, what=None):
        """Fails at once when the process has ended, with its exit status and
        standard error: a peer that could not start is not a slow one."""
        status = self.popen.poll()
        if status is None:
            return
        for reader in self._readers:
            reader.join(5)
        with self._cond:
            errs = "\n".join(self._err)
            seen = "\n".join(self._lines[-20:])
        waiting = f" while waiting for {what}" if what else ""
        how = f"signal {-status}" if status < 0 else f"status {status}"
        raise AssertionError(f"{self.argv!r} ended with {how}{waiting}; stderr:\n{errs}\nlast stdout lines:\n{seen}")

    def wait_quiet(self, seconds):
        time.sleep(seconds)
        return self.lines

    def send(self, sig):
        """Sends a signal without waiting."""
        if self.popen.poll() is None:
            self.popen.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends sig and waits for the end; kills it (and fails) if it does not end."""
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(5)
                raise AssertionError(f"{self.argv!r} did not end within {timeout} s of signal {sig}")
        self._close()
        return self.popen.returncode

    def _close(self):
        for reader in self._readers:
            reader.join(5)
        for stream in (self.popen.stdout, self.popen.stderr):
            if stream is not None and not stream.closed:
                stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait(5)
        self._close()
        return False


def start(prog, *args, ns=None, env=None, cwd=None, user=None):
    """Starts a long-running program; use it as a context manager so it is always stopped."""
    argv = _prefix(ns, user) + [program(prog)] + [str(a) for a in args]
    return Proc(argv, env=env, cwd=cwd)


def start_cmd(argv, ns=None, env=None, cwd=None, user=None):
    """Starts any command (a peer) the same way."""
    return Proc(_prefix(ns, user) + list(argv), env=env, cwd=cwd)


def start_peer(argv, ns=None, package=None, env=None, cwd=None, user=None, settle=0.2):
    """Starts a peer tool as start_cmd does, skipping the test at once when the
    tool is not installed and failing it at once, with the peer's exit status
    and standard error, when the peer ends within `settle` seconds (a wrong
    option, a missing library). Pass the same peers to wait_until's `alive`
    so that a later death fails the wait at once too."""
    need_tool(argv[0], package)
    proc = start_cmd(argv, ns=ns, env=env, cwd=cwd, user=user)
    try:
        proc.popen.wait(settle)
    except subprocess.TimeoutExpired:
        return proc
    try:
        proc.assert_running("its start")
    finally:
        proc.__exit__(None, None, None)
    return proc


class _Namespace:
    """Runs commands inside the namespace that prefix() enters."""

    def sh(self, cmd, check=True, timeout=30, **kw):
        return sh(cmd, ns=self, check=check, timeout=timeout, **kw)

    def run(self, prog, *args, **kw):
        return run(prog, *args, ns=self, **kw)

    def start(self, prog, *args, **kw):
        return start(prog, *args, ns=self, **kw)


class NetNS(_Namespace):
    """A private network namespace with lo up, removed on exit."""

    def __init__(self):
        self.name = f"velk{os.getpid()}x{next(_names)}"

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def __enter__(self):
        if not is_root():
            raise unittest.SkipTest("needs root (network namespaces)")
        sh(f"ip netns add {self.name}")
        sh(f"ip -n {self.name} link set lo up")
        return self

    def __exit__(self, *exc):
        pids = sh(f"ip netns pids {self.name}", check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        sh(f"ip netns del {self.name}", check=False)
        return False

    def veth(self, up=True):
        """lo 1, a0 2, b0 3: the peer is made first."""
        # Without duplicate address detection the link-local addresses are
        # final at once, rather than after up to two seconds.
        self.sh("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0", check=False)
        self.sh("ip link add b0 type veth peer name a0")
        if up:
            self.sh("ip link set a0 up && ip link set b0 up")
            self.settle_links("a0", "b0")

    def settle_links(self, *links, timeout=30):
        """Waits until the kernel has finished bringing links up: it turns the
        carrier on and adds the IPv6 link-local address (after duplicate
        address detection) and its routes later, on its own, so a test that
        compares the state before and after would see it change meanwhile."""
        deadline = time.monotonic() + timeout
        ipv6 = {link: self.sh(f"cat /proc/sys/net/ipv6/conf/{link}/disable_ipv6", check=False).stdout.strip() == "0"
                for link in links}
        while True:
            state = self.sh("ip -o link; ip -6 -o addr show scope link; ip -6 route show table local").stdout
            pending = [link for link in links
                       if not re.search(rf"^\d+: {link}@\S+: <[^>]*\bLOWER_UP\b[^>]*>.* state UP ", state, re.M)
                       or ipv6[link] and not (re.search(rf"^\d+: {link}\s+inet6 fe80::\S+ scope link (?!.*tentative)",
                                                        state, re.M)
                                              and re.search(rf"^local fe80::\S+ dev {link} ", state, re.M))]
            if not pending:
                return
            if time.monotonic() >= deadline:
                raise AssertionError(f"links {pending} not up within {timeout} s:\n{state}")
            time.sleep(0.02)


class MountNS(_Namespace):
    """A private mount namespace held open by a sleeping process."""

    def __init__(self):
        self.holder = None
        self.mounts = []

    def prefix(self):
        return ["nsenter", f"--mount=/proc/{self.holder.pid}/ns/mnt", "--"]

    def __enter__(self):
        if not is_root():
            raise unittest.SkipTest("needs root (mount namespaces)")
        self.holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sleep", "3600"],
                                       stdin=subprocess.DEVNULL)
        mine = os.readlink("/proc/self/ns/mnt")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if os.readlink(f"/proc/{self.holder.pid}/ns/mnt") != mine:
                    return self
            except OSError:
                pass
            time.sleep(0.01)
        self.holder.kill()
        raise AssertionError("the mount namespace did not come up")

    def __exit__(self, *exc):
        if self.holder is not None:
            self.holder.kill()
            self.holder.wait(5)
        for path in self.mounts:
            shutil.rmtree(path, ignore_errors=True)
        return False

    def private_copy(self, prog):
        """A copy of a built program on a tmpfs of this namespace, for a test
        that mounts over the folder the build may live in (/tmp, say). Call it
        before that mount."""
        source = os.path.realpath(program(prog))
        for spare in ("/mnt", "/media", "/srv", "/opt"):
            if os.path.isdir(spare) and not source.startswith(spare + "/"):
                self.sh(f"mount -t tmpfs velk-programs {spare} && cp '{source}' {spare}/")
                return os.path.join(spare, os.path.basename(source))
        raise AssertionError(f"no spare folder to hold a private copy of {source}")

    def private_folder(self, path):
        """Mounts a copy of a folder (on a tmpfs of this namespace) over it, so
        that a watcher of the folder sees what the namespace's processes do
        there and nothing of the host's."""
        copy = self.tmpfs()
        self.sh(f"cp -a '{path}/.' '{copy}/' && mount --bind '{copy}' '{path}'")
        return path

    def tmpfs(self, path=None):
        """Mounts a fresh tmpfs (inside the namespace only) and returns its path."""
        if path is None:
            path = tempfile.mkdtemp(prefix="velk-mnt-")
            self.mounts.append(path)
        self.sh(f"mkdir -p '{path}' && mount -t tmpfs velk-tmpfs '{path}'")
        return path


def tempdir():
    """A temporary folder removed with its contents: `with vt.tempdir() as d:`."""
    return tempfile.TemporaryDirectory(prefix="velk-")


def assert_lines_match(testcase, lines, patterns):
    """Each line must match its pattern from the start to the end."""
    testcase.assertEqual(len(lines), len(patterns), "line count differs:\n" + "\n".join(lines))
    for line, pattern in zip(lines, patterns):
        testcase.assertRegex(line, "^(?:" + pattern + ")$")


LOCATION = r"include/velk\+\+/(?:netlink/)?\w+\.h \(\d+\) \w+: "
"""Pattern of the location part of a located message."""
