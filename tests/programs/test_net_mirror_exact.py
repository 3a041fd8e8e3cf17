# SPDX-License-Identifier: MIT
"""demo-net-mirror keyed as the kernel keys its objects (IPv4 routes that
differ only in protocol, metrics or source, addresses replaced in place),
with ip -j's fields, and the rule table, compared with ip -j field for field
after every step, live and --once.

ctest-labels: kernel slow
"""
import json
import signal
import unittest

import velktest
from test_net_mirror import expect_events, signalled_table, wait_for_agreement

BASE = """set -e
ip link add b0 type veth peer name a0
ip link set a0 up; ip link set b0 up
ip addr add 10.1.0.1/16 dev a0
"""

# (name, command, a pattern some event line printed by the change matches, or None)
STEPS = [
    ("a gateway route", "ip route add 10.41.0.0/16 via 10.1.0.2",
     r'"op":"add","kind":"route".*"dst":"10.41.0.0/16"'),
    ("appended with another protocol", "ip route append 10.41.0.0/16 via 10.1.0.2 proto static",
     r'"op":"add","kind":"route".*"dst":"10.41.0.0/16".*"protocol":"static"'),
    ("appended with a metric", "ip route append 10.41.0.0/16 via 10.1.0.2 mtu 1300",
     r'"op":"add","kind":"route".*"dst":"10.41.0.0/16".*"mtu":1300'),
    ("only the static one deleted", "ip route del 10.41.0.0/16 via 10.1.0.2 proto static",
     r'"op":"remove","kind":"route".*"dst":"10.41.0.0/16".*"protocol":"static"'),
    ("prepended", "ip route prepend 10.41.0.0/16 via 10.1.0.3", r'"op":"add","kind":"route".*"gateway":"10.1.0.3"'),
    ("replace takes the first", "ip route replace 10.41.0.0/16 via 10.1.0.4", None),
    ("two addresses with one local", "ip addr add 10.1.0.60/16 dev a0 && ip addr add 10.1.0.60/24 dev a0",
     r'"op":"add","kind":"address".*"prefixlen":24'),
    ("an IPv6 address with a peer", "ip -6 addr add 2001:db8:7::1 peer 2001:db8:7::2 dev a0 nodad",
     r'"op":"add","kind":"address".*"local":"2001:db8:7::1"'),
    ("replaced with another peer", "ip -6 addr replace 2001:db8:7::1 peer 2001:db8:7::3 dev a0 nodad",
     r'"op":"change","kind":"address".*"address":"2001:db8:7::3"'),
    ("a renamed link's dependents", "ip link set a0 name a9 && ip route add 10.42.0.0/16 via 10.1.0.2 dev a9",
     r'"op":"add","kind":"route".*"dst":"10.42.0.0/16".*"dev":"a9","ifindex":\d+'),
    ("a link's group, mode and alias", "ip link set a9 group 5 mode dormant alias 'x y'",
     r'"op":"change","kind":"link".*"linkmode":"DORMANT","group":"5".*"ifalias":"x y"'),
    ("metrics and realms as ip shows them",
     "ip route add 10.43.0.0/24 dev a9 rtt 100ms rttvar 40ms features ecn congctl cubic mtu lock 1300 realms 2/3",
     r'"flow":\{"from":"2","to":"3"\}.*"metrics":\[\{"mtu":1300,"rtt":100,"rttvar":40,"ecn":null,'
     r'"congestion":"cubic"\}\]'),
    ("a neighbour learned outside", "ip neigh add 10.1.0.5 lladdr 02:00:00:00:00:05 dev a9 extern_learn",
     r'"op":"add","kind":"neighbour".*"extern_learn":null'),
    ("a next-hop object without a protocol", "ip nexthop add id 3 dev a9",
     r'"op":"add","kind":"nexthop","id":3,(?!.*"protocol")'),
    ("a rule with selectors", "ip rule add not from 10.1.0.0/16 to 10.2.0.0/24 tos 0x10 fwmark 0x5/0xff iif lo "
     "lookup 200 pref 200 proto static",
     r'"op":"add","kind":"rule","family":"inet","priority":200,"not":null,"src":"10.1.0.0","srclen":16'),
    ("rules of ranges and actions", "ip rule add pref 400 uidrange 1000-2000 ipproto tcp sport 80 dport 1000-2000 "
     "table main suppress_prefixlength 0 && ip rule add pref 301 goto 999 && ip rule add pref 500 blackhole && "
     "ip -6 rule add pref 600 oif a9 table 7 && ip rule add pref 601 nop",
     r'"op":"add","kind":"rule","family":"inet6","priority":600.*"oif":"a9","table":"7"'),
    ("a rule deleted", "ip rule del pref 200", r'"op":"remove","kind":"rule".*"priority":200'),
    # Onlink: since the blackhole rule no gateway is reachable by a lookup.
    ("a resilient next-hop group", "ip nexthop add id 11 via 10.1.0.2 dev a9 onlink && "
     "ip nexthop add id 12 via 10.1.0.3 dev a9 onlink && "
     "ip nexthop add id 10 group 11/12 type resilient buckets 8 idle_timer 10 unbalanced_timer 20",
     r'"op":"add","kind":"nexthop","id":10,.*"type":"resilient","resilient_args":\{"buckets":8,"idle_timer":10,'
     r'"unbalanced_timer":20,"unbalanced_time":0\}'),
    ("realms on each hop", "ip route add 10.44.0.0/16 nexthop via 10.1.0.2 dev a9 onlink realm 5 nexthop via 10.1.0.3 "
     "dev a9 onlink realms 3/4 weight 2",
     r'"dst":"10.44.0.0/16".*"nexthops":\[\{"gateway":"10.1.0.2","flow":\{"to":"5"\},.*'
     r'\{"gateway":"10.1.0.3","flow":\{"from":"3","to":"4"\}'),
]


