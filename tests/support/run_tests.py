# SPDX-License-Identifier: MIT
"""Runs one program-test module as `python3 -m unittest -v MODULE` does, then
says what it skipped and why; ends with status 77 (the suite's "skipped")
when every test of the module was skipped, so that ctest lists it as not run."""

import sys
import unittest

SKIPPED = 77


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} MODULE", file=sys.stderr)
        return 2
    name = argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if not result.skipped:
        return 0
    reasons = sorted({reason for _, reason in result.skipped})
    # A class skipped in setUpClass is one entry for all its tests.
    total = suite.countTestCases()
    ran = result.testsRun - sum(1 for test, _ in result.skipped if isinstance(test, unittest.TestCase))
    every = ran <= 0
    print(f"{name}: skipped {'every test' if every else f'{total - ran} of {total} tests'}: " + "; ".join(reasons))
    return SKIPPED if every else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
