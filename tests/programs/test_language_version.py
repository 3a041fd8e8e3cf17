# SPDX-License-Identifier: MIT
"""Below C++17 the headers stop at once with one clear error."""

import os
import shutil
import subprocess
import unittest

import velktest as vt

SOURCE = os.environ.get("VELK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


class LanguageVersionTest(unittest.TestCase):
    def test_cplusplus_14_is_told_that_cplusplus_17_is_needed(self):
        compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
        with vt.tempdir() as d:
            source = os.path.join(d, "old.cpp")
            with open(source, "w") as f:
                f.write("#include <velk++/EventLoop.h>\nint main() { return 0; }\n")
            built = subprocess.run([compiler, "-std=c++14", "-fsyntax-only", "-I", os.path.join(SOURCE, "include"),
                                    source], capture_output=True, text=True, timeout=300)
            self.assertNotEqual(built.returncode, 0)
            errors = [line for line in built.stderr.splitlines() if "error" in line]
            self.assertIn("velk++ needs C++17", errors[0])


if __name__ == "__main__":
    unittest.main()
