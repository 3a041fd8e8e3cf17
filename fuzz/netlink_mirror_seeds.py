#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the seed corpus of the netlink_mirror target: scenarios of records
# (op, kind, index, value, value; see netlink_mirror.cpp) for each path the
# target must reach, and a few random sequences from a fixed seed.
#
#   fuzz/netlink_mirror_seeds.py [folder]   (default fuzz/corpus/netlink_mirror)
import os
import random
import sys

OPS = ["NEW", "DEL", "SILENT_NEW", "SILENT_DEL", "STALE", "OVERRUN", "CUT", "DUMP", "CLOCK", "THROW", "RECEIVE", "RAW"]
KINDS = ["LINK", "ADDRESS", "ROUTE", "NEIGHBOUR", "NEXTHOP", "RULE"]
# DUMP faults (value % 6) and the THROW errnos (value % 5) as the target reads them.
REFUSE, SPLIT, INTERRUPT, MIX, CUT_ANSWER, CHANGE = range(6)


def rec(op, kind="LINK", index=0, v0=0, v1=0):
    return bytes([OPS.index(op), KINDS.index(kind), index & 255, v0 & 255, v1 & 255])


def route(family, prefix, table=0, metric=0):
    return (1 if family == 6 else 0) | prefix << 1 | table << 3 | (32 if metric else 0)


def address(link, local, family):
    return link | local << 2 | (16 if family == 6 else 0)


# Links 1-4 up with carrier, addresses, a route of each shape, neighbours,
# next hops (one a group) and rules, all there before start().
SETUP = b"".join(
    [rec("SILENT_NEW", "LINK", i, 3, 0) for i in range(4)]
    + [
        rec("SILENT_NEW", "ADDRESS", address(1, 0, 4)),
        rec("SILENT_NEW", "ADDRESS", address(2, 2, 4)),
        rec("SILENT_NEW", "ADDRESS", address(1, 0, 6), 0, 1),
        rec("SILENT_NEW", "ROUTE", route(4, 1), 0, 1),  # device route through link 2
        rec("SILENT_NEW", "ROUTE", route(4, 0), 1, 1 + 4),  # default gateway
        rec("SILENT_NEW", "ROUTE", route(6, 1), 1, 1),  # IPv6 gateway route
        rec("SILENT_NEW", "ROUTE", route(4, 2, 1), 2, 0),  # multipath in table 100
        rec("SILENT_NEW", "ROUTE", route(6, 2, 2, 1), 3, 1),  # nhid 2 in table 1000
        rec("SILENT_NEW", "ROUTE", route(6, 0), 4, 0),  # blackhole
        rec("SILENT_NEW", "NEIGHBOUR", 1, 0, 0),
        rec("SILENT_NEW", "NEIGHBOUR", 1 | 2 << 2, 2, 2),  # fe80::1 on link 2
        rec("SILENT_NEW", "NEIGHBOUR", 2 | 16, 4, 3),  # a proxy entry
        rec("SILENT_NEW", "NEXTHOP", 0, 0, 1),
        rec("SILENT_NEW", "NEXTHOP", 1, 1, 0),  # group of 1
        rec("SILENT_NEW", "RULE", 0, 1, 0),
        rec("SILENT_NEW", "RULE", 1 | 2, 0, 1),
    ]
)
START = rec("RECEIVE")


