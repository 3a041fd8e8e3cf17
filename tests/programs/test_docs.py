# SPDX-License-Identifier: MIT
"""The API reference: doxygen builds it without a warning from the build's own
Doxyfile (skipped without doxygen), and headless Chromium renders it (those
checks skipped without chromium): the class list names every class
of the headers, the page of VELK::InodeWatcher shows its members with their
summaries, and a screenshot of it lands in the build folder."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import velktest as vt

BUILD = Path(os.environ.get("VELK_BIN", "build/bin")).resolve().parent
SOURCE = Path(os.environ.get("VELK_SOURCE_DIR", ".")).resolve()
DOXYFILE = BUILD / "docs" / "Doxyfile"
TIMEOUT = 300  # a loaded two-core machine starts a browser slowly


def doxyfile_inputs():
    """The files and folders the build's Doxyfile documents."""
    for line in DOXYFILE.read_text().splitlines():
        if re.match(r"INPUT\s*=", line):
            return [Path(p) for p in line.split("=", 1)[1].split()]
    return []


def documented_headers():
    headers = []
    for path in doxyfile_inputs():
        if path.is_dir():
            headers += sorted(p for p in path.rglob("*.h") if "detail" not in p.parts)
        elif path.suffix == ".h":
            headers.append(path)
    return headers


def without_detail(text):
    """The text with every `namespace detail { ... }` block left out."""
    while True:
        found = re.search(r"namespace\s+detail\s*\{", text)
        if not found:
            return text
        depth, i = 1, found.end()
        while i < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        text = text[:found.start()] + text[i:]


def classes_of(headers):
    """Every class defined (not only declared) in namespace VELK."""
    names = set()
    for header in headers:
        text = re.sub(r"//[^\n]*", "", without_detail(header.read_text()))
        for found in re.finditer(r"(?<!enum )\bclass\s+([A-Za-z_]\w*)\s*(?:final\s*)?[:{]", text):
            names.add(found.group(1))
    return sorted(names)


