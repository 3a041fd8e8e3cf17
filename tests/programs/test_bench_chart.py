# SPDX-License-Identifier: MIT
"""bench/compare draws its chart of ours / peer's per row from a measured
table (--chart-only), as an SVG with every row's title, and refuses a file
without measured rows."""

import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

SOURCE = Path(os.environ.get("VELK_SOURCE_DIR", ".")).resolve()
COMPARE = SOURCE / "bench" / "compare"

TABLE = """| workload | ours | peer | ratio | bar | verdict |
|---|---|---|---|---|---|
| dump of many routes | 177.6 ms | 133.2 ms | 1.33 | ≤ 1.50 | met |
| a slow row | 30.0 ms | 10.0 ms | 3.00 | ≤ 2.00 | MISSED |
| a row not measured | — | — | — | ≤ 1.00 | not measured: no peer |
"""


def has_matplotlib():
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run([python, "-c", "import matplotlib"],
                                                     capture_output=True, timeout=60).returncode == 0:
            return True
    return False


class Chart(unittest.TestCase):
    def compare(self, *args):
        return subprocess.run([sys.executable, str(COMPARE), *args], capture_output=True, text=True, timeout=120)

    def test_the_chart_of_a_table_names_every_measured_row(self):
        if not has_matplotlib():
            self.skipTest("matplotlib is not installed (apt-get install python3-matplotlib)")
        Path("results.md").write_text(TABLE, encoding="utf-8")
        Path("chart.svg").unlink(missing_ok=True)
        run = self.compare("--chart-only", "results.md", "--chart", "chart.svg")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("chart: ", run.stderr)
        svg = Path("chart.svg").read_text(encoding="utf-8")
        ET.fromstring(svg)  # well-formed
        for title in ("dump of many routes", "a slow row", "1.33", "3.00"):
            self.assertIn(title, svg)
        self.assertNotIn("a row not measured", svg)

    def test_a_file_without_measured_rows_is_refused(self):
        Path("empty.md").write_text("# nothing measured\n", encoding="utf-8")
        run = self.compare("--chart-only", "empty.md", "--chart", "none.svg")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("no measured rows in empty.md", run.stderr)
        self.assertFalse(Path("none.svg").exists())


if __name__ == "__main__":
    unittest.main()
