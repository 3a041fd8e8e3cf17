#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Captures one real dump datagram per routing-netlink family into bench/data.

Run once as root; it makes a private network namespace with a few veth
pairs, a bridge, a tap, addresses, routes, neighbours and queueing
disciplines, asks the kernel for each dump and keeps the first datagram
that holds data messages. The namespace is deleted at the end.

    sudo bench/capture-netlink.py [OUTDIR]
"""
import os
import socket
import struct
import subprocess
import sys

NS = "velk-capture-%d" % os.getpid()
HERE = os.path.dirname(os.path.abspath(__file__))

RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE, RTM_GETNEIGH, RTM_GETQDISC = 18, 22, 26, 30, 38
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
NLMSG_DONE = 3

# name: (type, payload)
DUMPS = {
    "link": (RTM_GETLINK, struct.pack("=BxHiII", 0, 0, 0, 0, 0)),
    "route": (RTM_GETROUTE, struct.pack("=BBBBBBBBI", 2, 0, 0, 0, 0, 0, 0, 0, 0)),
    "address": (RTM_GETADDR, struct.pack("=BBBBi", 0, 0, 0, 0, 0)),
    "neighbour": (RTM_GETNEIGH, struct.pack("=BxHiHBB", 2, 0, 0, 0, 0, 0)),
    "qdisc": (RTM_GETQDISC, struct.pack("=BxHiIII", 0, 0, 0, 0, 0xFFFFFFFF, 0)),
}

SETUP = [
    "ip link set lo up",
    "ip link add b0 type veth peer name a0",
    "ip link add b1 type veth peer name a1",
    "ip link add br0 type bridge",
    "ip tuntap add tap0 mode tap",
    "ip link set a0 up", "ip link set b0 up", "ip link set a1 up", "ip link set b1 up",
    "ip link set br0 up",
    "ip addr add 10.1.0.1/24 dev a0",
    "ip addr add 10.2.0.1/24 dev a1",
    "ip addr add 10.3.0.1/24 brd + dev br0",
    "ip addr add fd00::1/64 dev a0 nodad",
    "ip neigh add 10.1.0.5 lladdr 02:00:00:00:00:05 dev a0 nud permanent",
    "ip neigh add 10.1.0.6 lladdr 02:00:00:00:00:06 dev a0 nud reachable",
    "ip neigh add 10.2.0.7 lladdr 02:00:00:00:00:07 dev a1 nud stale",
    "ip neigh add 10.2.0.8 lladdr 02:00:00:00:00:08 dev a1 nud noarp",
    "tc qdisc add dev a0 root handle 5: htb default 10",
    "tc qdisc add dev a0 ingress",
    "tc qdisc add dev a1 root tbf rate 1mbit burst 32kbit latency 400ms",
    "tc qdisc add dev b1 root pfifo limit 100",
] + ["ip route add 10.%d.%d.0/24 via 10.1.0.%d dev a0 metric %d" % (10 + i // 200, i % 200, 2 + i % 50, i)
     for i in range(40)]


def capture(name, out):
    kind, payload = DUMPS[name]
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, socket.NETLINK_ROUTE)
    header = struct.pack("=IHHII", 16 + len(payload), kind, NLM_F_REQUEST | NLM_F_DUMP, 1, 0)
    sock.send(header + payload)
    best = b""
    while True:
        data = sock.recv(4096)
        if len(data) < 16:
            break
        first_type = struct.unpack_from("=H", data, 4)[0]
        if first_type == NLMSG_DONE:
            break
        # Keep the fullest datagram: it has the most messages to walk.
        if len(data) > len(best):
            best = data
        if NLMSG_DONE in message_types(data):
            break
    sock.close()
    with open(os.path.join(out, name + ".bin"), "wb") as f:
        f.write(best)
    print("%-10s %5d bytes, %d messages" % (name, len(best), len(message_types(best))))


def message_types(data):
    types, at = [], 0
    while at + 16 <= len(data):
        length, kind = struct.unpack_from("=IH", data, at)
        if length < 16:
            break
        types.append(kind)
        at += (length + 3) & ~3
    return types


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        for name in DUMPS:
            capture(name, sys.argv[2])
        return
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "data"))
    os.makedirs(out, exist_ok=True)
    subprocess.run(["ip", "netns", "add", NS], check=True)
    try:
        for cmd in SETUP:
            subprocess.run(["ip", "netns", "exec", NS] + cmd.split(), check=True)
        subprocess.run(["ip", "netns", "exec", NS, sys.executable, os.path.abspath(__file__), "--inside", out],
                       check=True)
    finally:
        subprocess.run(["ip", "netns", "del", NS])


if __name__ == "__main__":
    main()
