#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the seed corpora of the fuzz targets from real kernel output.

Run as root: `python3 fuzz/capture_corpus.py [corpus dir]`. It enters a
private network and mount namespace of its own, builds links, addresses,
routes, neighbours and queueing disciplines there, and saves what the kernel
answers and announces, datagram by datagram; inotify and fanotify records
come from a tmpfs mounted in the same namespace. The text targets get their
seeds from small fixed texts. Nothing on the host is touched.

The files named by a SHA-1 beside the seeds are inputs the fuzzers made
that reach code the seeds do not; `fuzz-<name> -merge=1 fuzz/corpus/<name>
<more inputs>` adds such files, and the replay tests run them all.
"""

import ctypes
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(HERE, "corpus")

NLMSG_ERROR, NLMSG_DONE = 2, 3
F_REQUEST, F_ACK, F_ROOT, F_MATCH, F_EXCL, F_CREATE = 0x1, 0x4, 0x100, 0x200, 0x200, 0x400
F_DUMP = F_ROOT | F_MATCH
RTM = dict(NEWLINK=16, GETLINK=18, NEWADDR=20, GETADDR=22, NEWROUTE=24, DELROUTE=25, GETROUTE=26,
           GETNEIGH=30, GETQDISC=38, GETRULE=34, GETNEXTHOP=106)
FAMILY_OF_TYPE = {16: "link", 17: "link", 20: "address", 21: "address", 24: "route", 25: "route",
                  28: "neighbour", 29: "neighbour", 36: "qdisc", 37: "qdisc"}

written = {}


def save(target, name, data):
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    n = written.get((target, name), 0) + 1
    written[(target, name)] = n
    with open(os.path.join(folder, f"{name}-{n:02d}"), "wb") as f:
        f.write(data)


def sh(cmd):
    subprocess.run(["bash", "-c", cmd], check=True)


def message(mtype, flags, payload, attrs=b"", seq=1):
    body = payload + attrs
    return struct.pack("=IHHII", 16 + len(body), mtype, flags, seq, 0) + body


def attr(atype, data):
    raw = struct.pack("=HH", 4 + len(data), atype) + data
    return raw + b"\0" * (-len(raw) % 4)


def nl_socket(groups=0, ext_ack=False):
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, socket.NETLINK_ROUTE)
    s.bind((0, groups))
    if ext_ack:
        s.setsockopt(270, 11, 1)  # SOL_NETLINK, NETLINK_EXT_ACK
        s.setsockopt(270, 10, 1)  # NETLINK_CAP_ACK
    s.settimeout(2)
    return s


def types_in(data):
    """The message types of a datagram, in order."""
    out, pos = [], 0
    while pos + 16 <= len(data):
        length, mtype = struct.unpack_from("=IH", data, pos)
        out.append(mtype)
        if length < 16:
            break
        pos += (length + 3) & ~3
    return out


def dump(target, name, mtype, payload, flags=F_REQUEST | F_DUMP):
    s = nl_socket()
    s.send(message(mtype, flags, payload))
    while True:
        data = s.recv(4096)
        save(target, name, data)
        kinds = types_in(data)
        if NLMSG_DONE in kinds or NLMSG_ERROR in kinds:
            break
    s.close()


def ask(name, mtype, flags, payload, attrs=b"", ext_ack=False):
    s = nl_socket(ext_ack=ext_ack)
    s.send(message(mtype, flags, payload, attrs, seq=100))
    data = s.recv(4096)
    save("netlink_error", name, data)
    s.close()


def ipv4(text):
    return socket.inet_pton(socket.AF_INET, text)


def netlink():
    sh("ip link set lo up")
    sh("ip link add b0 type veth peer name a0")
    sh("ip link add br0 type bridge && ip link set b0 master br0")
    sh("ip tuntap add tap0 mode tap && ip link add ifb0 type ifb")
    sh("ip link set a0 address 02:00:00:00:00:a0 && ip link set a0 alias 'the a0 side'")
    sh("for l in a0 b0 br0 tap0 ifb0; do ip link set $l up; done")
    sh("ip addr add 10.1.0.1/24 brd + dev a0 label a0:one")
    sh("ip addr add 10.2.0.1/16 dev br0 && ip addr add 192.0.2.7 peer 192.0.2.8 dev tap0")
    sh("ip -6 addr add 2001:db8::1/64 dev a0 nodad valid_lft 3600 preferred_lft 1800")
    sh("ip -6 addr add 2001:db8:1::1/64 dev br0 nodad")
    sh("ip route add 10.9.0.0/24 via 10.1.0.2 dev a0 mtu 1400 realm 5")
    sh("ip route add 10.8.0.0/24 nexthop via 10.1.0.2 dev a0 weight 2 nexthop via 10.2.0.2 dev br0")
    sh("ip route add 10.7.0.7/32 via 10.1.0.2 table 100 metric 7")
    sh("ip route add blackhole 10.6.0.0/24 && ip route add unreachable 10.5.0.0/24")
    sh("ip -6 route add 2001:db8:9::/48 via 2001:db8::2 dev a0 metric 5")
    sh("ip neigh add 10.1.0.2 lladdr 02:00:00:00:00:02 dev a0 nud permanent")
    sh("ip neigh add 10.1.0.3 lladdr 02:00:00:00:00:03 dev a0 nud stale")
    sh("ip neigh add 2001:db8::2 lladdr 02:00:00:00:00:22 dev a0 nud reachable")
    sh("ip neigh add proxy 10.1.0.9 dev a0")
    sh("tc qdisc add dev a0 root handle 5: htb default 10")
    sh("tc class add dev a0 parent 5: classid 5:10 htb rate 1mbit")
    sh("tc qdisc add dev a0 ingress")
    sh("tc qdisc add dev b0 root tbf rate 1mbit burst 32kbit latency 400ms")
    sh("tc qdisc add dev tap0 root pfifo limit 50 && tc qdisc add dev ifb0 root bfifo limit 10000")
    sh("ping -c 2 -i 0.2 -W 1 10.1.0.1 >/dev/null 2>&1 || true")

    # As the link dump program asks: family 1, NLM_F_ROOT.
    dump("netlink_link", "dump", RTM["GETLINK"], struct.pack("=BxHiII", 1, 0, 0, 0, 0), F_REQUEST | F_ROOT)
    for fam, tag in ((2, "inet"), (10, "inet6")):
        dump("netlink_route", f"dump-{tag}", RTM["GETROUTE"], struct.pack("=BBBBBBBBI", fam, 0, 0, 0, 0, 0, 0, 0, 0x100))
        dump("netlink_address", f"dump-{tag}", RTM["GETADDR"], struct.pack("=BBBBi", fam, 0, 0, 0, 0))
        dump("netlink_neighbour", f"dump-{tag}", RTM["GETNEIGH"], struct.pack("=BBHiHBB", fam, 0, 0, 0, 0, 0, 0))
    dump("netlink_route", "dump-all-tables", RTM["GETROUTE"], struct.pack("=BBBBBBBBI", 0, 0, 0, 0, 0, 0, 0, 0, 0))
    dump("netlink_qdisc", "dump", RTM["GETQDISC"], struct.pack("=BxHiIII", 0, 0, 0, 0, 0xFFFFFFFF, 0))
    sh("ip rule add priority 100 from 10.1.0.0/16 to 10.2.0.0/24 table 100")
    sh("ip rule add priority 101 not fwmark 0x10/0xff iif lo table 200 && ip rule add priority 102 goto 150")
    sh("ip rule add priority 103 uidrange 100-200 ipproto tcp sport 80 dport 1000-2000 suppress_prefixlength 0")
    sh("ip rule add priority 104 oif a0 blackhole && ip rule add priority 105 l3mdev protocol static")
    sh("ip rule add priority 106 tos 0x10 fwmark 5 table 3000 && ip -6 rule add priority 107 from 2001:db8::/32 prohibit")
    for fam, tag in ((2, "inet"), (10, "inet6")):
        dump("netlink_rule", f"dump-{tag}", RTM["GETRULE"], struct.pack("=BBBBBBBBI", fam, 0, 0, 0, 0, 0, 0, 0, 0))
    sh("ip nexthop add id 1 via 10.1.0.2 dev a0 onlink && ip nexthop add id 2 via 10.2.0.2 dev br0 onlink")
    sh("ip nexthop add id 3 blackhole && ip -6 nexthop add id 4 via 2001:db8::2 dev a0 onlink")
    sh("ip nexthop add id 10 group 1/2,3 && ip nexthop add id 11 group 1,2 type resilient buckets 8")
    dump("netlink_nexthop", "dump", RTM["GETNEXTHOP"], struct.pack("=BBBBI", 0, 0, 0, 0, 0))

    # Notifications, as the monitors receive them.
    groups = 0x1 | 0x4 | 0x8 | 0x10 | 0x40 | 0x100
    mon = nl_socket(groups)
    sh("ip link set b0 down && ip link set b0 up && ip link set a0 mtu 1400")
    sh("ip addr add 10.3.0.1/24 dev a0 && ip addr del 10.3.0.1/24 dev a0")
    sh("ip -6 addr add 2001:db8:3::1/64 dev a0 nodad && ip -6 addr del 2001:db8:3::1/64 dev a0")
    sh("ip route add 10.4.0.0/24 via 10.1.0.2 && ip route del 10.4.0.0/24")
    sh("ip neigh add 10.1.0.4 lladdr 02:00:00:00:00:04 dev a0 && ip neigh del 10.1.0.4 dev a0")
    sh("tc qdisc add dev br0 root pfifo && tc qdisc del dev br0 root")
    sh("ip tuntap add tap1 mode tap && ip link del tap1")
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            data = mon.recv(4096)
        except socket.timeout:
            break
        kinds = types_in(data)
        family = FAMILY_OF_TYPE.get(kinds[0]) if kinds else None
        if family is not None:
            save(f"netlink_{family}", "notification", data)
    mon.close()

    # Answers to change requests: acknowledgements and errors.
    link = lambda index, flags: struct.pack("=BxHiII", 0, 0, index, flags, 1)
    ask("ack-link-up", RTM["NEWLINK"], F_REQUEST | F_ACK, link(2, 1))
    ask("error-no-device", RTM["NEWLINK"], F_REQUEST | F_ACK, link(99, 1))
    ask("error-no-device-ext-ack", RTM["NEWLINK"], F_REQUEST | F_ACK, link(99, 1), ext_ack=True)
    addr = struct.pack("=BBBBi", 2, 24, 0x80, 0, 2)
    ask("ack-address", RTM["NEWADDR"], F_REQUEST | F_ACK | F_EXCL | F_CREATE, addr, attr(2, ipv4("10.1.1.1")))
    ask("error-address-exists", RTM["NEWADDR"], F_REQUEST | F_ACK | F_EXCL | F_CREATE, addr, attr(2, ipv4("10.1.1.1")))
    route = lambda t, src: struct.pack("=BBBBBBBBI", 2, 32, src, 0, 0, 0, 0, 1, 0x100)
    hop = attr(1, ipv4("10.7.7.7")) + attr(5, ipv4("10.1.0.2"))
    ask("ack-route", RTM["NEWROUTE"], F_REQUEST | F_ACK | F_CREATE, route(24, 32), hop)
    ask("error-route-exists", RTM["NEWROUTE"], F_REQUEST | F_ACK | F_CREATE | F_EXCL, route(24, 32), hop)
    ask("error-unreachable", RTM["NEWROUTE"], F_REQUEST | F_ACK | F_CREATE, route(24, 32),
        attr(1, ipv4("10.70.7.7")) + attr(5, ipv4("172.31.0.1")))
    ask("error-unreachable-ext-ack", RTM["NEWROUTE"], F_REQUEST | F_ACK | F_CREATE, route(24, 32),
        attr(1, ipv4("10.70.7.7")) + attr(5, ipv4("172.31.0.1")), ext_ack=True)
    ask("error-no-route", RTM["DELROUTE"], F_REQUEST | F_ACK | F_CREATE, route(25, 0),
        attr(1, ipv4("10.71.7.7")) + attr(5, ipv4("10.1.0.2")))


libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]


def read_all(fd, size):
    chunks = []
    while True:
        try:
            data = os.read(fd, size)
        except BlockingIOError:
            return chunks
        if not data:
            return chunks
        chunks.append(data)


def inotify(root):
    IN_NONBLOCK = 0o4000
    fd = libc.inotify_init1(IN_NONBLOCK)
    first, second = os.path.join(root, "etc"), os.path.join(root, "tmp")
    os.mkdir(first)
    os.mkdir(second)
    libc.inotify_add_watch(fd, first.encode(), 0xfff)
    libc.inotify_add_watch(fd, second.encode(), 0xfff)
    with open(os.path.join(second, "a"), "w") as f:
        f.write("x")
    os.chmod(os.path.join(second, "a"), 0o600)
    with open(os.path.join(first, "a"), "w") as f:
        f.write("y")
    open(os.path.join(first, "a")).close()
    os.rename(os.path.join(second, "a"), os.path.join(second, "b" * 255))
    os.mkdir(os.path.join(second, "dir"))
    os.listdir(second)
    os.rmdir(os.path.join(second, "dir"))
    os.unlink(os.path.join(second, "b" * 255))
    for i, chunk in enumerate(read_all(fd, 69632)):
        save("inotify", "events", chunk)
    # A queue that overflows ends with a record of descriptor -1.
    limit = int(open("/proc/sys/fs/inotify/max_queued_events").read())
    for i in range(limit + 50):
        open(os.path.join(second, f"f{i}"), "w").close()
    chunks = read_all(fd, 69632)
    # The last records of the last read: file events, then the overflow.
    starts, pos = [], 0
    while pos + 16 <= len(chunks[-1]):
        starts.append(pos)
        pos += 16 + struct.unpack_from("=iIII", chunks[-1], pos)[3]
    save("inotify", "burst-overflow", chunks[-1][starts[-8]:])
    os.unlink(os.path.join(first, "a"))
    os.rmdir(first)  # the watch goes: IN_DELETE_SELF, then IN_IGNORED
    for chunk in read_all(fd, 69632):
        save("inotify", "watch-removed", chunk)
    os.close(fd)


def fanotify(root):
    FAN_CLOEXEC, FAN_NONBLOCK, FAN_CLASS_CONTENT = 0x1, 0x2, 0x4
    FAN_MARK_ADD, FAN_MARK_MOUNT = 0x1, 0x10
    FAN_OPEN_PERM, FAN_CLOSE_WRITE = 0x10000, 0x8
    fd = libc.fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT, os.O_RDONLY | os.O_LARGEFILE)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "fanotify_init")
    if libc.fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM | FAN_CLOSE_WRITE, -100, root.encode()) < 0:
        raise OSError(ctypes.get_errno(), "fanotify_mark")
    child = subprocess.Popen(["bash", "-c", f"cd {root} && for i in 1 2 3 4 5 6; do echo $i > f$i; cat f$i; done"],
                             stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while child.poll() is None and time.monotonic() < deadline:
        for chunk in read_all(fd, 3072):
            save("fanotify", "open-perm-close-write", chunk)
            pos = 0
            while pos + 24 <= len(chunk):
                length, _vers, _res, _mlen, mask, efd, _pid = struct.unpack_from("=IBBHQii", chunk, pos)
                if efd >= 0:
                    if mask & FAN_OPEN_PERM:
                        os.write(fd, struct.pack("=iI", efd, 1))
                    os.close(efd)
                pos += length
        time.sleep(0.01)
    child.wait(5)
    os.close(fd)
    # Plain notification kinds, no answers needed.
    fd = libc.fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK, os.O_RDONLY | os.O_LARGEFILE)
    libc.fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, 0x1 | 0x2 | 0x8 | 0x10 | 0x20, -100, root.encode())
    sh(f"cd {root} && echo more >> f1 && cat f2 >/dev/null && ls >/dev/null")
    for chunk in read_all(fd, 3072):
        save("fanotify", "access-modify-open-close", chunk)
        pos = 0
        while pos + 24 <= len(chunk):
            length, _v, _r, _m, _mask, efd, _p = struct.unpack_from("=IBBHQii", chunk, pos)
            if efd >= 0:
                os.close(efd)
            pos += length
    os.close(fd)


def texts():
    sentence = "France  USA  UK Austria China, Japan 03-1234-5678,  Hello_World"
    tokens = [sentence, '"New York",Paris', "w" * 300, " ,\t, ", 'a""b "c d" e"f, g"h" "', "x"]
    for i, t in enumerate(tokens):
        for size in (255, 1, 7):
            save("tokenizer_char", "text", bytes([size]) + t.encode())
    wide = ["This, is, your, destiny.", "これは 実験, です", '"New York",Paris', "\U0001F600 ,\u00e9"]
    for t in wide:
        for size in (255, 3):
            save("tokenizer_wchar", "text", bytes([size]) + t.encode("utf-32-le"))
    import quopri
    samples = [b"Hello world.\n", b"a \n", b".leading dot\nmid.dot\n", bytes(range(256)), b"\xff" * 100,
               b"x" * 80, b"tab\t\nspace \n=equals=\n_under_score_\r\n", "日本語のテキスト\n".encode()]
    for s in samples:
        save("qp_roundtrip", "bytes", s)
        save("qp_decoder", "quopri", quopri.encodestring(s))
    for t in (b"=4a=4A", b"=G1", b"=1G", b"abc=", b"abc=4", b"x_y", b"soft=\nbreak", b"cr=\r\nx", b"=3D=0D=0A"):
        save("qp_decoder", "text", t)
    for t in (b"a<b & c'd", b'"quoted" <tag attr=\'v\'>&amp;</tag>', b"\ttab\xc3\xa9 \xff", b"plain"):
        save("html_encoder", "text", t)
    files = [b"one <line>\n\ttwo & 'three'\n", b"no line feed at the end", b"\n\n\n", b"a" * 5000 + b"\nb\n",
             b"nul\0inside\nline\r\n"]
    for settings in range(4):
        for t in files:
            save("html_file_encoder", "file", bytes([settings]) + t)


def cmdlines():
    """Command-line files of processes started with awkward arguments."""
    # A shell that sleeps, under any first word and with any arguments.
    argvs = [[b"sleep"], ["日本語のプログラム".encode()], [b"\xff\xfe bad utf-8"], [b"x" * 5000], [b"  spaced\tname"],
             [b"-dash", b"--opt=1"]]
    for argv in argvs:
        argv = argv[:1] + [b"-c", b"sleep 30; :", b"tail"] + argv[1:]
        proc = subprocess.Popen(argv, executable="/bin/bash", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.1)
        with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
            save("proc_cmdline", "process", f.read())
        proc.kill()
        proc.wait()
    with open("/proc/2/cmdline", "rb") as f:  # a kernel thread: empty
        save("proc_cmdline", "kernel-thread", f.read())


def inner():
    netlink()
    root = tempfile.mkdtemp(prefix="velk-capture-")
    sh(f"mount -t tmpfs velk-capture {root}")
    inotify(root)
    fanotify(root)
    sh(f"umount {root}")
    os.rmdir(root)
    texts()
    cmdlines()
    for (target, name), n in sorted(written.items()):
        print(f"{target:20s} {name:32s} {n}")


if __name__ == "__main__":
    if os.environ.get("VELK_CAPTURE_INNER") == "1":
        inner()
    else:
        if os.geteuid() != 0:
            sys.exit("capture_corpus.py needs root (private network and mount namespaces)")
        env = dict(os.environ, VELK_CAPTURE_INNER="1")
        sys.exit(subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                                 os.path.abspath(__file__)] + sys.argv[1:], env=env).returncode)
