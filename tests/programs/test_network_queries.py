# SPDX-License-Identifier: MIT
"""The interface and address query programs in a private network namespace,
checked against iproute2 and Python's resolver in the same namespace."""
# ctest-labels: kernel

import ipaddress
import json
import os
import re
import sys
import tempfile
import unittest

import velktest as vt

# The interface flag names the programs print, in their order, with their bits.
FLAG_TABLE = [
    ("IFF_UP", 0x1), ("IFF_BROADCAST", 0x2), ("IFF_DEBUG", 0x4), ("IFF_LOOPBACK", 0x8),
    ("IFF_POINTOPOINT", 0x10), ("IFF_RUNNING", 0x40), ("IFF_NOARP", 0x80), ("IFF_PROMISC", 0x100),
    ("IFF_NOTRAILERS", 0x20), ("IFF_ALLMULTI", 0x200), ("IFF_MASTER", 0x400), ("IFF_SLAVE", 0x800),
    ("IFF_MULTICAST", 0x1000), ("IFF_PORTSEL", 0x2000), ("IFF_AUTOMEDI", 0x4000), ("IFF_DYNAMIC", 0x8000),
    ("IFF_LOWER_UP", 0x10000), ("IFF_DORMANT", 0x20000), ("IFF_ECHO", 0x40000),
]

# The names iproute2 prints between < and >, with their bits (it leaves RUNNING out).
IP_FLAGS = {
    "UP": 0x1, "BROADCAST": 0x2, "DEBUG": 0x4, "LOOPBACK": 0x8, "POINTOPOINT": 0x10, "NOTRAILERS": 0x20,
    "NOARP": 0x80, "PROMISC": 0x100, "ALLMULTI": 0x200, "MASTER": 0x400, "SLAVE": 0x800, "MULTICAST": 0x1000,
    "PORTSEL": 0x2000, "AUTOMEDIA": 0x4000, "DYNAMIC": 0x8000, "LOWER_UP": 0x10000, "DORMANT": 0x20000,
    "ECHO": 0x40000,
}
IFF_RUNNING = 0x40

LINK = re.compile(r"^(\d+): ([^:@]+)(?:@\S+)?: <([^>]*)> mtu (\d+) .*? state (\S+) .*link/(\S+)(?: (\S+))?")
ADDR = re.compile(r"^(\d+): (\S+)\s+(inet6?) ([0-9a-f:.]+)/(\d+)(?: brd (\S+))?")


class Link:
    def __init__(self, match):
        self.index = int(match.group(1))
        self.name = match.group(2)
        names = match.group(3).split(",")
        self.flags = sum(IP_FLAGS.get(n, 0) for n in names)
        # The kernel reports RUNNING for an up link whose operational state is up or unknown.
        if "UP" in names and match.group(5) in ("UP", "UNKNOWN"):
            self.flags |= IFF_RUNNING
        self.mtu = int(match.group(4))
        self.kind = match.group(6)
        self.hardware = match.group(7) if self.kind != "none" else None
        self.addresses = []


def flag_names(flags):
    return "|".join(name for name, bit in FLAG_TABLE if flags & bit)


def network(ns):
    """The links of the namespace by name, each with its addresses (family, address, prefix, broadcast)."""
    links = {}
    for line in ns.sh("ip -o link").stdout.splitlines():
        link = Link(LINK.match(line))
        links[link.name] = link
    for line in ns.sh("ip -o addr").stdout.splitlines():
        m = ADDR.match(line)
        links[m.group(2)].addresses.append((m.group(3), m.group(4), int(m.group(5)), m.group(6)))
    return links


def netmask(family, prefix):
    net = ipaddress.ip_network(("0.0.0.0" if family == "inet" else "::", prefix))
    return str(net.netmask)


class Fixture:
    """lo, a veth pair a0 (index 2) / b0 (index 3) with IPv4 and IPv6 addresses,
    and tun0 (index 4), a link without IPv4 address and without hardware address."""

    def __init__(self, ns):
        ns.veth()
        ns.sh("ip addr add 10.9.0.1/24 brd + dev a0 && ip addr add fd00::1/64 dev a0 nodad")
        ns.sh("ip addr add 10.9.0.2/24 dev b0 && ip addr add 10.9.1.2/24 dev b0"
              " && ip addr add fd00::2/64 dev b0 nodad")
        # Flags in the top bit of the 16-bit word and a few others.
        ns.sh("ip link set a0 dynamic on && ip link set b0 promisc on && ip link set b0 allmulticast on")
        ns.sh("ip tuntap add tun0 mode tun")
        self.links = network(ns)


class QueryTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def test_interface_name_index(self):
        with vt.NetNS() as ns:
            links = Fixture(ns).links
            result = ns.run("demo-interface-name-index")
        self.assertEqual(result.returncode, 0)
        by_index = {link.index: link.name for link in links.values()}
        self.assertEqual(by_index, {1: "lo", 2: "a0", 3: "b0", 4: "tun0"})
        expected = []
        for i in range(10):
            if i in by_index:
                expected.append(re.escape(f"{i} name = {by_index[i]} index = {i}"))
            else:
                expected.append(r"Exception: " + vt.LOCATION.replace(r"\w+: ", "name: ") + f"Invalid ifindex {i}")
        expected.append(r"Exception: " + vt.LOCATION.replace(r"\w+: ", "index: ")
                        + "Invalid argument Virtual_Bridge_Device_Interface")
        vt.assert_lines_match(self, result.lines, expected)
        self.assertEqual(result.lines[1], "1 name = lo index = 1")

    def test_if_address_list(self):
        with vt.NetNS() as ns:
            links = Fixture(ns).links
            result = ns.run("demo-if-address-list")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.endswith("\n\n"), result.stdout)
        blocks = [block.split("\n") for block in result.stdout[:-2].split("\n\n")]

        expected = []
        for link in links.values():
            head = [f"ifa_name  = {link.name}", f"ifa_flags = {link.flags}"]
            # A link without hardware address comes without address.
            expected.append(head + (["No address"] if link.hardware is None else ["Unsupported family :17"]))
            for family, address, prefix, _ in link.addresses:
                label = "ipv4" if family == "inet" else "ipv6"
                expected.append(head + [f"{label} ifa_addr = {address}",
                                        f"{label} ifa_netmask = {netmask(family, prefix)}"])
        self.assertEqual(sorted(blocks), sorted(expected))
        self.assertIn(["ifa_name  = tun0", f"ifa_flags = {links['tun0'].flags}", "No address"], blocks)

    def test_network_interface_list(self):
        with vt.NetNS() as ns:
            links = Fixture(ns).links
            result = ns.run("demo-network-interface-list")
        self.assertEqual(result.returncode, 0)

        expected = []
        for name in ("a0", "b0", "lo"):  # alphabetical; tun0 comes last and has no IPv4 address
            link = links[name]
            first = next(a for a in link.addresses if a[0] == "inet")
            hardware = (link.hardware or "00:00:00:00:00:00").replace(":", " ") + " "
            expected += [
                f"IfName: {name}",
                f"Ifaddr:  {first[1]}",
                f"Dstaddr: {first[1]}",
                f"BroadAddr: {first[3] or '0.0.0.0'}",
                "HardwareAddr:Size = 6(Bytes)",
                hardware,
                f"Flags: {flag_names(link.flags & 0xFFFF)}",
                f"Ifindex: {link.index}",
                f"Mtu:     {link.mtu}",
                "",
            ]
        expected += ["IfName: tun0"]
        self.assertEqual(result.lines[:-1], expected)
        self.assertRegex(result.lines[-1], "^Exception: " + vt.LOCATION.replace(r"\w+: ", "getIfAddr: ")
                         + "Failed to get address$")
        self.assertIn("Flags: IFF_UP|IFF_LOOPBACK|IFF_RUNNING", result.lines)
        self.assertIn("Flags: IFF_UP|IFF_BROADCAST|IFF_RUNNING|IFF_MULTICAST|IFF_DYNAMIC", result.lines)


# The three lookups of demo-address-info-list: service, socket type, flags
# (no hints at all is the same as the library's default flags, 0x28).
LOOKUPS = [("login", 0, 0x28), ("http", 1, 0x28), ("ftp", 1, 0)]

RESOLVE = """
import json, socket, sys
out = []
for service, socktype, flags in json.loads(sys.argv[1]):
    try:
        out.append([[f, t, p, 16 if f == socket.AF_INET else 28]
                    for f, t, p, _, _ in socket.getaddrinfo("localhost", service, 0, socktype, 0, flags)])
    except socket.gaierror as e:
        out.append(e.strerror)
print(json.dumps(out))
"""


class AddressInfoTest(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)

    def resolve(self, ns, prefix=""):
        script = os.path.join(self.work, "resolve.py")
        with open(script, "w") as f:
            f.write(RESOLVE)
        out = vt.sh(f"{prefix}{sys.executable} {script} '{json.dumps(LOOKUPS)}'", ns=ns).stdout
        return json.loads(out)

    def expected(self, answers):
        lines = []
        for (service, _, flags), answer in zip(LOOKUPS, answers):
            if isinstance(answer, str):
                lines.append(r"Exception: " + vt.LOCATION.replace(r"\w+: ", "AddressInfoList: ")
                             + re.escape(f"Failed to getaddrinfo node=localhost, service={service}; error={answer}"))
                continue
            lines.append(re.escape(f"node =localhost, service = {service} "))
            for i, (family, socktype, protocol, addrlen) in enumerate(answer):
                lines += [re.escape(line) for line in (
                    f"flags    [{i}] = {flags}", f"family   [{i}] = {family}", f"socktype [{i}] = {socktype}",
                    f"protocol [{i}] = {protocol}", f"addrlen  [{i}] = {addrlen}", f"canonname[{i}] = (null)")]
            lines.append("")
        return lines

    def setUpWork(self):
        work = tempfile.TemporaryDirectory(prefix="velk-ai-")
        self.addCleanup(work.cleanup)
        self.work = work.name

    def test_three_blocks_agree_with_the_resolver(self):
        self.setUpWork()
        with vt.NetNS() as ns:
            answers = self.resolve(ns)
            result = ns.run("demo-address-info-list")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(all(isinstance(a, list) and a for a in answers), answers)
        vt.assert_lines_match(self, result.lines, self.expected(answers))
        self.assertEqual(result.lines[0], "node =localhost, service = login ")

    def test_unknown_service_fails_its_block_only(self):
        self.setUpWork()
        services = os.path.join(self.work, "services")
        with open("/etc/services") as f, open(services, "w") as out:
            out.writelines(line for line in f if not re.match(r"ftp\s", line))
        # The namespace file of the network must exist before the mount namespace copies the mounts.
        with vt.NetNS() as net, vt.MountNS() as mount:
            mount.sh(f"mount --bind {services} /etc/services")
            inside = f"ip netns exec {net.name} "
            answers = self.resolve(mount, prefix=inside)
            result = vt.sh(inside + vt.program("demo-address-info-list"), ns=mount)
        self.assertIsInstance(answers[2], str)
        self.assertEqual(result.returncode, 0)
        vt.assert_lines_match(self, result.lines, self.expected(answers))


if __name__ == "__main__":
    unittest.main()
