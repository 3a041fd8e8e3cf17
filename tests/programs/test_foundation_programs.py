# SPDX-License-Identifier: MIT
"""The string, value, array and tokenizer demos print exactly their fixed output."""

import unittest

import velktest as vt

# Python computes the expected numbers and texts on its own.
INT64_MAX = 2**63 - 1


def integer64_output():
    lines = []
    for i in range(10):
        value = INT64_MAX - i * 11101
        lines += [f"{value}", f"1 cs [{value}]", f"1 string [{value}]", f"array[{i:2d}] = [{value}]"]
    for j in range(10):
        value = INT64_MAX // 2 + j * 11101
        lines += [f"{value}", f"2 cs [{value}]", f"2 string [{value}]", f"uarray[{j:2d}] =[{value}]"]
    return "\n".join(lines) + "\n\n"


def smart_array_output():
    hello = [f"Hello world. こんちは世界 {i}" for i in range(100)]
    goodbye = [f"Goodbye world. さよなら世界 {j}" for j in range(200, 300)]
    return "\n".join(hello + goodbye) + "\n"


STRING_BUFFER_OUTPUT = (
    "これは実験的かつ初歩的な Linux向けクラスライブラリvelk++ Version: 2.102000です\n"
    "これは VELK StringBuffer クラス Version: 2です\n"
)

STR_DEF_OUTPUT = "buff=Hello world\nwbuff=こんにちは、世界のみなさん！\n"

TOKENIZER_OUTPUT = "".join(
    [f"Token=[{t}]\n" for t in "France USA UK Austria China Japan 03-1234-5678 Hello_World".split()]
    + [f"WToken=[{t}]\n" for t in ["This", "is", "your", "destiny."]]
)

CASES = [
    ("demo-string-buffer", STRING_BUFFER_OUTPUT),
    ("demo-str-def", STR_DEF_OUTPUT),
    ("demo-integer64", integer64_output()),
    ("demo-smart-array", smart_array_output()),
    ("demo-string-tokenizer", TOKENIZER_OUTPUT),
]


class FoundationPrograms(unittest.TestCase):
    def test_exact_output(self):
        for prog, expected in CASES:
            with self.subTest(prog=prog):
                result = vt.run(prog)
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(result.stderr, "")
                self.assertEqual(result.stdout, expected)

    def test_arguments_are_ignored(self):
        for prog, expected in CASES:
            with self.subTest(prog=prog):
                result = vt.run(prog, "extra", "--help")
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(result.stdout, expected)

    def test_output_to_a_file_is_the_same(self):
        # Not only a pipe: a regular file as standard output (fully buffered).
        for prog, expected in CASES:
            with self.subTest(prog=prog), vt.tempdir() as d:
                vt.sh(f"'{vt.program(prog)}' > '{d}/out' < /dev/null")
                with open(f"{d}/out", encoding="utf-8") as f:
                    self.assertEqual(f.read(), expected)


if __name__ == "__main__":
    unittest.main()
