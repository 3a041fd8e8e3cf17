#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Holds the layers: an include never points up, and no program includes an internal.

The layers, from the bottom: Exception.h and CommonObject.h; sys/ (the kernel
boundary); detail/ (internals); tool/ (helpers for tools); the classes in
include/velk++/; netlink/; the programs (samples/, netlink/*/, bench/, fuzz/).
A file may include its own layer and those below it. Programs, benchmarks and
fuzz targets include only public headers, never detail/.

Usage: layers.py [SOURCE_DIR]   (exit 1 and one line per fault when the layers break)
"""

import os
import re
import subprocess
import sys

LAYERS = ["base", "sys", "detail", "tool", "classes", "netlink", "programs"]
BASE = {"include/velk++/Exception.h", "include/velk++/CommonObject.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](velk\+\+/[^>"]+)[>"]', re.M)

# ---- KNOWN EXCEPTIONS -------------------------------------------------------
# Each is one include that breaks the layers today, kept until the file's
# owner moves it. Add nothing here; remove a line once its include is gone
# (the check names each line that matches nothing any more).
KNOWN = {
    # The forwarding shim itself (detail/ pointing up at tool/) and its last callers.
    ("include/velk++/detail/Escape.h", "velk++/tool/Escape.h"),
    ("include/velk++/InodeWatcher.h", "velk++/detail/Escape.h"),
    ("include/velk++/NetworkInterface.h", "velk++/detail/Escape.h"),
    ("include/velk++/netlink/RouteAttribute.h", "velk++/detail/Escape.h"),
    # A class that reads the name tables of netlink/.
    ("include/velk++/NetworkInterface.h", "velk++/netlink/NetlinkNames.h"),
    # Internals built on classes: the wake-up counter owns an EventDescriptor,
    # the line printer runs a Thread.
    ("include/velk++/detail/WakeUp.h", "velk++/EventDescriptor.h"),
    ("include/velk++/detail/LinePrinter.h", "velk++/Thread.h"),
    # Internals of the child and server classes: a pidfd owned by a
    # FileDescriptor, a watch held on an EventLoop (until they use its handles).
    ("include/velk++/detail/Pidfd.h", "velk++/FileDescriptor.h"),
    ("include/velk++/detail/LoopHandle.h", "velk++/EventLoop.h"),
}
# ---- end of the known exceptions ---------------------------------------------

# The forwarding shims left in detail/: their callers include tool/ instead.
SHIMS = {"velk++/detail/Escape.h"}


def layer(path):
    """The layer of a file of the tree (relative path), None when it has none."""
    if path in BASE:
        return "base"
    for prefix, name in (("include/velk++/sys/", "sys"), ("include/velk++/detail/", "detail"),
                         ("include/velk++/tool/", "tool"), ("include/velk++/netlink/", "netlink")):
        if path.startswith(prefix):
            return name
    if path.startswith("include/velk++/") and path.count("/") == 2:
        return "classes"
    if path.startswith(("samples/", "netlink/", "bench/", "fuzz/")):
        return "programs"
    return None


def files(root):
    listed = subprocess.run(["git", "-C", root, "ls-files", "--", "include", "samples", "netlink", "bench", "fuzz"],
                            capture_output=True, text=True)
    if listed.returncode == 0 and listed.stdout:
        return [f for f in listed.stdout.splitlines() if f.endswith((".h", ".cpp", ".c", ".hpp"))]
    found = []
    for top in ("include", "samples", "netlink", "bench", "fuzz"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            found += [os.path.relpath(os.path.join(folder, n), root) for n in names if n.endswith((".h", ".cpp", ".c"))]
    return found


def faults(root):
    out = []
    for path in sorted(files(root)):
        mine = layer(path)
        if mine is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for included in INCLUDE.findall(text):
            target = layer("include/" + included)
            if (path, included) in KNOWN:
                continue
            if included in SHIMS:
                out.append(f"{path}: includes the forwarding shim <{included}>: include <velk++/tool/"
                           f"{os.path.basename(included)}> instead")
            elif mine == "programs" and target == "detail":
                out.append(f"{path}: a program includes the internal <{included}>")
            elif target is not None and LAYERS.index(target) > LAYERS.index(mine):
                out.append(f"{path}: includes <{included}>, a layer up ({mine} -> {target})")
    return out


def stale(root):
    """The known exceptions that match nothing any more (said, not failed, so that a merge that fixes one passes)."""
    still = set()
    for path, included in KNOWN:
        full = os.path.join(root, path)
        if os.path.exists(full):
            with open(full, encoding="utf-8", errors="replace") as f:
                if included in INCLUDE.findall(f.read()):
                    still.add((path, included))
    return sorted(KNOWN - still)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    root = os.path.abspath(root)
    for path, included in stale(root):
        print(f"note: the known exception {path} -> <{included}> is gone: remove it from KNOWN")
    found = faults(root)
    for line in found:
        print(line)
    if found:
        return 1
    print("layers: every include points down or sideways")
    return 0


if __name__ == "__main__":
    sys.exit(main())