def scenarios():
    s = {}
    s["start"] = SETUP + START
    s["notified"] = (
        SETUP
        + START
        + rec("NEW", "LINK", 1, 1, 1)  # carrier lost, mtu changed
        + rec("NEW", "ADDRESS", address(2, 1, 4), 1)
        + rec("NEW", "ROUTE", route(4, 1, 1), 1, 2 + 4)
        + rec("NEW", "NEIGHBOUR", 1, 1, 1)
        + rec("NEW", "NEXTHOP", 2, 1, 1)
        + rec("NEW", "RULE", 4, 2, 0)
        + rec("RECEIVE")
        + rec("DEL", "ADDRESS", 0)
        + rec("DEL", "ROUTE", 1)
        + rec("DEL", "NEIGHBOUR", 0)
        + rec("DEL", "NEXTHOP", 0)
        + rec("DEL", "RULE", 0)
        + rec("DEL", "LINK", 2)
        + rec("RECEIVE")
    )
    for n in range(1, 9):
        s["throw_in_start_%d" % n] = SETUP + rec("THROW", "LINK", 0, n - 1, n) + START + rec("RECEIVE")
    for n in (1, 3, 6):
        s["throw_in_resync_%d" % n] = (
            SETUP + START + rec("SILENT_NEW", "ADDRESS", address(3, 3, 4)) + rec("OVERRUN") + rec("THROW", "LINK", 0, n - 1, n) + rec("RECEIVE") + rec("RECEIVE")
        )
    s["throw_following"] = (
        SETUP + START + rec("THROW", "LINK", 0, 0, 1) + rec("NEW", "LINK", 3, 1, 2) + rec("NEW", "ADDRESS", address(3, 1, 4)) + rec("RECEIVE") + rec("RECEIVE")
    )
    for kind in KINDS:
        for fault, value in ((REFUSE, 0), (REFUSE, 6), (SPLIT, 0), (SPLIT, 1), (INTERRUPT, 2), (INTERRUPT, 8), (MIX, 0), (CUT_ANSWER, 37), (CHANGE, 0), (CHANGE, 64)):
            name = "dump_%s_%d_%d" % (kind.lower(), fault, value)
            s[name] = SETUP + rec("DUMP", kind, 0, fault, value) + START + rec("OVERRUN") + rec("DUMP", kind, 1, fault, value + 1) + rec("RECEIVE") + rec("RECEIVE")
    for error in (2, 3, 4):  # EOPNOTSUPP, EINVAL, EAFNOSUPPORT
        s["nexthops_unsupported_%d" % error] = SETUP + rec("DUMP", "NEXTHOP", 0, REFUSE, error) + START
    # A link's carrier goes, then the link itself, silently: its routes' re-read is refused (ENODEV).
    s["link_gone_under_reread"] = SETUP + START + rec("NEW", "LINK", 1, 1, 0) + rec("SILENT_DEL", "LINK", 1) + rec("RECEIVE") + rec("RECEIVE")
    # A link comes up: its neighbours are read again as the clock goes on.
    clock = b"".join(rec("CLOCK", "LINK", 0, step) + rec("RECEIVE") for step in (1, 2, 3, 5, 6, 7, 7))
    s["neighbours_later"] = (
        SETUP + START + rec("NEW", "LINK", 2, 0, 0) + rec("RECEIVE") + rec("NEW", "LINK", 2, 3, 0) + rec("RECEIVE") + rec("SILENT_NEW", "NEIGHBOUR", 2 | 3 << 2, 2, 2) + clock
    )
    s["ipv6_merge"] = (
        SETUP
        + START
        + rec("NEW", "ROUTE", route(6, 1), 1, 2 + 4)  # a second gateway: appended
        + rec("RECEIVE")
        + rec("NEW", "ROUTE", route(6, 1), 2, 3)  # a hop set: the new hops appended
        + rec("RECEIVE")
        + rec("DEL", "ROUTE", 2, 0, 1)  # one hop deleted
        + rec("DEL", "ROUTE", 2, 0, 3)
        + rec("RECEIVE")
        + rec("NEW", "ROUTE", route(6, 1), 2 | 64, 2)  # replaced by one gateway-less hop
        + rec("RECEIVE")
        + rec("NEW", "ROUTE", route(6, 1), 0, 1)
        + rec("DEL", "ROUTE", 6, 0, 0)
        + rec("RECEIVE")
    )
    s["replace"] = SETUP + START + rec("NEW", "ROUTE", route(4, 0), 1 | 64, 2 + 8) + rec("NEW", "ROUTE", route(4, 1), 0 | 64, 3) + rec("RECEIVE")
    s["stale"] = (
        SETUP + START + rec("NEW", "LINK", 3, 1, 1) + rec("NEW", "LINK", 3, 3, 2) + rec("NEW", "ADDRESS", address(3, 1, 4)) + rec("DEL", "ADDRESS", 3) + rec("RECEIVE") + rec("STALE", "LINK", 0) + rec("STALE", "LINK", 2) + rec("RECEIVE")
    )
    s["cut"] = SETUP + START + rec("CUT", "ROUTE", route(4, 2), 1, 21) + rec("CUT", "LINK", 3, 128, 0) + rec("RECEIVE")
    s["overrun_silent"] = SETUP + START + rec("SILENT_NEW", "ROUTE", route(4, 1), 8, 1) + rec("SILENT_DEL", "NEIGHBOUR", 0) + rec("OVERRUN") + rec("RECEIVE")
    garbage = bytes([0x30, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]) + bytes(range(32))
    s["raw"] = SETUP + START + rec("RAW", "LINK", 0, len(garbage)) + garbage + rec("RECEIVE")
    rng = random.Random(36)
    for n in range(24):
        records = [SETUP, START]
        for _ in range(rng.randrange(8, 60)):
            records.append(bytes([rng.randrange(len(OPS)), rng.randrange(len(KINDS)), rng.randrange(256), rng.randrange(256), rng.randrange(256)]))
            if rng.random() < 0.3:
                records.append(rec("RECEIVE"))
        s["random_%02d" % n] = b"".join(records)
    return s


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "netlink_mirror")
    os.makedirs(folder, exist_ok=True)
    for name, data in scenarios().items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
