# SPDX-License-Identifier: MIT
"""The kernel's tables as `ip -j` shows them, beside demo-net-mirror's table
document, compared object for object and field for field.

Objects are matched by what tells them apart in the kernel; then every field
of FIELDS is compared. A field `ip` leaves out because it holds its default
(type, table, protocol, scope) matches that default; fields only the mirror
has (kind, family, ifindex) are not compared. Lifetimes and expiry count
down, so they may differ by SLACK seconds. Next hops are compared as a set.
"""
import json

MISSING = object()
SLACK = 3

FIELDS = {
    "links": ("ifname", "flags", "mtu", "qdisc", "master", "operstate", "txqlen", "link_type", "address",
              "broadcast", "link", "link_index", "link_netnsid", "altnames", "info_kind", "info_slave_kind", "linkmode", "group", "ifalias"),
    "addresses": ("ifname", "family", "local", "address", "prefixlen", "broadcast", "scope", "label", "secondary",
                  "temporary", "tentative", "dynamic", "noprefixroute", "nodad", "deprecated", "optimistic",
                  "dadfailed", "home", "mngtmpaddr", "autojoin", "stable-privacy", "valid_life_time",
                  "preferred_life_time"),
    "routes": ("type", "dst", "from", "tos", "gateway", "via", "dev", "table", "protocol", "scope", "prefsrc",
               "metric", "flags", "pref", "nhid", "expires", "metrics", "nexthops", "flow"),
    "neighbours": ("dst", "dev", "lladdr", "state", "router", "proxy", "extern_learn"),
    "nexthops": ("id", "group", "gateway", "dev", "blackhole", "fdb", "scope", "protocol", "flags", "type",
                 "resilient_args"),
    "rules": ("priority", "not", "src", "srclen", "dst", "dstlen", "tos", "fwmark", "fwmask", "iif", "oif", "l3mdev",
              "uid_start", "uid_end", "ipproto", "sport", "sport_start", "sport_end", "dport", "dport_start",
              "dport_end", "table", "goto", "unresolved", "nop", "action", "suppress_prefixlen", "suppress_ifgroup",
              "protocol"),
}

DEFAULTS = {
    "routes": {"type": "unicast", "table": "main", "protocol": "boot", "scope": "global", "flags": []},
    "addresses": {flag: False for flag in ("secondary", "temporary", "tentative", "dynamic", "noprefixroute",
                                           "nodad", "deprecated", "optimistic", "dadfailed", "home", "mngtmpaddr",
                                           "autojoin", "stable-privacy")},
    "nexthops": {"protocol": "unspec", "flags": []},
}

COUNTDOWNS = {"valid_life_time", "preferred_life_time", "expires"}
FOREVER = 4294967295


def _ip(ns, cmd):
    return json.loads(ns.sh("ip -j " + cmd).stdout or "[]")


def _link(obj):
    out = dict(obj)
    info = out.pop("linkinfo", None) or {}
    for key in ("info_kind", "info_slave_kind"):
        if key in info:
            out[key] = info[key]
    return out


def kernel_tables(ns):
    """The kernel's tables from ip -j, as lists of flat objects per kind."""
    links = [_link(l) for l in _ip(ns, "-d link show")]
    addresses = []
    for link in _ip(ns, "addr show"):
        for a in link.get("addr_info", []):
            addresses.append(dict(a, ifname=link["ifname"]))
    routes = [dict(r, family="inet") for r in _ip(ns, "-4 route show table all")]
    routes += [dict(r, family="inet6") for r in _ip(ns, "-6 route show table all")]
    neighbours = _ip(ns, "neigh show nud all") + _ip(ns, "neigh show proxy")
    nexthops = _ip(ns, "nexthop show")
    rules = [dict(r, family="inet") for r in _ip(ns, "-4 rule show")]
    rules += [dict(r, family="inet6") for r in _ip(ns, "-6 rule show")]
    return {"links": links, "addresses": addresses, "routes": routes, "neighbours": neighbours,
            "nexthops": nexthops, "rules": rules}


def mirror_tables(doc):
    """The same kinds from the mirror's table document."""
    return {"links": [_link(l) for l in doc.get("links", [])], "addresses": doc.get("addresses", []),
            "routes": doc.get("routes", []), "neighbours": doc.get("neighbours", []),
            "nexthops": doc.get("nexthops", []), "rules": doc.get("rules", [])}


def _hops(value):
    if value is MISSING:
        return MISSING
    # The mirror's hops also carry their link's ifindex, which ip leaves out.
    return sorted(json.dumps({k: v for k, v in h.items() if k != "ifindex"}, sort_keys=True) for h in value)


def _aliases(route):
    """What else tells IPv4 routes to one prefix, tos and metric apart."""
    if route.get("family") != "inet":
        return ()
    get = route.get
    return (get("protocol", "boot"), get("scope", "global"), get("prefsrc"),
            json.dumps(get("metrics"), sort_keys=True), json.dumps(get("flow"), sort_keys=True))


def identity(kind, obj):
    """What tells two objects of kind apart in the kernel."""
    get = obj.get
    if kind == "links":
        return get("ifindex")
    if kind == "addresses":
        return (get("ifname"), get("family"), get("local"), get("prefixlen"), get("address"))
    if kind == "routes":
        hops = tuple(sorted((h.get("gateway"), json.dumps(h.get("via")), h.get("dev"), h.get("weight"))
                            for h in get("nexthops", [])))
        return (get("family"), get("table", "main"), get("type", "unicast"), get("dst"), get("from"),
                get("tos"), get("metric", 0), get("gateway"), json.dumps(get("via")), get("dev"), get("nhid"),
                hops) + _aliases(obj)
    if kind == "neighbours":
        return (get("dst"), get("dev"), "proxy" in obj)
    if kind == "rules":
        return (get("family"), json.dumps({k: v for k, v in obj.items() if k != "protocol"}, sort_keys=True))
    return get("id")


def _value(kind, obj, field):
    value = obj.get(field, DEFAULTS.get(kind, {}).get(field, MISSING))
    if field == "nexthops":
        return _hops(value)
    if field in ("flags", "state") and value is not MISSING:
        return sorted(value)
    return value


def _same(field, a, b):
    if field in COUNTDOWNS and isinstance(a, int) and isinstance(b, int):
        if a == FOREVER or b == FOREVER:
            return a == b
        return abs(a - b) <= SLACK
    return a == b


def compare(kernel, mirror):
    """(objects, fields, disagreements): how many objects and fields were
    compared, and a list of what differs (empty when the tables agree)."""
    objects = fields = 0
    wrong = []
    for kind, names in FIELDS.items():
        mine = {}
        for obj in mirror.get(kind, []):
            mine.setdefault(identity(kind, obj), []).append(obj)
        for obj in kernel.get(kind, []):
            key = identity(kind, obj)
            found = mine.get(key)
            if not found:
                wrong.append((kind, "missing", key))
                continue
            other = found.pop(0)
            if not found:
                del mine[key]
            objects += 1
            for field in names:
                a, b = _value(kind, obj, field), _value(kind, other, field)
                if a is MISSING and b is MISSING:
                    continue
                fields += 1
                if not _same(field, a, b):
                    wrong.append((kind, key, field, "ip", None if a is MISSING else a,
                                  "mirror", None if b is MISSING else b))
        for key, left in mine.items():
            for _ in left:
                wrong.append((kind, "extra", key))
    return objects, fields, wrong
