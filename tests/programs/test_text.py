# SPDX-License-Identifier: MIT
"""The text programs: quoted-printable encoder and decoder (checked with
Python's quopri as an independent codec), the HTML file encoder, the regular
pattern demo and shell word expansion."""

import html
import os
import quopri
import re
import unittest

import velktest as vt

BLOCK = bytes((((i + 1) * (i + 2) * (i + 3)) & 0x7F) for i in range(128))


def dump(data):
    """The byte dump the programs print: a size line, then 16 bytes a line."""
    lines = ["".join(f"{b:02x} " for b in data[i:i + 16]) for i in range(0, len(data), 16)]
    return f"Size = {len(data)}(Bytes)\n" + "\n".join(lines) + "\n"


def encoded_texts(out):
    found = re.search(r"^Encoded=\[(.*?)\]\nEncoded2=\[(.*?)\]\n", out, re.S | re.M)
    if not found:
        raise AssertionError("no encoded texts in:\n" + out)
    return found.group(1), found.group(2), found.end()


class QuotedPrintable(unittest.TestCase):
    def test_encoder_text_decodes_with_quopri_to_the_block(self):
        r = vt.run("demo-qp-encoder")
        self.assertEqual(r.returncode, 0)
        head = "Original bytes len=128\n" + dump(BLOCK)
        self.assertTrue(r.stdout.startswith(head), r.stdout)
        first, second, end = encoded_texts(r.stdout)
        self.assertEqual(r.stdout[end:], "")
        self.assertEqual(first, second)
        self.assertEqual(len(first), 194)
        self.assertEqual(quopri.decodestring(first.encode("latin-1")), BLOCK)
        # the block's own line feed stays literal and the text ends with a soft break
        self.assertIn("=14H\n`P`", first)
        self.assertTrue(first.endswith("=\n"))
        for line in first.split("\n"):
            self.assertLessEqual(len(line), 76, line)

    def test_decoder_gives_the_block_back_both_ways(self):
        r = vt.run("demo-qp-decoder", "ignored", "arguments")
        self.assertEqual(r.returncode, 0)
        first, _, end = encoded_texts(r.stdout)
        self.assertEqual(quopri.decodestring(first.encode("latin-1")), BLOCK)
        self.assertEqual(r.stdout[end:], "Decoded declen=128\n" + dump(BLOCK) + "Decoded2 declen=128\n" + dump(BLOCK))


def html_of(text):
    """Independent form of the encoded fragment: entities, tabs, a <br> per line."""
    out = []
    for line in text.split("\n") if not text.endswith("\n") else text[:-1].split("\n"):
        line = html.escape(line, quote=True).replace("&#x27;", "&#039;").replace(" ", "&nbsp;")
        out.append(line.replace("\t", "&nbsp;" * 4) + "<br>\n")
    return "".join(out) if text else ""


class HTMLFileEncoder(unittest.TestCase):
    def encode(self, content, out_name="page.html"):
        with vt.tempdir() as d:
            src = os.path.join(d, "in.txt")
            if content is not None:
                with open(src, "w", newline="") as f:
                    f.write(content)
            r = vt.run("demo-html-file-encoder", src, out_name, cwd=d)
            out_path = os.path.join(d, out_name)
            written = None
            if os.path.exists(out_path):
                with open(out_path, newline="") as f:
                    written = f.read()
            made = sorted(os.path.relpath(os.path.join(root, n), d)
                          for root, dirs, files in os.walk(d) for n in dirs + files)
            return r, written, made

    def test_encodes_text_files(self):
        long_line = "".join(chr(ord("a") + i % 26) for i in range(5000))
        cases = [
            ("tabs, the five specials, spaces", "a\tb\n<p class=\"x\">Tom & Jerry's</p>\n", ),
            ("a line longer than the read buffer", "start\n" + long_line + "\nend\n"),
            ("a line of exactly the buffer size less one", "x" * 4095 + "\ny\n"),
            ("a last line without a line feed", "first\nlast & least"),
            ("empty lines", "\n\n\tx\n"),
        ]
        for name, content in cases:
            with self.subTest(name):
                r, written, _ = self.encode(content)
                self.assertEqual((r.returncode, r.stdout), (0, "HTMLFileEncoder.OK\n"))
                self.assertEqual(written, html_of(content))

    def test_creates_the_missing_folders_of_the_output_path(self):
        r, written, made = self.encode("x\n", "out/sub/page.html")
        self.assertEqual(r.stdout, "out\nCreated a folder out\nout/sub\nCreated a folder out/sub\nHTMLFileEncoder.OK\n")
        self.assertEqual(written, "x<br>\n")
        self.assertEqual(made, ["in.txt", "out", "out/sub", "out/sub/page.html"])

    def test_reports_what_it_cannot_do(self):
        long_path = "/tmp/" + "p" * 4200
        with vt.tempdir() as d:
            cases = [
                # (input, output, stdout)
                (os.path.join(d, "missing.txt"), "out/page.html",
                 f"HTML File not found: {d}/missing.txt\n"),
                (long_path, "page.html", f"Exception: Invalid argument\nHTML File not found: {long_path}\n"),
            ]
            for src, dst, expected in cases:
                with self.subTest(src[:40]):
                    r = vt.run("demo-html-file-encoder", src, dst, cwd=d)
                    self.assertEqual((r.returncode, r.stdout), (0, expected))
                    self.assertEqual(os.listdir(d), [])

    def test_an_empty_input_gives_an_empty_page_and_no_ok(self):
        r, written, _ = self.encode("")
        self.assertEqual((r.returncode, r.stdout, written), (0, "", ""))

    def test_usage(self):
        for args in ([], ["one"], ["one", "two", "three"]):
            with self.subTest(args=args):
                r = vt.run("demo-html-file-encoder", *args)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, f"Usage:{vt.program('demo-html-file-encoder')} htmlFilePath encFilePath\n")


