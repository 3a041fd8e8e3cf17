# SPDX-License-Identifier: MIT
"""Hostile netlink datagrams delivered to the three monitors while they run,
in a private network namespace: the captured kernel datagrams of the fuzz
corpus and a few thousand cut, flipped and lengthened copies of them, sent
to each monitor's own port. Every monitor must show or refuse each one and
go on: a real change made afterwards is still shown. (As root a process may
send to another netlink socket's port; the monitors cannot tell these
datagrams from the kernel's.)"""
# ctest-labels: kernel slow

import os
import random
import socket
import struct
import time
import unittest

import velktest as vt

CORPUS = os.path.join(vt.SOURCE_DIR, "fuzz", "corpus")
NLMSG_ERROR, NLMSG_DONE = 2, 3


def seeds(family):
    folder = os.path.join(CORPUS, f"netlink_{family}")
    out = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out.append(f.read())
    return out


def without_endings(data, mtype):
    """The datagram with every done or error message, wherever the walk
    meets one, turned into a data message: those end a monitor by design."""
    data = bytearray(data)
    pos = 0
    while pos + 16 <= len(data):
        length, kind = struct.unpack_from("=IH", data, pos)
        if kind in (NLMSG_ERROR, NLMSG_DONE):
            struct.pack_into("=H", data, pos + 4, mtype)
        if length < 16 or length > len(data) - pos:
            break
        pos += (length + 3) & ~3
    return bytes(data)


def hostile(family, mtype, count, rng):
    """The seeds whole, then mutated copies of them."""
    base = [s for s in seeds(family) if len(s) >= 16]
    out = [without_endings(s, mtype) for s in base]
    while len(out) < count:
        data = bytearray(rng.choice(base))
        how = rng.randrange(5)
        if how == 0:  # cut anywhere, the header included
            data = data[:rng.randrange(1, len(data) + 1)]
        elif how == 1:  # flip bytes
            for _ in range(rng.randrange(1, 16)):
                data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif how == 2:  # a message or attribute length from outside
            at = rng.randrange(0, max(1, len(data) - 4)) & ~1
            struct.pack_into("=H", data, at, rng.choice((0, 1, 3, 4, 0x7fff, 0xffff, rng.randrange(65536))))
        elif how == 3:  # the first message claims more than there is
            struct.pack_into("=I", data, 0, rng.choice((len(data) + 4, 0xffffffff, 16, 17)))
        else:  # two datagrams glued together
            data += rng.choice(base)
        out.append(without_endings(bytes(data), mtype))
    return out


class MonitorFaultTest(unittest.TestCase):
    DATAGRAMS = 1500

    def setUp(self):
        vt.require_root(self, "network namespaces")

    def flood(self, program, family, mtype, change, shown):
        with vt.NetNS() as ns:
            ns.veth()
            ns.sh("ip addr add 10.1.0.1/24 dev a0")
            datagrams = hostile(family, mtype, self.DATAGRAMS, random.Random(program))
            script = f"/tmp/velk-flood-{os.getpid()}.bin"
            with open(script, "wb") as f:
                for d in datagrams:
                    f.write(struct.pack("=I", len(d)) + d)
            with ns.start(program) as proc:
                time.sleep(0.5)  # bound and waiting (nothing shows until something arrives)
                sender = ("import socket, struct, sys\n"
                          "s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)\n"
                          "s.settimeout(30)\n"
                          f"data = open('{script}', 'rb').read()\n"
                          "pos = n = 0\n"
                          "while pos < len(data):\n"
                          "    size = struct.unpack_from('=I', data, pos)[0]\n"
                          f"    s.sendto(data[pos + 4:pos + 4 + size], ({proc.pid}, 0))\n"
                          "    pos += 4 + size\n"
                          "    n += 1\n"
                          "print(n)\n")
                sent = int(ns.sh(f'python3 -c "{sender}"', timeout=120).stdout)
                ns.sh(change)
                proc.expect(shown, timeout=60)
                alive = proc.popen.poll() is None
                proc.stop()  # then every line it wrote has been read
                errors = proc.stderr_lines
                exceptions = sum(1 for line in proc.lines if line.startswith("Exception: "))
            os.unlink(script)
        print(f"\n{program}: {sent} hostile datagrams survived ({exceptions} refused with an exception)")
        self.assertEqual(sent, len(datagrams))
        self.assertTrue(alive, f"{program} ended")
        self.assertEqual(errors, [], "standard error (a sanitizer report, a failed receive)")

    def test_the_link_monitor_survives_hostile_datagrams(self):
        self.flood("demo-netlink-monitor", "link", 16, "ip link add zz9 type veth peer name zz8",
                   r"^IFLA_IFNAME: zz9$")

    def test_the_route_monitor_survives_hostile_datagrams(self):
        self.flood("demo-routing-table-monitor", "route", 24, "ip route add 10.123.45.0/24 via 10.1.0.2",
                   r"^RTA_DST: 10\.123\.45\.0$")

    def test_the_address_monitor_survives_hostile_datagrams(self):
        self.flood("demo-ip-address-monitor", "address", 20, "ip addr add 10.123.45.6/32 dev a0",
                   r"^IFA_LOCAL: 10\.123\.45\.6$")

    def test_a_done_or_error_message_first_ends_a_monitor_normally(self):
        for program in ("demo-netlink-monitor", "demo-ip-address-monitor"):
            for kind in (NLMSG_DONE, NLMSG_ERROR):
                with self.subTest(program=program, kind=kind), vt.NetNS() as ns:
                    with ns.start(program) as proc:
                        time.sleep(0.5)
                        message = struct.pack("=IHHIIi", 20, kind, 0, 1, 0, 0) + struct.pack("=IHHII", 16, 16, 0, 0, 0)
                        sender = ("import socket\n"
                                  "s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)\n"
                                  f"s.sendto({message!r}, ({proc.pid}, 0))\n")
                        ns.sh(f'python3 -c "{sender}"')
                        proc.popen.wait(10)
                        self.assertEqual(proc.stop(), 0)
                        self.assertEqual(proc.lines, [])
                        self.assertEqual(proc.stderr_lines, [])


if __name__ == "__main__":
    unittest.main()
