# SPDX-License-Identifier: MIT
"""Helpers of the link program tests: what iproute2 says about the links of a
namespace, the blocks the link programs print, and waiting for a monitor."""

import re
import time

from velktest import wait_until  # noqa: F401  (the link tests call it through this module)

_IP_LINK = re.compile(r"^(\d+): ([^:@]+)(?:@[^:]+)?: <([^>]*)> mtu (\d+) .*?link/(\S+)(?: ([0-9a-f:]+))?")


def ip_links(ns):
    """{index: {"name", "flags", "mtu", "kind", "address"}} from `ip -o link`."""
    links = {}
    for line in ns.sh("ip -o link").stdout.splitlines():
        found = _IP_LINK.match(line)
        if not found:
            raise AssertionError(f"unexpected ip -o link line: {line!r}")
        index, name, flags, mtu, kind, address = found.groups()
        links[int(index)] = {"name": name, "flags": flags.split(","), "mtu": int(mtu), "kind": kind,
                             "address": address}
    return links


def link_is_up(ns, name):
    return "UP" in ip_links_by_name(ns)[name]["flags"]


def ip_links_by_name(ns):
    return {link["name"]: link for link in ip_links(ns).values()}


def blocks(lines):
    """The output split at empty lines; a block still being written is left out."""
    result, current = [], []
    for line in lines:
        if line == "":
            if current:
                result.append(current)
            current = []
        else:
            current.append(line)
    return result


def fields(block):
    """The "NAME: value" lines of a block as a dict (the first colon splits)."""
    values = {}
    for line in block:
        name, sep, value = line.partition(":")
        if sep:
            values[name] = value.strip()
    return values


def wait_until_listening(ns, groups, timeout=10):
    """Waits until a routing netlink socket of the namespace listens to `groups`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in ns.sh("cat /proc/net/netlink").stdout.splitlines()[1:]:
            columns = line.split()
            if len(columns) > 3 and columns[1] == "0" and int(columns[3], 16) == groups:
                return
        time.sleep(0.02)
    raise AssertionError(f"no routing netlink socket joined groups {groups:#x} within {timeout} s")


