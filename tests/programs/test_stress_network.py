# SPDX-License-Identifier: MIT
"""The network programs under load, each in a private network namespace:
4 clients sending 10,000 datagrams each to demo-server, and 2,000 address
changes within about a second under demo-ip-address-monitor."""
# ctest-labels: kernel slow

import json
import os
import re
import signal
import time
import unittest

import velktest as vt

# One client: `count` datagrams in lock step, each with a header naming the
# client and its number and then random bytes (never a line feed, so that the
# server prints exactly two lines for each); a few are large. Prints a JSON
# summary.
CLIENT = r'''
import json, os, random, socket, sys, time
port, cid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(cid)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("127.0.0.1", port))
s.settimeout(5)
bad, lost, sizes = 0, 0, 0
started = time.monotonic()
for i in range(count):
    # The clients take turns with their large datagrams: four of 60,000 bytes
    # at once overflow the server's default receive buffer, a loss of UDP's own.
    size = rng.choice((1, 7, 100, 499, 500, 501, 1400)) if (i + 250 * cid) % 1000 else 60000
    head = b"%d:%d:" % (cid, i)
    body = bytes(b if b != 10 else 11 for b in rng.randbytes(size))
    data = (head + body)[:size]
    s.send(data)
    try:
        back = s.recv(65536)
    except socket.timeout:
        lost += 1
        continue
    if back != data:
        bad += 1
    sizes += len(data)
# One write: the four clients share one pipe, and print() may write the
# line and its line feed apart, so two summaries could run together.
os.write(1, (json.dumps({"client": cid, "sent": count, "bad": bad, "lost": lost, "bytes": sizes,
                         "seconds": time.monotonic() - started}) + "\n").encode())
'''


class ServerLoadTest(unittest.TestCase):
    CLIENTS = 4
    DATAGRAMS = 10000

    def setUp(self):
        vt.require_root(self, "network namespaces")

    def test_4_clients_of_10000_datagrams_each_are_answered_byte_for_byte(self):
        port = 7000
        with vt.NetNS() as ns:
            with ns.start("demo-server", port) as server:
                # Answered once bound.
                probe = ("import socket, sys\n"
                         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.2)\n"
                         "for _ in range(50):\n"
                         f"    s.sendto(b'probe', ('127.0.0.1', {port}))\n"
                         "    try:\n"
                         "        sys.exit(0 if s.recv(100) == b'probe' else 1)\n"
                         "    except socket.timeout:\n"
                         "        pass\n"
                         "sys.exit(1)\n")
                ns.sh(f"python3 -c \"{probe}\"")
                before = len(server.lines)
                script = f"/tmp/velk-stress-client-{os.getpid()}.py"
                with open(script, "w") as f:
                    f.write(CLIENT)
                started = time.monotonic()
                result = ns.sh(" ".join(f"python3 {script} {port} {c} {self.DATAGRAMS} &" for c in range(self.CLIENTS))
                               + " wait", timeout=300)
                took = time.monotonic() - started
                os.unlink(script)
                summaries = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
                self.assertEqual(len(summaries), self.CLIENTS, result.stdout + result.stderr)
                total = self.CLIENTS * self.DATAGRAMS
                shown = lambda: sum(1 for l in server.lines[before:] if l.startswith('Server: Recvfrom "'))
                deadline = time.monotonic() + 60
                while shown() < total and time.monotonic() < deadline:
                    time.sleep(0.2)
                lines = server.lines[before:]
                self.assertIsNone(server.popen.poll(), "the server ended:\n" + "\n".join(lines[-10:]))
                server.stop()

        print(f"\n{total} datagrams from {self.CLIENTS} clients answered in {took:.2f} s: "
              + ", ".join(f"client {s['client']}: {s['bad']} wrong, {s['lost']} lost" for s in summaries))
        for s in summaries:
            self.assertEqual((s["bad"], s["lost"]), (0, 0), s)
        received = [l for l in lines if l.startswith('Server: Recvfrom "')]
        self.assertEqual(len(received), total)
        self.assertEqual(sum(1 for l in lines if l.startswith('Server: sendto "')), total)
        sizes = {int(m.group(1)) for m in (re.search(r'" size=(\d+) from host="[^"]+" service="\d+"$', l)
                                          for l in received) if m}
        self.assertIn(60000, sizes, "the large datagrams are shown with their full size")
        self.assertFalse([l for l in lines if l.startswith("Exception")], "the server reported failures")


