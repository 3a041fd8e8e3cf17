# SPDX-License-Identifier: MIT
"""Helpers for the route, address, neighbour and qdisc program tests: a
namespace laid out the same way for every test, the printed blocks read
back into fields, and the netlink bytes a program sends and receives, as
strace saw them."""

import os
import re
import shutil
import struct
import tempfile
import time
import unittest

import velktest as vt

A0 = 2  # ip link add b0 type veth peer name a0: the peer is made first
B0 = 3


def lab(ns):
    """lo, a0 (index 2) with 10.1.2.3/24 and fd00::3/64, b0 (index 3), both up."""
    ns.veth()
    ns.sh("ip addr add 10.1.2.3/24 dev a0 && ip -6 addr add fd00::3/64 dev a0 nodad")
    out = ns.sh("ip -o link show a0").stdout
    assert out.startswith(f"{A0}: a0"), out


def blocks(stdout):
    """The printed messages: runs of lines between empty lines."""
    found, current = [], []
    for line in stdout.splitlines():
        if line == "":
            if current:
                found.append(current)
            current = []
        else:
            current.append(line)
    if current:
        found.append(current)
    return found


def fields(block):
    """A block's "NAME: value" lines as a dict (the first of a name wins)."""
    result = {}
    for line in block:
        name, sep, value = line.partition(":")
        if sep and name not in result:
            result[name.strip()] = value.strip()
    return result


def wait_for_group(testcase, ns, groups, timeout=10):
    """Waits until a netlink socket of the namespace has joined `groups`,
    so that a monitor started just before cannot miss what follows."""
    wanted = f"{groups:08x}"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        table = ns.sh("cat /proc/net/netlink").stdout.splitlines()[1:]
        if any(len(row.split()) > 3 and row.split()[1] == "0" and row.split()[3] == wanted for row in table):
            return
        time.sleep(0.05)
    testcase.fail(f"no routing socket joined groups {wanted} within {timeout} s")


_CALL = re.compile(r"^(sendto|recvfrom)\(.*\) = (-?\d+)")
_DUMP = re.compile(r"^ \| [0-9a-f]{5}  ")


def traced(testcase, ns, prog, *args, cwd=None, timeout=30):
    """Runs a program under strace; returns (result, sent, received): the
    bytes of every send and every receive, in order."""
    if shutil.which("strace") is None:
        raise unittest.SkipTest("needs strace to see the bytes on the netlink socket")
    with tempfile.TemporaryDirectory(prefix="velk-strace-") as folder:
        log = os.path.join(folder, "calls")
        argv = ["strace", "-qq", "-e", "trace=sendto,recvfrom", "-e", "write=all", "-e", "read=all", "-o", log]
        argv += [vt.program(prog)] + [str(a) for a in args]
        # The leak checker cannot run under ptrace; the untraced runs keep it.
        options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        result = vt.sh(" ".join(_quote(a) for a in argv), ns=ns, check=False, timeout=timeout, cwd=cwd,
                       env={"ASAN_OPTIONS": options})
        sent, received = [], []
        current = None
        with open(log) as calls:
            for line in calls:
                call = _CALL.match(line)
                if call:
                    current = bytearray()
                    if int(call.group(2)) > 0:
                        (sent if call.group(1) == "sendto" else received).append(current)
                elif _DUMP.match(line) and current is not None:
                    # Sixteen bytes a line, between the offset and the text column.
                    current.extend(bytes.fromhex(line[10:59].replace(" ", "")))
    return result, [bytes(b) for b in sent], [bytes(b) for b in received]


def _quote(word):
    return "'" + word.replace("'", "'\\''") + "'"


def messages(datagram):
    """The messages of one datagram: (type, bytes) each."""
    found, offset = [], 0
    while offset + 16 <= len(datagram):
        length, kind = struct.unpack_from("=IH", datagram, offset)
        if length < 16 or offset + length > len(datagram):
            break
        found.append((kind, datagram[offset:offset + length]))
        offset += (length + 3) & ~3
    return found


def located(function, text, where=r"\S+\.(?:h|cpp)"):
    """The pattern of a located exception line: a header's or a program's."""
    return r"^Exception: " + where + r" \(\d+\) " + re.escape(function) + ": " + text + "$"