def chromium(*args):
    """Runs headless Chromium on a fresh profile; the completed process."""
    profile = tempfile.mkdtemp(prefix="velk-chromium-")
    argv = [shutil.which("chromium"), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    try:
        return subprocess.run(argv + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=TIMEOUT)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class ApiReference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        vt.need_tool("doxygen")
        if not DOXYFILE.is_file():
            raise unittest.SkipTest(f"{DOXYFILE} is missing: the build has no docs target (velk++ is not the top project)")
        cls.work = Path(tempfile.mkdtemp(prefix="velk-docs-", dir=os.getcwd()))
        # The build's own settings, written elsewhere so the docs target's output stays alone.
        config = DOXYFILE.read_text() + f"\nOUTPUT_DIRECTORY = {cls.work}\n"
        run = subprocess.run(["doxygen", "-"], input=config, cwd=SOURCE, capture_output=True, text=True,
                             timeout=TIMEOUT)
        if run.returncode != 0:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise AssertionError(f"doxygen failed ({run.returncode}):\n{run.stderr[-20000:]}")
        cls.html = cls.work / "html"
        cls.headers = documented_headers()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def dom(self, page):
        vt.need_tool("chromium")
        path = self.html / page
        self.assertTrue(path.is_file(), f"doxygen wrote no {page}")
        result = chromium("--dump-dom", path.as_uri())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("</html>", result.stdout, result.stderr)
        return result.stdout

    def inode_watcher_or_skip(self):
        if not any(h.name == "InodeWatcher.h" for h in self.headers):
            self.skipTest("the reference is limited (VELK_DOCS_HEADERS) and leaves InodeWatcher.h out")

    def test_the_class_list_names_every_class_of_the_headers(self):
        expected = classes_of(self.headers)
        self.assertTrue(expected, "no classes found in the headers")
        dom = self.dom("annotated.html")
        listed = set(re.findall(r'<a class="el" href="[^"]*"[^>]*>([^<]+)</a>', dom))
        missing = [name for name in expected if name not in listed]
        self.assertEqual(missing, [], f"classes missing from the class list; it has {sorted(listed)}")

    def test_the_inode_watcher_page_documents_its_members(self):
        self.inode_watcher_or_skip()
        dom = self.dom("classVELK_1_1InodeWatcher.html")
        self.assertIn("VELK::InodeWatcher Class Reference", dom)
        self.assertIn("Public Member Functions", dom)
        # Every member row of the summary tables carries its one-line description
        # (deleted copy operations need none: nobody calls them).
        rows = re.findall(r'<tr class="memitem:([^"]+)"(.*?)</tr>', dom, re.S)
        items = [anchor for anchor, row in rows if ")=delete" not in row]
        described = set(re.findall(r'<tr class="memdesc:([^"]+)"', dom))
        self.assertTrue(items, "no members on the page")
        self.assertEqual([i for i in items if i not in described], [], "members without a summary")
        for member in ("addWatch", "removeWatch"):
            self.assertRegex(dom, rf">{member}</[ab]>")

    def test_every_class_is_in_a_topic_and_the_main_classes_show_an_example(self):
        groups = sorted(self.html.glob("group__*.html"))
        self.assertGreaterEqual(len(groups), 8, "the class list is not grouped by topic")
        grouped = set()
        for page in groups:
            grouped |= set(re.findall(r'href="((?:class|struct)VELK_1_1[^"#]+\.html)"', page.read_text()))
        pages = [p.name for p in self.html.glob("*VELK_1_1*.html")
                 if re.match(r"(class|struct)VELK_1_1", p.name) and not p.name.endswith("-members.html")
                 and "_1_1" not in re.sub(r"^(class|struct)VELK_1_1(sys_1_1|tool_1_1)?", "", p.name)]
        self.assertTrue(pages)
        self.assertEqual(sorted(set(pages) - grouped), [], "classes in no topic (\\ingroup)")
        for name in ("EventLoop", "LineOutput", "TreeWatcher", "TcpServer", "ChildProcess", "NetlinkClient",
                     "NetlinkMirror"):
            page = self.html / f"classVELK_1_1{name}.html"
            if page.is_file():
                self.assertIn('class="fragment"', page.read_text(), f"no example on the page of {name}")
        examples = (self.html / "examples.html").read_text()
        for program in ("FileWatch", "TcpEcho", "EventLoop", "NetMirror"):
            self.assertIn(f"{program}_2{program}_8cpp-example.html", examples)

    def test_a_screenshot_of_the_inode_watcher_page_is_written_into_the_build_folder(self):
        self.inode_watcher_or_skip()
        vt.need_tool("chromium")
        shot = BUILD / "docs" / "InodeWatcher.png"
        shot.unlink(missing_ok=True)
        result = chromium(f"--screenshot={shot}", "--window-size=1280,2000",
                          (self.html / "classVELK_1_1InodeWatcher.html").as_uri())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(shot.is_file(), result.stderr)
        data = shot.read_bytes()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreater(len(data), 10000, "the screenshot is too small to show a page")


def readme_block(heading, index):
    """The index-th C++ block of the README section under heading."""
    text = (SOURCE / "README.md").read_text(encoding="utf-8")
    section = text[text.index(heading):]
    end = section.find("\n## ", 1)
    return re.findall(r"^```cpp\n(.*?)^```$", section if end < 0 else section[:end], re.M | re.S)[index]


def build_block(testcase, code, folder):
    compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    source = Path(folder) / "program.cpp"
    source.write_text(code, encoding="utf-8")
    binary = Path(folder) / "program"
    built = subprocess.run([compiler, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I", str(SOURCE / "include"),
                            str(source), "-o", str(binary), "-pthread"], capture_output=True, text=True, timeout=300)
    testcase.assertEqual(built.returncode, 0, built.stderr)
    return str(binary)


class ReadmeAsWritten(unittest.TestCase):
    """What the README shows a new user does what it says it does."""

    def test_the_first_program_prints_the_time_and_its_error_on_standard_error(self):
        with vt.tempdir() as d:
            program = build_block(self, readme_block("A first program of your own", 0), d)
            result = vt.run(program)
            self.assertEqual(result.returncode, 1, result)
            self.assertRegex(result.stdout, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\n$")
            self.assertRegex(result.stderr, r"^include/velk\+\+/File\.h \(\d+\) create: Failed to open a file\("
                                            r"/no/such/folder/reply\.bin\); No such file or directory\n$")

    def test_the_line_counter_refuses_wrong_arguments_with_its_usage(self):
        with vt.tempdir() as d:
            program = build_block(self, readme_block("## Writing your own tool", 2), d)
            for args in ([], ["0"], ["65536"], ["80x"], ["1", "2"]):
                result = vt.run(program, *args)
                self.assertEqual((result.returncode, result.stdout), (2, ""), args)
                self.assertEqual(result.stderr, f"usage: {program} PORT\n", args)
            result = vt.run(program, "--help")
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, f"usage: {program} PORT\n", ""))


if __name__ == "__main__":
    unittest.main()
