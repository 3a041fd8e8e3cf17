# SPDX-License-Identifier: MIT
"""demo-genl-families against genl ctrl list; demo-ethtool against ethtool -k and -l on a veth."""
# ctest-labels: kernel

import json
import re
import shutil
import unittest

import velktest as vt


def genl_families(text):
    """genl ctrl list's text as {name: family} with the fields both tools give."""
    families = {}
    family = None
    section = None
    for line in text.splitlines():
        found = re.match(r"Name: (\S+)", line)
        if found:
            family = {"name": found.group(1), "ops": [], "groups": []}
            families[family["name"]] = family
            continue
        if family is None:
            continue
        found = re.search(r"ID: (0x[0-9a-f]+)\s+Version: (0x[0-9a-f]+)\s+header size: (\d+)\s+max attribs: (\d+)", line)
        if found:
            family["id"] = int(found.group(1), 16)
            family["version"] = int(found.group(2), 16)
            family["hdrsize"] = int(found.group(3))
            family["maxattr"] = int(found.group(4))
        elif "commands supported" in line:
            section = "ops"
        elif "multicast groups" in line:
            section = "groups"
        else:
            found = re.match(r"\s+#\d+:\s+ID-(0x[0-9a-f]+)(?:\s+name: (\S+))?", line)
            if found and section == "ops":
                family["ops"].append(int(found.group(1), 16))
            elif found and section == "groups":
                family["groups"].append((found.group(2), int(found.group(1), 16)))
    return families


class GenlFamilies(unittest.TestCase):
    def setUp(self):
        if shutil.which("genl") is None:
            self.skipTest("genl (iproute2) is not installed")

    def test_equal_to_genl_ctrl_list(self):
        # Families can come and go between the two reads (a module loaded); read both again once then.
        for attempt in range(2):
            ours = vt.run("demo-genl-families")
            peer = vt.sh("genl ctrl list")
            self.assertEqual(ours.returncode, 0, ours.stderr)
            self.assertEqual(ours.stderr, "")
            shown = {}
            for line in ours.lines:
                family = json.loads(line)
                shown[family["name"]] = family
            expected = genl_families(peer.stdout)
            if sorted(shown) == sorted(expected) or attempt == 1:
                break
        self.assertEqual(sorted(shown), sorted(expected))
        self.assertIn("nlctrl", shown)
        for name, family in expected.items():
            with self.subTest(family=name):
                mine = shown[name]
                for key in ("id", "version", "hdrsize", "maxattr"):
                    self.assertEqual(mine[key], family[key], key)
                self.assertEqual([op["id"] for op in mine["ops"]], family["ops"])
                self.assertEqual([(g["name"], g["id"]) for g in mine["groups"]], family["groups"])
        ops = sum(len(f["ops"]) for f in expected.values())
        groups = sum(len(f["groups"]) for f in expected.values())
        print(f"\ncompared {len(expected)} families ({ops} operations, {groups} groups) with genl ctrl list")

    def test_arguments_are_refused(self):
        result = vt.run("demo-genl-families", "extra")
        self.assertEqual(result.returncode, 2)
        self.assertIn("Usage:", result.stderr)


def ethtool_features(text):
    """ethtool -k's lines as {name: (on, fixed)}."""
    features = {}
    for line in text.splitlines()[1:]:
        found = re.match(r"\s*([^:]+): (on|off)( \[fixed\])?", line)
        if found:
            features[found.group(1)] = (found.group(2) == "on", found.group(3) is not None)
    return features


def ethtool_channels(text):
    """ethtool -l's two blocks as {"max": {...}, "current": {...}}, n/a as 0."""
    blocks = {}
    block = None
    for line in text.splitlines():
        if line.startswith("Pre-set maximums"):
            block = blocks.setdefault("max", {})
        elif line.startswith("Current hardware settings"):
            block = blocks.setdefault("current", {})
        elif block is not None:
            found = re.match(r"(RX|TX|Other|Combined):\s+(\S+)", line)
            if found:
                block[found.group(1).lower()] = 0 if found.group(2) == "n/a" else int(found.group(2))
    return blocks


class EthtoolOnVeth(unittest.TestCase):
    def setUp(self):
        vt.require_root(self)
        if shutil.which("ethtool") is None:
            self.skipTest("ethtool is not installed")

    def test_features_and_channels_equal_ethtool(self):
        with vt.NetNS() as ns:
            ns.veth(up=False)
            ours = ns.run("demo-ethtool", "a0")
            self.assertEqual(ours.returncode, 0, ours.stderr)
            self.assertEqual(ours.stderr, "")
            document = json.loads(ours.stdout)
            features = document["features"]
            peer = ethtool_features(ns.sh("ethtool -k a0").stdout)
            # ethtool -k also prints group names of its own (rx-checksumming, ...); the kernel's names are compared.
            compared = [name for name in peer if name in features]
            self.assertGreater(len(compared), 40)
            for name in peer:
                if name.startswith(("tx-", "rx-")) and name not in features:
                    self.assertIn(name, ("rx-checksumming", "tx-checksumming", "rx-vlan-offload", "tx-vlan-offload"))
            for name in compared:
                with self.subTest(feature=name):
                    self.assertEqual((features[name]["active"], features[name]["fixed"]), peer[name])
            channels = document["channels"]
            expected = ethtool_channels(ns.sh("ethtool -l a0").stdout)
            for kind in ("rx", "tx", "other", "combined"):
                self.assertEqual(channels[kind + "-max"], expected["max"][kind], kind)
                self.assertEqual(channels[kind], expected["current"][kind], kind)
            self.assertEqual(document["linkstate"], {"link": False})
            # A veth has no rings: reported for the item, the rest still answered.
            self.assertEqual(document["rings"]["error"], "Operation not supported")
            print(f"\ncompared {len(compared)} features and 8 channel counts with ethtool")

    def test_unknown_and_overlong_links(self):
        with vt.NetNS() as ns:
            for name, error in (("nosuch0", "No such device"), ("x" * 16, "a name is 1 to 15 characters")):
                with self.subTest(name=name):
                    result = ns.run("demo-ethtool", name)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(error, result.stderr)
                    self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