class AddressMonitorLoadTest(unittest.TestCase):
    CHANGES = 2000

    def setUp(self):
        vt.require_root(self, "network namespaces")

    def changes(self, paused):
        """Makes the changes in one `ip -batch`; with paused, the monitor is
        stopped (SIGSTOP) meanwhile, so its receive buffer must overrun."""
        with vt.NetNS() as ns:
            ns.veth()
            batch = f"/tmp/velk-stress-addresses-{os.getpid()}.batch"
            half = self.CHANGES // 2
            with open(batch, "w") as f:
                for i in range(half):
                    f.write(f"address add 10.100.{i // 250}.{i % 250 + 1}/32 dev a0\n")
                for i in range(half):
                    f.write(f"address del 10.100.{i // 250}.{i % 250 + 1}/32 dev a0\n")
            self.addCleanup(os.unlink, batch)
            with ns.start("demo-ip-address-monitor") as proc:
                # Bound once a change shows.
                deadline = time.monotonic() + 10
                seen = False
                while not seen and time.monotonic() < deadline:
                    ns.sh("ip addr add 10.99.0.1/32 dev a0 && ip addr del 10.99.0.1/32 dev a0")
                    time.sleep(0.2)
                    seen = any(l == "IFA_LOCAL: 10.99.0.1" for l in proc.lines)
                self.assertTrue(seen, "the monitor showed no change:\n" + proc.output)
                if paused:
                    proc.send(signal.SIGSTOP)
                started = time.monotonic()
                ns.sh(f"ip -batch {batch}", timeout=60)
                took = time.monotonic() - started
                if paused:
                    proc.send(signal.SIGCONT)
                shown = lambda: sum(1 for l in proc.lines if l.startswith("IFA_LOCAL: 10.100."))
                deadline = time.monotonic() + 60
                while shown() < self.CHANGES and proc.popen.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.2)
                ended = proc.popen.poll()
                # Stops it if it still runs; either way waits until its last
                # output lines (the receive error among them) have been read.
                proc.stop()
                lines, errors = proc.lines, proc.stderr_lines

        news = sum(1 for i, l in enumerate(lines) if l == "NLMSGHDR type:  RTM_NEWADDR"
                   and any(x.startswith("IFA_LOCAL: 10.100.") for x in lines[i:i + 12]))
        dels = sum(1 for i, l in enumerate(lines) if l == "NLMSGHDR type:  RTM_DELADDR"
                   and any(x.startswith("IFA_LOCAL: 10.100.") for x in lines[i:i + 12]))
        print(f"\n{self.CHANGES} address changes in {took:.2f} s: {news} additions and {dels} removals shown,"
              f" monitor {'ended: ' + repr(errors) if ended is not None else 'still running'}")
        self.assertFalse([l for l in lines if l.startswith("Exception")], "the monitor reported failures")
        if ended is None:
            self.assertEqual((news, dels), (half, half), "notifications went missing without a receive error")
        else:
            # The kernel dropped notifications: the receive error says so, and the program ends normally.
            self.assertEqual(ended, 0)
            self.assertIn("recv: No buffer space available", errors)
        return ended, news + dels

    def test_2000_address_changes_in_a_second_are_all_shown_or_the_overrun_is_said(self):
        self.changes(paused=False)

    def test_an_overrun_while_the_monitor_is_stopped_is_reported_and_it_ends_normally(self):
        ended, shown = self.changes(paused=True)
        self.assertEqual(ended, 0, "the receive buffer must overrun while the monitor is stopped")
        self.assertLess(shown, self.CHANGES)


if __name__ == "__main__":
    unittest.main()
