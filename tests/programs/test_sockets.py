# SPDX-License-Identifier: MIT
"""demo-server and demo-client against Python socket peers, each run in a
private network namespace of its own."""
# ctest-labels: kernel slow threads

import os
import re
import sys
import time
import unittest

import velktest as vt

PEER = os.path.join(vt.SOURCE_DIR, "tests", "support", "sockets_peer.py")
PORT = 9000

RECVFROM = re.compile(r'^Server: Recvfrom "(.*)" size=(\d+) from host="([^"]*)" service="([^"]*)"$')
SENDTO = re.compile(r'^Server: sendto "(.*)"$')


def payload(size):
    letters = "abcdefghijklmnopqrstuvwxyz0123456789"
    return "".join(letters[i % len(letters)] for i in range(size))


def peer(ns, *args, timeout=60):
    return ns.sh(" ".join([sys.executable, PEER] + [str(a) for a in args]), timeout=timeout)


def start_peer(ns, *args):
    return vt.start_cmd([sys.executable, PEER] + [str(a) for a in args], ns=ns)


def wait_udp_bound(ns, port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ns.sh(f"ss -Hlun 'sport = :{port}'").stdout.strip():
            return
        time.sleep(0.05)
    raise AssertionError(f"nothing bound UDP port {port} within {timeout} s")


def located(function, text):
    return r"^Exception: \S+ \(\d+\) " + function + ": " + re.escape(text) + "$"


class ServerTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def served(self, ns, server, sizes, host="127.0.0.1"):
        """Sends one datagram per size; returns the peer's lines and its local port."""
        wait_udp_bound(ns, PORT)
        lines = peer(ns, "udp", host, PORT, *sizes).stdout.splitlines()
        self.assertRegex(lines[0], r"^local port \d+$")
        return lines[1:], lines[0].split()[-1]

    def expect_turn(self, server, size, host, service):
        found = server.expect(RECVFROM.pattern)
        text = payload(min(size, 499))
        self.assertEqual(found.groups(), (text, str(size), host, service))
        self.assertEqual(server.expect(SENDTO.pattern).group(1), text)

    def test_every_datagram_comes_back_byte_for_byte(self):
        sizes = [5, 499, 500, 501, 4000, 65507]
        with vt.NetNS() as ns, ns.start("demo-server", PORT) as server:
            answers, port = self.served(ns, server, sizes)
            self.assertEqual(answers, [f"size {n} answer same from port {PORT}" for n in sizes])
            for size in sizes:
                self.expect_turn(server, size, "localhost", port)
            server.stop()

    def test_empty_datagram_is_shown_and_not_answered(self):
        with vt.NetNS() as ns, ns.start("demo-server", PORT) as server:
            answers, port = self.served(ns, server, [0, 5, 0])
            self.assertEqual(answers, ["size 0 no answer", f"size 5 answer same from port {PORT}",
                                       "size 0 no answer"])
            self.expect_turn(server, 0, "localhost", port)
            self.expect_turn(server, 5, "localhost", port)
            self.expect_turn(server, 0, "localhost", port)
            server.stop()
            self.assertEqual(len(server.lines), 6, server.output)

    def test_falls_back_to_the_next_address_and_answers_over_ipv6(self):
        # IPv6 sockets that take only IPv6, and the IPv4 wildcard port taken:
        # the server ends up on the IPv6 entry, whose sender has no name.
        with vt.NetNS() as ns:
            ns.sh("sysctl -q -w net.ipv6.bindv6only=1")
            with start_peer(ns, "hold-udp", "0.0.0.0", PORT) as holder:
                holder.expect("^holding$")
                with ns.start("demo-server", PORT) as server:
                    server.expect(located("bind", "Failed to bind: " + os.strerror(98)))
                    answers, port = self.served(ns, server, [5, 4000], host="::1")
                    self.assertEqual(answers, [f"size 5 answer same from port {PORT}",
                                               f"size 4000 answer same from port {PORT}"])
                    server.expect(r"^Exception: \S+ \(\d+\) NameInfo: Failed to getnameinfo: ")
                    self.expect_turn(server, 5, "::1", port)
                    server.stop()
                holder.stop()

    def test_no_address_that_binds_ends_the_program(self):
        with vt.NetNS() as ns:
            with start_peer(ns, "hold-udp", "0.0.0.0", PORT) as holder:
                holder.expect("^holding$")
                result = ns.run("demo-server", PORT)
                holder.stop()
        self.assertEqual(result.returncode, 0)
        lines = result.lines
        self.assertEqual(len(lines), 3, result.stdout)
        for line in lines[:2]:
            self.assertRegex(line, located("bind", "Failed to bind: " + os.strerror(98)))
        self.assertRegex(lines[2], r"^Exception: samples/Server/Server\.cpp \(\d+\) main: Failed to bind socket\.$")

    def test_unknown_service(self):
        with vt.NetNS() as ns:
            result = ns.run("demo-server", "no-such-service")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout.rstrip("\n"), r"^Exception: \S+ \(\d+\) AddressInfoList: Failed to getaddrinfo"
                                                      r" node=, service=no-such-service; error=.+$")


class ServerUsageTest(unittest.TestCase):
    def test_usage_unless_exactly_one_argument(self):
        path = vt.program("demo-server")
        for args in ([], ["1", "2"]):
            result = vt.run("demo-server", *args)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stdout, f"Usage: {path} port \n")


class ClientTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def run_client(self, mode):
        with vt.NetNS() as ns:
            with start_peer(ns, "tcp-echo", 8080, mode) as echo:
                echo.expect("^listening$")
                began = time.monotonic()
                with ns.start("demo-client") as client:
                    client.popen.wait(30)
                    spent = time.monotonic() - began
                    client.stop()
                echo.stop()
        return client, spent

    def test_ten_greetings_come_back_one_per_second(self):
        client, spent = self.run_client("echo")
        self.assertEqual(client.popen.returncode, 0)
        self.assertEqual(client.lines, [f"Recv=PID={client.pid} Hello world {n}" for n in range(10)])
        self.assertGreaterEqual(spent, 9.5)
        self.assertLess(spent, 20)

    def test_server_closing_ends_the_client(self):
        client, spent = self.run_client("close")
        self.assertEqual(client.popen.returncode, 0)
        self.assertEqual(client.lines, [f"Recv=PID={client.pid} Hello world 0"])
        self.assertLess(spent, 6)

    def test_server_resetting_does_not_kill_the_client(self):
        client, spent = self.run_client("reset")
        self.assertEqual(client.popen.returncode, 0, "ended by a signal")
        self.assertEqual(client.lines, [f"Recv=PID={client.pid} Hello world 0"])
        self.assertLess(spent, 8)

    def test_nothing_listening(self):
        with vt.NetNS() as ns:
            began = time.monotonic()
            result = ns.run("demo-client")
            spent = time.monotonic() - began
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout.rstrip("\n"), located("connect", "Failed to connect: " + os.strerror(111)))
        self.assertLess(spent, 5)


if __name__ == "__main__":
    unittest.main()
