# SPDX-License-Identifier: MIT
"""demo-tcp-echo in a private network namespace against Python socket
clients: many at once byte for byte, a client that never reads, IPv4 and
IPv6, the status line, signals, arguments, and demo-client as its peer."""
# ctest-labels: kernel slow

import json
import os
import signal
import sys
import time
import unittest

import velktest as vt

PORT = 7007

# Runs inside the namespace: N clients at once on one selector, each sending
# SIZE random bytes and reading them back; prints one JSON result.
CLIENTS = r'''
import json, os, selectors, socket, sys, time
host, port, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sel = selectors.DefaultSelector()
state = {}
for i in range(count):
    s = socket.create_connection((host, port), timeout=20)
    s.setblocking(False)
    data = os.urandom(size)
    state[s] = [data, 0, bytearray()]
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
deadline = time.monotonic() + 60
done = 0
while done < count and time.monotonic() < deadline:
    for key, mask in sel.select(1):
        s = key.fileobj
        data, sent, got = state[s]
        if mask & selectors.EVENT_WRITE and sent < len(data):
            try:
                state[s][1] += s.send(data[sent:sent + 65536])
            except BlockingIOError:
                pass
            if state[s][1] == len(data):
                sel.modify(s, selectors.EVENT_READ)
        if mask & selectors.EVENT_READ:
            chunk = s.recv(65536)
            got += chunk
            if len(got) >= len(data) or not chunk:
                sel.unregister(s)
                done += 1
ok = sum(1 for s, (data, sent, got) in state.items() if bytes(got) == data)
print(json.dumps({"done": done, "ok": ok}))
'''

# A client that sends without ever reading, until the kernel takes no more.
HOG = r'''
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setblocking(False)
sent = 0
quiet_since = time.monotonic()
while time.monotonic() - quiet_since < 1.0:
    try:
        sent += s.send(b"h" * 65536)
        quiet_since = time.monotonic()
    except BlockingIOError:
        time.sleep(0.01)
print(sent, flush=True)
sys.stdin.read()  # hold the connection until the test ends
'''


# COUNT clients connect at once and each sends one byte; prints how many got
# their echo within 3 s, holds everything 3 s more, closes those that got
# theirs, then, leaving as soon as each gets its echo, prints how many of all
# got one within 60 s.
CROWD = r'''
import json, selectors, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
socks = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(b"x")
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    socks.append(s)
echoed = set()
def collect(seconds, leave):
    end = time.monotonic() + seconds
    while time.monotonic() < end and len(echoed) < count:
        for key, _ in sel.select(0.2):
            if key.fileobj.recv(16) == b"x":
                echoed.add(key.fileobj)
                sel.unregister(key.fileobj)
                if leave:
                    key.fileobj.close()
collect(3, False)
print(len(echoed), flush=True)
time.sleep(3)
for s in list(echoed):
    s.close()
collect(60, True)
print(json.dumps({"all": len(echoed)}), flush=True)
'''

# COUNT clients connect and say nothing; then one more sends a byte and
# waits (at most 60 s) for its echo. Prints how long that took.
IDLE = r'''
import json, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
quiet = [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(count)]
began = time.monotonic()
late = socket.create_connection(("127.0.0.1", port), timeout=60)
late.sendall(b"x")
got = late.recv(16)
print(json.dumps({"echo": got.decode(), "seconds": round(time.monotonic() - began, 1)}), flush=True)
'''


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def clients(ns, host, count, size):
    result = ns.sh(f"python3 -c '{CLIENTS}' {host} {PORT} {count} {size}", timeout=120)
    return json.loads(result.stdout)


class TcpEchoTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def start(self, ns):
        server = ns.start("demo-tcp-echo", PORT)
        server.expect(r'^\{"time":"[0-9T:.-]+Z","event":"listening","port":%d\}$' % PORT)
        return server

    def start_with_few_descriptors(self, ns, *options):
        """demo-tcp-echo under `ulimit -n 64`, listening, one client served and gone."""
        words = " ".join([vt.program("demo-tcp-echo"), *options, str(PORT)])
        server = vt.start_cmd(["sh", "-c", f"ulimit -n 64 && exec {words}"], ns=ns)
        try:
            server.expect(r'"event":"listening"')
            # One client served and gone first: UBSan checks an object's type the
            # first time through a pipe of its own, which a process out of
            # descriptors cannot make, and would then report a live object.
            clients(ns, "127.0.0.1", 1, 10)
        except BaseException:
            server.stop()
            raise
        return server

    def test_two_hundred_clients_echo_byte_for_byte_on_both_families(self):
        with vt.NetNS() as ns, self.start(ns) as server:
            got = clients(ns, "127.0.0.1", 200, 10000)
            self.assertEqual(got, {"done": 200, "ok": 200})
            got = clients(ns, "::1", 20, 10000)
            self.assertEqual(got, {"done": 20, "ok": 20})
            self.assertEqual(server.stop(signal.SIGTERM), 0)
            self.assertEqual(server.stderr_lines, [])

    def test_a_client_that_never_reads_does_not_delay_the_others(self):
        with vt.NetNS() as ns, self.start(ns) as server:
            hog = vt.start_cmd(["python3", "-c", HOG, str(PORT)], ns=ns)
            with hog:
                sent = int(hog.expect(r"^(\d+)$", timeout=60).group(1))
                self.assertGreater(sent, 0)
                began = time.monotonic()
                got = clients(ns, "127.0.0.1", 50, 10000)
                spent = time.monotonic() - began
                self.assertEqual(got, {"done": 50, "ok": 50})
                self.assertLess(spent, 30)
            self.assertEqual(server.stop(), 0)

    def test_status_line_every_ten_seconds_counts_clients_and_bytes(self):
        with vt.NetNS() as ns, self.start(ns) as server:
            clients(ns, "127.0.0.1", 3, 1000)
            line = server.expect(r'"event":"status"', timeout=25).string
            status = json.loads(line)
            self.assertEqual(status["clients"], 0)
            self.assertEqual(status["bytes_in"], 3000)
            self.assertEqual(status["bytes_out"], 3000)
            self.assertEqual(server.stop(), 0)

    def test_sigterm_and_sigint_end_it_quickly_with_status_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with vt.NetNS() as ns, self.start(ns) as server:
                holder = vt.start_cmd(["python3", "-c", HOG, str(PORT)], ns=ns)
                with holder:
                    holder.expect(r"^\d+$", timeout=60)
                    began = time.monotonic()
                    self.assertEqual(server.stop(sig, timeout=10), 0, sig)
                    self.assertLess(time.monotonic() - began, 2, sig)

    def test_demo_client_has_a_peer_of_its_own_kind(self):
        with vt.NetNS() as ns:
            server = ns.start("demo-tcp-echo", 8080)
            with server:
                server.expect('"event":"listening"')
                with ns.start("demo-client") as client:
                    client.popen.wait(30)
                    client.stop()
                self.assertEqual(client.popen.returncode, 0)
                self.assertEqual(client.lines, [f"Recv=PID={client.pid} Hello world {n}" for n in range(10)])
                self.assertEqual(server.stop(), 0)

    def test_out_of_descriptors_it_pauses_without_spinning_and_serves_again(self):
        with vt.NetNS() as ns:
            server = self.start_with_few_descriptors(ns)
            with server:
                crowd = vt.start_cmd(["python3", "-c", CROWD, str(PORT), "200"], ns=ns)
                with crowd:
                    first = int(crowd.expect(r"^(\d+)$", timeout=60).group(1))
                    self.assertGreater(first, 0)
                    self.assertLess(first, 64)
                    # Paused while the others wait in the backlog: no busy loop.
                    before = cpu_seconds(server.pid)
                    time.sleep(2)
                    self.assertLess(cpu_seconds(server.pid) - before, 0.5)
                    result = json.loads(crowd.expect(r'^\{"all"', timeout=90).string)
                    self.assertEqual(result, {"all": 200})
                self.assertTrue(any("Too many open files" in line for line in server.stderr_lines),
                                server.stderr_lines)
                self.assertEqual(server.stop(), 0)

    def test_idle_clients_cannot_hold_it_out_of_descriptors_with_an_idle_time_out(self):
        with vt.NetNS() as ns:
            server = self.start_with_few_descriptors(ns, "--idle", "1")
            with server:
                idle = vt.start_cmd(["python3", "-c", IDLE, str(PORT), "70"], ns=ns)
                with idle:
                    result = json.loads(idle.expect(r'^\{"echo"', timeout=90).string)
                    self.assertEqual(result["echo"], "x")
                    self.assertGreaterEqual(result["seconds"], 0.9)  # it waited for the idle ones to go
                self.assertTrue(any("Too many open files" in line for line in server.stderr_lines),
                                server.stderr_lines)
                self.assertEqual(server.stop(), 0)

    def test_a_port_in_use_is_an_error(self):
        with vt.NetNS() as ns, self.start(ns):
            result = ns.run("demo-tcp-echo", PORT)
            self.assertEqual(result.returncode, 1)
            self.assertIn("Failed to bind: Address already in use", result.stderr)
            self.assertEqual(result.stdout, "")


class TcpEchoArgumentsTest(unittest.TestCase):
    def test_help_prints_usage_on_stdout(self):
        for flag in ("--help", "-h"):
            result = vt.run("demo-tcp-echo", flag)
            self.assertEqual(result.returncode, 0)
            self.assertTrue(result.stdout.startswith("Usage: "), result.stdout)
            self.assertIn("PORT", result.stdout)
            self.assertIn("--idle SECONDS", result.stdout)

    def test_ports_are_parsed_strictly(self):
        for args in ([], ["0"], ["65536"], ["-1"], ["80x"], [" 80"], ["+80"], [""], ["1", "2"], ["--idle", "80"],
                     ["--idle", "0", "80"], ["--idle", "86401", "80"], ["--idle", "1x", "80"], ["--idle", "-1", "80"],
                     ["80", "--idle", "1"], ["--idle", "1", "80", "81"]):
            result = vt.run("demo-tcp-echo", *args)
            self.assertEqual(result.returncode, 2, args)
            self.assertTrue(result.stderr.startswith("Usage: "), args)
            self.assertEqual(result.stdout, "", args)


if __name__ == "__main__":
    unittest.main()
