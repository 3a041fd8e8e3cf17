# SPDX-License-Identifier: MIT
"""Socket peers for the network program tests, run inside the test's network
namespace. Every wait is bounded; each peer ends by itself.

  sockets_peer.py udp HOST PORT SIZE...   send one datagram of each size, report each answer
  sockets_peer.py udp-hex HOST PORT HEX... the same with the datagrams given as hex (any bytes)
  sockets_peer.py hold-udp HOST PORT      keep a UDP port taken until killed
  sockets_peer.py tcp-echo PORT MODE      serve one TCP connection on 127.0.0.1:PORT:
                                          MODE echo: echo until the client closes;
                                          close: echo the first message, then close;
                                          reset: echo the first message, then reset
"""

import socket
import struct
import sys
import time


def payload(size):
    """Printable bytes, different at every position of a line, so a cut or a changed byte shows."""
    letters = b"abcdefghijklmnopqrstuvwxyz0123456789"
    return bytes(letters[i % len(letters)] for i in range(size))


def udp(host, port, datagrams):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        print(f"local port {s.getsockname()[1]}", flush=True)
        for data in datagrams:
            size = len(data)
            s.sendto(data, (host, port))
            # No answer is expected for an empty datagram: wait a little only.
            s.settimeout(1.0 if size == 0 else 5.0)
            try:
                answer, sender = s.recvfrom(70000)
            except socket.timeout:
                print(f"size {size} no answer", flush=True)
                continue
            verdict = "same" if answer == data else f"differs ({len(answer)} bytes)"
            print(f"size {size} answer {verdict} from port {sender[1]}", flush=True)


def hold_udp(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, port))
        print("holding", flush=True)
        time.sleep(120)


def tcp_echo(port, mode):
    with socket.socket() as server:
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", port))
        server.listen(1)
        server.settimeout(30)
        print("listening", flush=True)
        connection, _ = server.accept()
        connection.settimeout(30)
        with connection:
            first = connection.recv(4096)
            connection.sendall(first)
            if mode == "close":
                return
            if mode == "reset":
                time.sleep(1.5)  # the next greeting arrives and stays unread
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            while True:
                data = connection.recv(4096)
                if not data:
                    return
                connection.sendall(data)


def main(argv):
    if argv[0] == "udp":
        udp(argv[1], int(argv[2]), [payload(int(n)) for n in argv[3:]])
    elif argv[0] == "udp-hex":
        udp(argv[1], int(argv[2]), [bytes.fromhex(h) for h in argv[3:]])
    elif argv[0] == "hold-udp":
        hold_udp(argv[1], int(argv[2]))
    elif argv[0] == "tcp-echo":
        tcp_echo(int(argv[1]), argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