class NetMirrorIdentity(unittest.TestCase):
    def test_every_step_keeps_live_and_once_exact(self):
        with velktest.NetNS() as ns:
            ns.sh(BASE)
            once = lambda: json.loads(ns.run("demo-net-mirror", "--once").stdout)
            with ns.start("demo-net-mirror") as proc:
                proc.expect(r'"op":"add","kind":"link"', timeout=30)
                wait_for_agreement(self, ns, lambda: signalled_table(proc))
                for name, command, event in STEPS:
                    with self.subTest(name):
                        start = len(proc.lines)
                        ns.sh(command)
                        wait_for_agreement(self, ns, lambda: signalled_table(proc))
                        objects, fields = wait_for_agreement(self, ns, once)
                        expect_events(self, proc, start, [event] if event else [])
                print(f"\nafter {len(STEPS)} steps: {objects} objects, {fields} fields agree with ip -j")
                self.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0, proc.stderr_lines)


class NetMirrorStopped(unittest.TestCase):
    def test_a_mirror_stopped_during_a_burst_prints_each_change_once(self):
        """Stopped while routes come on one link and another link goes with
        its routes: after it goes on, the adds come once each, nothing of the
        link kept is removed, and every removal names the link it was on."""
        with velktest.NetNS() as ns:
            ns.sh(BASE + "ip link add d0 type veth peer name c0; ip link set c0 up; ip link set d0 up\n"
                  "ip addr add 10.50.0.1/16 dev c0\n")
            ns.sh("ip -batch - <<'EOF'\n" + "".join(f"route add 10.60.{i >> 8}.{i & 255}/32 dev c0\n"
                                                      for i in range(300)) + "EOF")
            with ns.start("demo-net-mirror", "--rcvbuf", "4096") as proc:
                proc.expect(r'"op":"add","kind":"link"', timeout=30)
                wait_for_agreement(self, ns, lambda: signalled_table(proc))
                start = len(proc.lines)
                proc.send(signal.SIGSTOP)
                try:
                    ns.sh("ip -batch - <<'EOF'\n" + "".join(f"route add 10.70.{i >> 8}.{i & 255}/32 dev a0\n"
                                                              for i in range(3000)) + "EOF")
                    ns.sh("ip link del c0")
                finally:
                    proc.send(signal.SIGCONT)
                wait_for_agreement(self, ns, lambda: signalled_table(proc))
                printed = [json.loads(line) for line in proc.lines[start:] if line.startswith('{"op":')]
                print(f"\nstopped during a burst: {sum(e['op'] == 'resync' for e in printed)} resyncs, "
                      f"{len(printed)} lines")
                printed = [e for e in printed if e["op"] != "resync"]
                adds = [e["dst"] for e in printed if e["kind"] == "route" and e["op"] == "add"
                        and e["dst"].startswith("10.70.")]
                self.assertEqual(len(adds), len(set(adds)), "a route added twice")
                self.assertEqual(len(adds), 3000)
                removed = [e for e in printed if e["op"] == "remove"]
                self.assertFalse([e for e in removed if e["kind"] == "route" and e.get("dev") == "a0"],
                                 "a route of the link kept was removed")
                for e in removed:
                    name = e.get("ifname") if e["kind"] in ("link", "address") else e.get("dev", "c0")
                    self.assertIn(name, ("c0", "d0"), f"a removal without its link's name: {e}")
                self.assertEqual(len([e for e in removed if e["kind"] == "route" and e["dst"].startswith("10.60.")]),
                                 300)
                self.assertEqual(proc.stop(signal.SIGTERM, timeout=30), 0, proc.stderr_lines)


if __name__ == "__main__":
    unittest.main()