class RegularPattern(unittest.TestCase):
    def test_prints_the_three_sections(self):
        r = vt.run("demo-regular-pattern")
        self.assertEqual(r.returncode, 0)
        nomatch = vt.LOCATION.replace(r"\w+: ", "match: ") + 'Didn\'t match: "{}"'

        def fails(s):
            return ["Exception: " + nomatch.format(re.escape(s)), ""]

        def matched(s, rc):
            return [re.escape(f'String "{s}" matched rc={rc}')]

        expected = [re.escape('Pattern : ".*?(Adam|Eve|Eden|fruit).*?"')]
        for s, word in [("Adam was a vegetarian.", "Adam"), ("Was Eve also a vegetarian?", "Eve"),
                        ("Did they eat forbidden fruit in the garden of Eden?", "Eden")]:
            expected += matched(s, len(s)) + [re.escape(f'ShortestSubstring="{word}"')]
        expected += fails("The end of immortality.") + ["-{10}"]

        expected += [re.escape('Pattern : ".*(every tree|tree of the knowledge)"')]
        lines = r.stdout.split("\n")
        fragments = [m.group(1) for m in (re.match(r'String "(.*)" matched', l) for l in lines) if m][3:5]
        fragments += [m.group(1) for m in (re.match(r'Exception: .*Didn\'t match: "(.*)"$', l) for l in lines) if m][1:3]
        self.assertEqual(len(fragments), 4, r.stdout)
        for s, phrase in zip(fragments[:2], ["every tree", "tree of the knowledge"]):
            self.assertIn(phrase, s)
            expected += matched(s, s.index(phrase) + len(phrase)) + [re.escape(f'ShortestsSubstring="{phrase}"')]
        for s in fragments[2:]:
            self.assertNotIn("every tree", s)
            self.assertNotIn("tree of the knowledge", s)
            expected += fails(s)
        for s in fragments:
            self.assertTrue(38 <= len(s) <= 52, s)
        self.assertTrue(fragments[1].startswith(": "))
        expected += ["-{10}"]

        expected += [re.escape('Pattern : "2[^3]*1*6"')] + fails("23331") + fails("2316")
        for s in ["2016", "20000116"]:
            expected += matched(s, len(s)) + [re.escape(f'start=0,  end={len(s)}  substring="{s}"'), ""]
        vt.assert_lines_match(self, lines, expected + [""])


class WordExpression(unittest.TestCase):
    def test_expands_like_a_shell(self):
        with vt.tempdir() as headers, vt.tempdir() as empty:
            for name in ["b.h", "a.h", "c.cpp"]:
                open(os.path.join(headers, name), "w").close()
            cases = [
                ("$HOME", None, "/velk/home\n"),
                ("*.h", headers, "a.h\nb.h\n"),
                ("*.h", empty, "*.h\n"),
                ("~/x '$HOME'", None, "/velk/home/x\n$HOME\n"),
            ]
            for word, cwd, expected in cases:
                with self.subTest(word=word, cwd=cwd):
                    r = vt.run("demo-word-expression", word, cwd=cwd, env={"HOME": "/velk/home"})
                    self.assertEqual((r.returncode, r.stdout), (0, expected))

    def test_refuses_syntax_errors_and_command_substitution(self):
        with vt.tempdir() as d:
            marker = os.path.join(d, "ran")
            cases = [
                ('"unbalanced', "WRDE_SYNTAX"),
                (f"$(touch {marker})", "WRDE_CMDSUB"),
                (f"`touch {marker}`", "WRDE_CMDSUB"),
                (f"x$(touch {marker})y", "WRDE_CMDSUB"),
            ]
            for word, error in cases:
                with self.subTest(word=word):
                    r = vt.run("demo-word-expression", word, cwd=d)
                    self.assertEqual(r.returncode, 0)
                    vt.assert_lines_match(self, r.lines, [
                        "Exception: " + vt.LOCATION.replace(r"\w+: ", "WordExpression: ")
                        + re.escape(f"Failed to wordexp for {word}: error:{error}")])
            self.assertFalse(os.path.exists(marker), "a command substitution ran")

    def test_usage_has_no_line_feed(self):
        for args in ([], ["a", "b"]):
            with self.subTest(args=args):
                r = vt.run("demo-word-expression", *args)
                self.assertEqual((r.returncode, r.stdout),
                                 (0, f'Ex. {vt.program("demo-word-expression")} "[A-z]*.h"'))


if __name__ == "__main__":
    unittest.main()
