# SPDX-License-Identifier: MIT
"""Hostile netlink datagrams sent to the three monitors' own ports while
they run, in a private network namespace: the captured kernel datagrams of
the fuzz corpus and a few thousand cut, flipped and lengthened copies of
them, from a root process (any process with CAP_NET_ADMIN may send to
another netlink socket's port). Only the kernel's datagrams (sender port 0)
are taken: every hostile one is skipped and counted on standard error,
nothing of it is shown, the monitor goes on and a real change made
afterwards is still shown. (The parsers themselves meet the same bytes in
the fuzz targets.)"""
# ctest-labels: kernel slow

import os
import random
import re
import socket
import struct
import time
import unittest

import velktest as vt

CORPUS = os.path.join(vt.SOURCE_DIR, "fuzz", "corpus")
NLMSG_ERROR, NLMSG_DONE = 2, 3
IGNORED = re.compile(r"^recv: ignored (\d+) datagrams? not sent by the kernel \(from port \d+\)$")


def seeds(family):
    folder = os.path.join(CORPUS, f"netlink_{family}")
    out = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out.append(f.read())
    return out


def hostile(family, count, rng):
    """The seeds whole, then mutated copies of them."""
    base = [s for s in seeds(family) if len(s) >= 16]
    out = list(base)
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
        out.append(bytes(data))
    return out


class MonitorFaultTest(unittest.TestCase):
    DATAGRAMS = 1500

    def setUp(self):
        vt.require_root(self, "network namespaces")

    def flood(self, program, family, change, shown):
        with vt.NetNS() as ns:
            ns.veth()
            ns.sh("ip addr add 10.1.0.1/24 dev a0")
            datagrams = hostile(family, self.DATAGRAMS, random.Random(program))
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
                # The real change was sent after the flood: every hostile
                # datagram has been skipped by now.
                before = list(proc.lines)
                alive = proc.popen.poll() is None
                proc.stop()  # then every line it wrote has been read
                errors = proc.stderr_lines
            os.unlink(script)
        ignored = [IGNORED.match(line) for line in errors]
        self.assertTrue(all(ignored), f"standard error (a sanitizer report, a failed receive): {errors[:5]}")
        skipped = sum(int(m.group(1)) for m in ignored)
        print(f"\n{program}: {sent} hostile datagrams, {skipped} skipped and reported")
        self.assertEqual(sent, len(datagrams))
        self.assertEqual(skipped, sent)
        self.assertTrue(alive, f"{program} ended")
        self.assertFalse(any(line.startswith("Exception: ") for line in before), "a hostile datagram was parsed")

    def test_the_link_monitor_survives_hostile_datagrams(self):
        self.flood("demo-netlink-monitor", "link", "ip link add zz9 type veth peer name zz8",
                   r"^IFLA_IFNAME: zz9$")

    def test_the_route_monitor_survives_hostile_datagrams(self):
        self.flood("demo-routing-table-monitor", "route", "ip route add 10.123.45.0/24 via 10.1.0.2",
                   r"^RTA_DST: 10\.123\.45\.0$")

    def test_the_address_monitor_survives_hostile_datagrams(self):
        self.flood("demo-ip-address-monitor", "address", "ip addr add 10.123.45.6/32 dev a0",
                   r"^IFA_LOCAL: 10\.123\.45\.6$")

    def test_a_forged_done_or_error_message_does_not_end_a_monitor(self):
        for program, change, shown in (("demo-netlink-monitor", "ip link add zz9 type veth peer name zz8",
                                        r"^IFLA_IFNAME: zz9$"),
                                       ("demo-ip-address-monitor", "ip addr add 10.123.45.6/32 dev lo",
                                        r"^IFA_LOCAL: 10\.123\.45\.6$")):
            for kind in (NLMSG_DONE, NLMSG_ERROR):
                with self.subTest(program=program, kind=kind), vt.NetNS() as ns:
                    with ns.start(program) as proc:
                        time.sleep(0.5)
                        message = struct.pack("=IHHIIi", 20, kind, 0, 1, 0, 0) + struct.pack("=IHHII", 16, 16, 0, 0, 0)
                        sender = ("import socket\n"
                                  "s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)\n"
                                  f"s.sendto({message!r}, ({proc.pid}, 0))\n")
                        ns.sh(f'python3 -c "{sender}"')
                        self.assertTrue(vt.poll_until(lambda: proc.stderr_lines, 20), "the forged datagram was not reported")
                        self.assertIsNone(proc.popen.poll(), "a forged end ended the monitor")
                        ns.sh(change)
                        proc.expect(shown, timeout=60)
                        proc.stop()
                    self.assertEqual(len(proc.stderr_lines), 1, proc.stderr_lines)
                    self.assertRegex(proc.stderr_lines[0], IGNORED.pattern)
                    self.assertEqual(int(IGNORED.match(proc.stderr_lines[0]).group(1)), 1)


if __name__ == "__main__":
    unittest.main()
