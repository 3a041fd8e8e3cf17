// SPDX-License-Identifier: MIT
// Quoted-printable and HTML encoders, regular patterns with their
// registers, and shell word expansion.
#include "files_helpers.h"
#include "velk_gtest.h"

#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/HTMLEncoder.h>
#include <velk++/HTMLFileEncoder.h>
#include <velk++/QPDecoder.h>
#include <velk++/QPEncoder.h>
#include <velk++/Registers.h>
#include <velk++/RegularPattern.h>
#include <velk++/WordExpression.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <wordexp.h>

using namespace VELK;
using velkfiles::isLocated;
using velkfiles::messageOf;
using velkfiles::readFile;
using velkfiles::writeFile;
using velktest::CapturedStdout;
using velktest::TempDir;

namespace {

// Encodes through the char** overload, which hands back a new[] array that the caller frees. The
// std::string is built up to the first zero byte, so comparing its size with the returned count
// shows two things: the count leaves out the terminator, and no raw zero byte got into the encoded
// text.
std::string encodeQP(const std::string& bytes) {
    QPEncoder encoder;
    char* encoded = nullptr;
    int n =
        encoder.encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), &encoded);
    std::string text(encoded);
    delete[] encoded;
    EXPECT_EQ(static_cast<size_t>(n), text.size());
    return text;
}

// Decodes through the pointer overload and checks its contract on the way: the return value and
// len agree, and a buffer comes back even when nothing was decoded, as for "=". The result is
// built from pointer and length because decoded bytes may contain zeros. The caller owns the new[]
// array.
std::string decodeQP(const std::string& text, bool underscoreToSpace) {
    QPDecoder decoder(underscoreToSpace);
    unsigned char* decoded = nullptr;
    unsigned int len = 0;
    int n = decoder.decode(text.c_str(), &decoded, &len);
    EXPECT_EQ(static_cast<unsigned int>(n), len);
    EXPECT_NE(decoded, nullptr);
    std::string bytes(reinterpret_cast<char*>(decoded), len);
    EXPECT_EQ(decoded[len], 0); // the bytes are followed by a zero byte
    delete[] decoded;
    return bytes;
}

std::string repeat(const std::string& piece, int times) {
    std::string all;
    for (int i = 0; i < times; i++) {
        all += piece;
    }
    return all;
}

} // namespace

// ---- QPEncoder

TEST(QPEncoder, EscapesBreaksAndEndings) {
    // Each row pairs raw bytes with their exact encoding. Text that doesn't end in a line feed is
    // closed with a soft break, "=\n", so "a=b" becomes "a=3Db=\n". A full stop is escaped at the
    // start of an output line, which includes a line begun by a soft break: 73 letters and "."
    // give "=2E" on the second line. A carriage return is escaped, while a line feed stays
    // literal.
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {std::string("\0", 1), "=00=\n"},
        {"a=b", "a=3Db=\n"},
        {"\x7f\xff", "=7F=FF=\n"},
        {"\r\n", "=0D\n"},
        {".lead", "=2Elead=\n"},
        {"mid.dle", "mid.dle=\n"},
        {"one\n.two\n", "one\n=2Etwo\n"},
        {"tab\there\n", "tab\there\n"},
        {"_under_", "_under_=\n"},
        // white space before a line feed is protected by a soft break
        {"a \n", "a =\n\n"},
        {"a\t\n", "a\t=\n\n"},
        {"=\n", "=3D\n"},
        // a line breaks once it passes 72 characters
        {std::string(80, 'x'), std::string(73, 'x') + "=\n" + std::string(7, 'x') + "=\n"},
        {std::string(73, 'x'), std::string(73, 'x') + "=\n"},
        {std::string(72, 'x'), std::string(72, 'x') + "=\n"},
        {std::string(73, 'x') + ".", std::string(73, 'x') + "=\n=2E=\n"},
        {std::string(100, '\xff'), repeat(repeat("=FF", 25) + "=\n", 4)},
        // 24 escapes and a space pass 72; the space before the line feed still gets its soft break
        {std::string(24, '\x01') + " \n", repeat("=01", 24) + " =\n=\n\n"},
    };
    // The limit of 72 is tested after a character is written, so a line may overshoot it by one
    // escape. For 0xff bytes, 24 escapes make 72 characters and don't break, the 25th makes 75,
    // and the "=" brings the line to 76. 100 such bytes therefore give four full lines, with no
    // extra soft break after the last one.
    for (const Case& c : cases) {
        EXPECT_EQ(encodeQP(c.bytes), c.text) << c.bytes;
    }
}

// The fixed seed makes a failure repeatable. Lengths grow in steps of 7 from 0 to 595, so inputs
// end at many different places relative to the line limit, and the empty input is covered too.
TEST(QPEncoder, KeepsLinesShortAndRoundTripsAnyBytes) {
    std::mt19937 random(20261231);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> kind(0, 3);
    for (int length = 0; length < 600; length += 7) {
        std::string bytes;
        for (int i = 0; i < length; i++) {
            // Runs of escapes, of white space and of letters, with line feeds.
            switch (kind(random)) {
            case 0:
                // One kind of byte is chosen at each step: any value, white space or a line feed,
                // a byte from 0x80 to 0xff that has to be escaped, or a plain letter. Mixing them
                // puts escapes of three characters and single characters next to the line limit in
                // many combinations.
                bytes += static_cast<char>(byte(random));
                break;
            case 1:
                bytes += " \t\n"[byte(random) % 3];
                break;
            case 2:
                bytes += static_cast<char>(0x80 + byte(random) % 0x80);
                break;
            default:
                bytes += static_cast<char>('a' + byte(random) % 26);
                break;
            }
        }
        std::string text = encodeQP(bytes);
        // Walks the encoded text line by line, with start at the beginning of the current line.
        // The length end - start counts the "=" of a soft break but not the line feed. After the
        // last line feed start equals the text size, and for empty text it stays 0, which is what
        // the check after the loop relies on.
        size_t start = 0;
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            EXPECT_LE(end - start, 76u) << text.substr(start, end - start);
            start = end + 1;
        }
        EXPECT_EQ(start, text.size()); // the text ends with a line feed (or is empty)
        // No "_" in a round trip through the underscore rule.
        EXPECT_EQ(decodeQP(text, false), bytes);
    }
}

TEST(QPEncoder, EncodesBytesIntoACharString) {
    // The zero is a real third byte of the data, since sizeof counts it. The expected count of 9
    // is "a" (1), "=3D" (3), "=00" (3) and the closing "=\n" (2).
    unsigned char data[] = {'a', '=', 0};
    Bytes bytes(data, sizeof(data), ':');
    CharString text;
    QPEncoder encoder;
    EXPECT_EQ(encoder.encode(bytes, text), 9);
    EXPECT_STREQ(text.getContents(), "a=3D=00=\n");

    // An empty Bytes leaves the text as it was.
    bytes.clear();
    EXPECT_EQ(encoder.encode(bytes, text), 0);
    EXPECT_STREQ(text.getContents(), "a=3D=00=\n");
}

// ---- QPDecoder

TEST(QPDecoder, DecodesEscapesSoftBreaksAndBadInput) {
    // Bad digits don't stop the decoder. The expected bytes agree with OR-ing the -1 that
    // toInteger gives for a bad digit into the value: "=G1" keeps its low digit and gives 0xf1,
    // while "=1G" gives 0xff, where a sum would give 0x0f. An escape cut off by the end of the
    // text is dropped whole, so "abc=4" gives "abc".
    struct Case {
        std::string text;
        bool underscoreToSpace;
        std::string bytes;
    } cases[] = {
        {"=4a=4A", false, "JJ"},
        {"=3D=00x", false, std::string("=\0x", 3)},
        {"soft=\nbreak", false, "softbreak"},
        {"=G1", false, "\xf1"},
        {"=1G", false, "\xff"},
        {"=GG", false, "\xff"},
        {"abc=", false, "abc"},
        {"abc=4", false, "abc"},
        {"=", false, ""},
        {"x_y", true, "x y"},
        {"x_y", false, "x_y"},
        {"=5F", true, "_"},
        // "=\r" is not a soft break: it is an escape with two bad digits
        {"a=\r\nb", false,
         "a\xff"
         "b"},
        {"", false, ""},
    };
    // The underscore rule applies to a literal "_" in the text and not to an escaped one: with the
    // rule on, "x_y" gives "x y" but "=5F" still gives "_". That is how an encoder can keep a real
    // underscore apart from a space.
    for (const Case& c : cases) {
        EXPECT_EQ(decodeQP(c.text, c.underscoreToSpace), c.bytes) << c.text;
    }
}

TEST(QPDecoder, NullTextAndEmptyResults) {
    QPDecoder decoder(true);
    // Both outputs start with values the call has to overwrite, so a decoder that returned early
    // for a null text without setting them would be noticed. Here the pointer becomes null and
    // there is nothing to free.
    unsigned char* decoded = reinterpret_cast<unsigned char*>(1);
    unsigned int len = 7;
    EXPECT_EQ(decoder.decode(nullptr, &decoded, &len), 0);
    EXPECT_EQ(decoded, nullptr);
    EXPECT_EQ(len, 0u);

    // Bytes starts with two known values to show what a decode to nothing does to it: "=" yields 0
    // bytes and the old content stays. A decode that does yield bytes replaces the content instead
    // of appending, so "hi_=21" leaves exactly the four bytes "hi !".
    unsigned char seed[] = {9, 8};
    Bytes bytes(seed, sizeof(seed), ':');
    EXPECT_EQ(decoder.decode("=", bytes), 0);
    ASSERT_EQ(bytes.getSize(), 2u); // unchanged
    EXPECT_EQ(bytes.getArray()[0], 9);
    EXPECT_EQ(decoder.decode("hi_=21", bytes), 4);
    ASSERT_EQ(bytes.getSize(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.getArray()), 4), "hi !");
}

TEST(QPDecoder, ReadsHexadecimalDigitsOfEitherCase) {
    struct Case {
        char c;
        int value;
    } cases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'f', 15}, {'F', 15}, {'g', -1}, {'=', -1}, {'\n', -1}, {'\0', -1}};
    // Hexadecimal digits are accepted in both cases, and other characters give -1 instead of an
    // error. '=', the line feed and the zero byte are in the table because they can follow an "="
    // in malformed or truncated text.
    for (const Case& c : cases) {
        EXPECT_EQ(QPDecoder::toInteger(c.c), c.value) << c.c;
    }
}

// Python's quopri and binascii modules serve as an independent codec.
namespace {

const char* const qpPeer = R"PY(
import binascii, quopri, random, sys
mode, folder = sys.argv[1], sys.argv[2]
if mode == "encode":
    # Random bytes, with runs of white space before line feeds and long lines.
    r = random.Random(20261231)
    cases = []
    for i in range(60):
        pieces = []
        for _ in range(r.randrange(1, 40)):
            k = r.randrange(4)
            if k == 0:
                pieces.append(bytes(r.randrange(256) for _ in range(r.randrange(1, 40))))
            elif k == 1:
                pieces.append(b" \t"[r.randrange(2):][:1] * r.randrange(1, 5) + b"\n")
            elif k == 2:
                pieces.append(b"w" * r.randrange(60, 200))
            else:
                pieces.append(b"_ .=\n")
        data = b"".join(pieces)
        style = i % 4
        if style == 0:    # every byte may be anything: line feeds escaped too
            text = binascii.b2a_qp(data, istext=False)
        elif style == 1:  # literal line feeds (no carriage returns: they switch the line ends)
            data = data.replace(b"\r", b"")
            text = quopri.encodestring(data)
        elif style == 2:
            data = data.replace(b"\r", b"")
            text = quopri.encodestring(data, quotetabs=True)
        else:             # spaces as "_", for the underscore rule
            data = data.replace(b"\r", b"")
            text = quopri.encodestring(data, header=True)
        open(f"{folder}/{i}.bin", "wb").write(data)
        open(f"{folder}/{i}.qp", "wb").write(text)
else:
    bad = 0
    for i in range(int(mode)):
        text = open(f"{folder}/{i}.ours", "rb").read()
        data = open(f"{folder}/{i}.raw", "rb").read()
        if quopri.decodestring(text) != data:
            print("differs:", i)
            bad += 1
    sys.exit(1 if bad else 0)
)PY";

// Writes the script into the test's own folder and runs it there. The result is the raw status of
// system(), so 0 means that the shell ran, python3 was found and the script ended with success; a
// machine without python3 gives another value and fails the test.
int runPeer(const TempDir& dir, const std::string& mode) {
    writeFile(dir / "peer.py", qpPeer);
    std::string command = "python3 " + dir / "peer.py" + " " + mode + " " + dir.path();
    return system(command.c_str());
}

} // namespace

TEST(QPDecoder, DecodesPythonsEncodingOfRandomBytes) {
    TempDir dir;
    ASSERT_EQ(runPeer(dir, "encode"), 0);
    // The 60 and the i % 4 == 3 mirror the script: it makes 60 cases and encodes each fourth style
    // with header=True, which writes spaces as "_". Those cases need the underscore rule, and the
    // other styles must be decoded without it, or a literal "_" would turn into a space.
    for (int i = 0; i < 60; i++) {
        std::string text = readFile(dir / (std::to_string(i) + ".qp"));
        std::string data = readFile(dir / (std::to_string(i) + ".bin"));
        // Guards the comparison below from passing on two empty strings, for example if the script
        // had written nothing useful.
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(decodeQP(text, i % 4 == 3), data) << "case " << i << ":\n" << text.substr(0, 200);
    }
}

TEST(QPEncoder, PythonDecodesOurEncodingOfRandomBytes) {
    TempDir dir;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    const int count = 60;
    for (int i = 0; i < count; i++) {
        std::string data;
        // Lengths run from 1 to 2184 bytes in steps of 37, from a single short line up to many
        // soft breaks.
        int length = 1 + i * 37;
        for (int k = 0; k < length; k++) {
            // Values below 40, about one byte in six, are mapped evenly to line feed, space, tab
            // and full stop. Purely random bytes would seldom put white space before a line feed
            // or a full stop at the start of a line, which are the cases with rules of their own.
            int b = byte(random);
            // Plenty of line feeds, spaces and full stops between the random bytes.
            data += static_cast<char>(b < 40 ? "\n \t."[b % 4] : b);
        }
        writeFile(dir / (std::to_string(i) + ".raw"), data);
        writeFile(dir / (std::to_string(i) + ".ours"), encodeQP(data));
    }
    // Passing the count as the mode selects the script's comparing branch. Python's decoder is the
    // judge here, so an error made the same way in both QPEncoder and QPDecoder can't hide as it
    // could in a round trip.
    EXPECT_EQ(runPeer(dir, std::to_string(count)), 0);
}

// ---- HTMLEncoder, HTMLFileEncoder

TEST(HTMLEncoder, ReplacesSpecialCharactersAndSpaces) {
    // Spaces become "&nbsp;" singly and in runs, so six of them give six entities. Tabs and the
    // bytes of a UTF-8 character pass through unchanged; turning tabs into spaces is left to
    // HTMLFileEncoder.
    struct Case {
        std::string text;
        std::string html;
    } cases[] = {
        {"a<b & c'd", "a&lt;b&nbsp;&amp;&nbsp;c&#039;d"},
        {"\"q\">", "&quot;q&quot;&gt;"},
        {"tab\there \xc3\xa9", "tab\there&nbsp;\xc3\xa9"},
        {"      ", repeat("&nbsp;", 6)},
        {"", ""},
    };
    HTMLEncoder encoder;
    for (const Case& c : cases) {
        // encode returns a new[] array that belongs to the caller, so it has to be released with
        // delete[] once per call.
        char* html = encoder.encode(c.text.c_str());
        EXPECT_EQ(std::string(html), c.html) << c.text;
        delete[] html;
    }
}

TEST(HTMLFileEncoder, WriteExpandsTabs) {
    // A tab turns into four columns either way: as four "&nbsp;" when expandTab is set, and as
    // four plain spaces when it isn't. Empty data writes nothing and returns false.
    struct Case {
        bool expandTab;
        std::string data;
        std::string written;
        bool result;
    } cases[] = {
        {true, "a\tb", "a&nbsp;&nbsp;&nbsp;&nbsp;b", true},
        {false, "a\tb", "a    b", true},
        {true, "", "", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string path = dir / "out";
        FILE* fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        // The break tag option is on, yet no expected text contains "<br>": write puts out just
        // the data it is given, and the tags come from encode, which knows where lines end.
        HTMLFileEncoder encoder(true, c.expandTab);
        EXPECT_EQ(encoder.write(c.data.c_str(), static_cast<int>(c.data.size()), fp), c.result);
        // The stream has to be closed before the file is read back, because the written text may
        // still be in its buffer.
        fclose(fp);
        EXPECT_EQ(readFile(path), c.written);
    }
}

TEST(HTMLFileEncoder, EncodesLinesWithAndWithoutBreakTags) {
    TempDir dir;
    std::string line4095(4095, 'x');
    // The expandTab flag affects tabs alone: with both flags off, the space in "a b" is still
    // written as "&nbsp;" while the tab becomes plain spaces. A last line without a line feed gets
    // one in the output. The rows share one output path, so the empty input also shows that the
    // text of the row before it doesn't survive.
    struct Case {
        bool insertBreakTag;
        bool expandTab;
        std::string input;
        std::string output;
        bool result;
    } cases[] = {
        {true, true, "a b\n\tc\n", "a&nbsp;b<br>\n&nbsp;&nbsp;&nbsp;&nbsp;c<br>\n", true},
        {false, false, "a b\n\tc", "a&nbsp;b\n    c\n", true},
        {true, true, "\n", "<br>\n", true},
        {true, true, "", "", false},
        // a line that fills the read buffer exactly still ends once
        {true, true, line4095 + "\nz\n", line4095 + "<br>\nz<br>\n", true},
        {true, true, line4095 + line4095 + "y\n", line4095 + line4095 + "y<br>\n", true},
    };
    for (const Case& c : cases) {
        std::string in = dir / "in.txt";
        std::string out = dir / "out.html";
        writeFile(in, c.input);
        HTMLFileEncoder encoder(c.insertBreakTag, c.expandTab);
        // Standard output is captured because encode reports its problems there. Nothing may be
        // printed in these rows, not even for the empty input, where encode returns false without
        // a message.
        CapturedStdout quiet;
        EXPECT_EQ(encoder.encode(in.c_str(), out.c_str()), c.result) << c.input.substr(0, 20);
        EXPECT_EQ(quiet.text(), "");
        EXPECT_EQ(readFile(out), c.output) << c.input.substr(0, 20);
    }
}

TEST(HTMLFileEncoder, ReportsWhatItCannotDo) {
    TempDir dir;
    writeFile(dir / "in.txt", "x\n");
    writeFile(dir / "file", "");
    // Each row makes encode fail at another stage: finding the input, reading it as a text file,
    // or opening the output. The printed text is compared byte for byte, spelling included, so a
    // change to a message in the encoder has to be repeated here.
    struct Case {
        std::string input;
        std::string output;
        std::string printed;
    } cases[] = {
        {dir / "missing.txt", dir / "out.html", "HTML File not found: " + dir.path() + "/missing.txt\n"},
        {dir.path(), dir / "out.html", "HTML File not found: " + dir.path() + "\n"},
        {dir / "in.txt", dir.path(), "Faild to open an output file " + dir.path() + "\n"},
        // a folder under a file: stat fails with ENOTDIR, so nothing is made
        {dir / "in.txt", dir / "file/sub/page.html",
         "Faild to open an output file " + dir.path() + "/file/sub/page.html\n"},
    };
    // A folder exists, but is no text file to read.
    cases[1].printed = "Failed to open an HTML file " + dir.path() + ".\n";
    for (const Case& c : cases) {
        HTMLFileEncoder encoder(true, true);
        CapturedStdout out;
        EXPECT_FALSE(encoder.encode(c.input.c_str(), c.output.c_str())) << c.input;
        EXPECT_EQ(out.text(), c.printed) << c.input;
    }
    // A folder of the output path that cannot be made: the exception is shown.
    HTMLFileEncoder encoder(true, true);
    CapturedStdout out;
    // The kernel doesn't let a folder be made under /proc, so mkdir fails with ENOENT even for
    // root. Making the folders of the output path prints its progress, first for /proc, which
    // exists, and then for the folder that fails, before encode catches the exception and prints
    // it as well.
    EXPECT_FALSE(encoder.encode((dir / "in.txt").c_str(), "/proc/velk-nonexistent/sub/page.html"));
    std::string text = out.text();
    // A regular expression is used so that the source line number inside the message can vary; the
    // rest of the output is fixed text with its special characters escaped.
    EXPECT_TRUE(
        std::regex_match(text, std::regex("/proc\nDir\\(/proc\\) alredy exists\n"
                                          "/proc/velk-nonexistent\nfailed to mkdir /proc/velk-nonexistent\n"
                                          "Exception: include/velk\\+\\+/Folder\\.h \\([0-9]+\\) create: "
                                          "Failed to mkdir /proc/velk-nonexistent; No such file or directory\n")))
        << text;
}

TEST(HTMLFileEncoder, KeepsEveryByteOfEveryLine) {
    TempDir dir;
    std::string longLine(100000, 'y');
    // The strings are built with explicit lengths because they contain zero bytes, at which a
    // plain literal would end. In the first row 18 input bytes become 26: two line feeds each gain
    // the four characters of "<br>". A change to one of these literals needs its length counted
    // again.
    struct Case {
        std::string input;
        std::string output;
    } cases[] = {
        {std::string("before\0after\nnext\n", 18), std::string("before\0after<br>\nnext<br>\n", 26)},
        {std::string("\0\0", 2), std::string("\0\0<br>\n", 7)},
        // one tag per input line, however long
        {longLine + "\n" + longLine, longLine + "<br>\n" + longLine + "<br>\n"},
    };
    for (const Case& c : cases) {
        writeFile(dir / "in.txt", c.input);
        HTMLFileEncoder encoder(true, true);
        CapturedStdout quiet;
        // This goes through the std::string_view overload. The temporary strings made by dir /
        // "..." live until the end of the full expression, so the views stay valid for the whole
        // call but could not be kept beyond it.
        EXPECT_TRUE(encoder.encode(std::string_view(dir / "in.txt"), std::string_view(dir / "out.html")));
        EXPECT_EQ(quiet.text(), "");
        EXPECT_EQ(readFile(dir / "out.html"), c.output);
    }
}

TEST(HTMLFileEncoder, RefusesTheInputAsOutput) {
    TempDir dir;
    const std::string in = dir / "in.txt";
    writeFile(in, "keep me\n");
    ASSERT_EQ(link(in.c_str(), (dir / "hard").c_str()), 0);
    ASSERT_EQ(symlink(in.c_str(), (dir / "soft").c_str()), 0);
    // The four outputs name the input directly, through a hard link, through a symbolic link and
    // by a path spelled differently. Comparing path strings would catch just the first, so the
    // encoder has to compare the files themselves, and do so before opening the output, since
    // opening for writing would empty the input.
    for (const std::string& out : std::vector<std::string>{in, dir / "hard", dir / "soft", dir.path() + "/./in.txt"}) {
        HTMLFileEncoder encoder(true, true);
        CapturedStdout captured;
        EXPECT_FALSE(encoder.encode(in.c_str(), out.c_str())) << out;
        EXPECT_EQ(captured.text(), "Input and output are the same file " + out + "\n");
        EXPECT_EQ(readFile(in), "keep me\n") << out;
    }
}

TEST(HTMLFileEncoder, AnInputThatIsNoTextFileLeavesTheOutputAlone) {
    TempDir dir;
    writeFile(dir / "out.html", "old\n");
    // A character device, a link to a folder, and a device that never reaches an end of file;
    // reading the last one to its end would not finish. The input has to be rejected before the
    // output is opened, or the old text in out.html would already be lost.
    for (const char* input : {"/dev/null", "/proc/self", "/dev/zero"}) {
        HTMLFileEncoder encoder(true, true);
        CapturedStdout captured;
        EXPECT_FALSE(encoder.encode(input, (dir / "out.html").c_str())) << input;
        EXPECT_EQ(captured.text(), "Failed to open an HTML file " + std::string(input) + ".\n");
        EXPECT_EQ(readFile(dir / "out.html"), "old\n");
    }
}

TEST(HTMLFileEncoder, AFullDeviceIsAFailure) {
    TempDir dir;
    // Little enough to stay in the stream's buffer until the close, and
    // enough to fail at the first write.
    for (size_t size : {size_t{10}, size_t{500000}}) {
        writeFile(dir / "in.txt", std::string(size, 'a') + "\n");
        HTMLFileEncoder encoder(true, true);
        CapturedStdout captured;
        // /dev/full can be opened like a normal file, but writes to it fail with ENOSPC. The small
        // size therefore shows its error when the buffer is flushed and the large one in the
        // middle of writing, and both must lead to the same single message and a false result.
        EXPECT_FALSE(encoder.encode((dir / "in.txt").c_str(), "/dev/full")) << size;
        EXPECT_EQ(captured.text(), "Failed to write an output file /dev/full: No space left on device\n") << size;
    }
}

TEST(HTMLFileEncoder, PathsArePrintedEscaped) {
    HTMLFileEncoder encoder(true, true);
    CapturedStdout captured;
    // The path holds a real line feed, which the message has to show as a backslash and an "n".
    // Printed raw, the rest of the path would look like a separate line of output.
    EXPECT_FALSE(encoder.encode("/nonexistent\nHTMLFileEncoder.OK", "x.html"));
    EXPECT_EQ(captured.text(), "HTML File not found: /nonexistent\\nHTMLFileEncoder.OK\n");
}

// ---- RegularPattern, Registers

class RegularPatternTest : public ::testing::Test {
protected:
    // re_syntax_options is a global of the GNU regex library that is read when a pattern is
    // compiled. It is set here for each test of the fixture and put back in TearDown, so that
    // tests outside the fixture keep the syntax they had.
    void SetUp() override {
        saved = re_syntax_options;
        // POSIX egrep syntax as the pattern demo spells it out
        re_syntax_options = RE_CHAR_CLASSES | RE_CONTEXT_INDEP_ANCHORS | RE_CONTEXT_INDEP_OPS |
                            RE_HAT_LISTS_NOT_NEWLINE | RE_INTERVALS | RE_NEWLINE_ALT | RE_NO_BK_BRACES |
                            RE_NO_BK_PARENS | RE_NO_BK_VBAR | RE_INVALID_INTERVAL_ORD;
    }
    void TearDown() override { re_syntax_options = saved; }
    reg_syntax_t saved = 0;
};

TEST_F(RegularPatternTest, MatchesFromTheFirstCharacterOnly) {
    struct Case {
        const char* pattern;
        const char* string;
        int length; // -1: no match
    } cases[] = {
        {"2[^3]*1*6", "2016", 4},
        {"2[^3]*1*6", "20000116", 8},
        {"2[^3]*1*6", "23331", -1},
        {"2[^3]*1*6", "2316", -1},
        {"2[^3]*1*6", "x2016", -1},
        {"2[^3]*1*6", "2016 and more", 4},
        {"(ab)+", "ababx", 4},
        {"x*", "abc", 0}, // an empty match is a match
        {"a{2}", "aaa", 2},
        {"2[^3]*6", "2\n6", -1}, // a negated list never takes a line feed
        {"a|b", "b", 1},
    };
    // A match has to begin at the first character but may end before the last: "x2016" fails,
    // while "2016 and more" gives 4. The result is the length matched, so 0 is a success, and a
    // failed match is reported by an exception and not by a return value.
    for (const Case& c : cases) {
        RegularPattern pattern(c.pattern);
        Registers registers;
        if (c.length >= 0) {
            EXPECT_EQ(pattern.match(c.string, static_cast<int>(strlen(c.string)), registers), c.length)
                << c.pattern << " " << c.string;
        } else {
            std::string message =
                messageOf([&] { pattern.match(c.string, static_cast<int>(strlen(c.string)), registers); });
            // the text is shown escaped: a line feed cannot break the message
            EXPECT_TRUE(isLocated(message, "match", "Didn't match: \"" + VELK::tool::escapeText(c.string) + "\""))
                << message;
            // After a failed match the registers are empty, so positions can't be read from them
            // by mistake.
            EXPECT_EQ(registers.getCount(), 0u);
        }
    }
}

TEST_F(RegularPatternTest, MatchesOnlyTheGivenLength) {
    RegularPattern pattern("2[^3]*1*6");
    // The pattern would take all 8 characters of "20162016" if it could see them, because [^3]* is
    // greedy; the length of 4 stops it after the first "2016". In the next check a length of 7
    // cuts off the final "6" that the pattern needs, so the match must throw. The registers may be
    // null when the caller wants just the length.
    EXPECT_EQ(pattern.match("20162016", 4, nullptr), 4);
    EXPECT_NE(messageOf([&] { pattern.match("20000116", 7, nullptr); }), "(nothing thrown)");
}

TEST_F(RegularPatternTest, ReportsBadArguments) {
    std::string noPattern = messageOf([] { RegularPattern pattern(nullptr); });
    EXPECT_TRUE(isLocated(noPattern, "RegularPattern", "Invalid argument. pattern is NULL")) << noPattern;
    std::string bad = messageOf([] { RegularPattern pattern("(unclosed"); });
    EXPECT_TRUE(isLocated(bad, "RegularPattern", "Failed to re_compile_pattern for pattern:\"(unclosed\"")) << bad;
    RegularPattern pattern("a");
    std::string noString = messageOf([&] { pattern.match(nullptr, 0, nullptr); });
    EXPECT_TRUE(isLocated(noString, "match", "Invalid argument: string1 is NULL")) << noString;
}

TEST_F(RegularPatternTest, RepetitionsThatWouldBlowUpTheCompilerAreRefused) {
    // The compiler expands repetitions by copying, so a short pattern can need a huge amount of
    // memory. The constructor refuses such patterns before compiling them, and this table pins
    // each limit from both sides.
    const std::string stacked = "KR" + std::string(22, '+'); // took the compiler 3 GB
    struct Case {
        std::string pattern;
        const char* why; // nullptr: compiles
    } cases[] = {
        {stacked, "repetitions nested 22 deep (at most 8)"},
        {"KR++++++++", nullptr},
        {"KR+++++++++", "repetitions nested 9 deep (at most 8)"},
        {"((((((((a*)*)*)*)*)*)*)*)", nullptr},
        {"x{1,}{1,}{1,}{1,}{1,}{1,}{1,}{1,}{1,}", "repetitions nested 9 deep (at most 8)"},
        {"a{32767}", nullptr},
        {"(a{100}){100}", nullptr},
        {"(a{1000}){100}", "repetitions copy it to 100100 parts (at most 32768 more than its length)"},
        {"a{255}{255}", "repetitions copy it to 65025 parts (at most 32768 more than its length)"},
        {std::string(40000, 'a'), nullptr}, // long, but nothing copied
        {"a{0,255}", nullptr},
        {"a{0,512}", nullptr},
        {"a{0,513}", "runs of parts that may match nothing weigh 263169 (at most 262144)"},
        {"a{0,32767}", "runs of parts that may match nothing weigh 1073676289 (at most 262144)"},
        {"a*{32767}", "runs of parts that may match nothing weigh 1073676289 (at most 262144)"},
        {"(a{0,255}){128}", "runs of parts that may match nothing weigh 1073741824 (at most 262144)"},
        {"a{0,255}" + std::string(1000, 'b'), nullptr},
        {"(.{0,5})?{11,}", nullptr},
        {"(.{0,5})?{30,}", "repetitions copy a part that may match nothing in more than one way 31 times (at most 12)"},
        {"(a*)+{1,100}", "repetitions copy a part that may match nothing in more than one way 200 times (at most 12)"},
        {".*?(Adam|Eve|Eden|fruit).*?", nullptr},
        {"[]+*]+{3}[[:alpha:]{}]*", nullptr},
    };
    // The numbers in the messages can be worked out. In "(a{1000}){100}" the group holds 1000
    // copies plus 1 for itself, times 100, which is 100100. The weight of optional runs is a
    // square: "a{0,512}" gives 262144, just allowed, and "a{0,513}" gives 263169. An open interval
    // counts one copy more than its minimum, so "{11,}" makes 12 and "{30,}" makes 31.
    for (const Case& c : cases) {
        // repetitionExcess returns an empty string for an acceptable pattern and otherwise the
        // reason, which the constructor appends to its own message. Checking both keeps the two
        // from drifting apart. In the last row the repetition signs inside brackets are plain
        // characters and must not be counted.
        const std::string why = RegularPattern::repetitionExcess(c.pattern);
        std::string message = messageOf([&] { RegularPattern pattern(c.pattern.c_str()); });
        if (c.why == nullptr) {
            EXPECT_EQ(why, "") << c.pattern;
            EXPECT_EQ(message, "(nothing thrown)") << c.pattern;
        } else {
            EXPECT_EQ(why, c.why) << c.pattern;
            EXPECT_TRUE(isLocated(message, "RegularPattern",
                                  "Failed to re_compile_pattern for pattern:\"" + c.pattern + "\": " + c.why))
                << message;
        }
    }
    // Read under the syntax in force: in the default one "\\{" opens an
    // interval only where intervals are on, "\\+" is a plain character
    // where '+' repeats.
    EXPECT_EQ(RegularPattern::repetitionExcess("a{0,32767}", RE_SYNTAX_EMACS), "");
    EXPECT_EQ(RegularPattern::repetitionExcess("KR" + std::string(22, '+'), RE_SYNTAX_POSIX_BASIC), "");
    EXPECT_EQ(RegularPattern::repetitionExcess("KR\\+\\+\\+\\+\\+\\+\\+\\+\\+", RE_SYNTAX_POSIX_BASIC),
              "repetitions nested 9 deep (at most 8)");
    EXPECT_EQ(RegularPattern::repetitionExcess("a\\{0,32767\\}", RE_SYNTAX_POSIX_BASIC),
              "runs of parts that may match nothing weigh 1073676289 (at most 262144)");
}

TEST_F(RegularPatternTest, TheShortestRegisterGivesTheSubstring) {
    // Register 0 is the whole match and takes part in the choice, so a pattern without groups
    // gives the whole matched text. In this syntax ".*?" is an optional greedy repetition, not a
    // lazy one: the leading part runs as far as it can, and the second string yields "Eden" from
    // its end instead of the earlier "fruit".
    struct Case {
        const char* pattern;
        const char* string;
        const char* shortest;
    } cases[] = {
        {".*?(Adam|Eve|Eden|fruit).*?", "Was Eve also a vegetarian?", "Eve"},
        {".*?(Adam|Eve|Eden|fruit).*?", "Did they eat forbidden fruit in the garden of Eden?", "Eden"},
        {".*(every tree|tree of the knowledge)", "I saw every tree there", "every tree"},
        {"2[^3]*1*6", "2016", "2016"},
        // of two registers of one length the later one wins
        {"(a)(b)", "ab", "b"},
        // an empty register gives an empty substring
        {"x*", "abc", ""},
        {"(x*)abc", "abc", ""},
    };
    for (const Case& c : cases) {
        RegularPattern pattern(c.pattern);
        Registers registers;
        pattern.match(c.string, static_cast<int>(strlen(c.string)), registers);
        EXPECT_EQ(std::string(registers.shortestSubstring(c.string).getContents()), c.shortest)
            << c.pattern << " " << c.string;
    }
}

TEST_F(RegularPatternTest, RegistersDisplayAndClear) {
    RegularPattern pattern("(a+)(x)?(b)");
    Registers registers;
    EXPECT_EQ(pattern.match("aab", 3, registers), 3);
    // The pattern needs four registers, one for the whole match and three for its groups. The
    // check is for at least four because the regex library may allocate more than that.
    ASSERT_GE(registers.getCount(), 4u);
    EXPECT_EQ(registers.getStart(2), -1); // the group that took no part
    CapturedStdout out;
    registers.display();
    // Register 2 belongs to "(x)?", which matched nothing and has start -1. display leaves it out,
    // so three lines are printed for registers 0, 1 and 3. shortestSubstring has to skip such a
    // register as well, or it would count as an empty result.
    EXPECT_EQ(out.text(), "start=0,  end=3\nstart=0,  end=2\nstart=2,  end=3\n");
    registers.clear();
    EXPECT_EQ(registers.getCount(), 0u);
    // A cleared Registers looks the same as one whose match failed, so asking it for a substring
    // throws instead of returning an empty text. That keeps "no match" apart from an empty match.
    std::string message = messageOf([&] { registers.shortestSubstring("aab"); });
    EXPECT_TRUE(isLocated(message, "shortestSubstring", "Didn't match: \"aab\"")) << message;
}

TEST(Registers, SubstringStaysInsideTheString) {
    struct Case {
        regoff_t start;
        regoff_t end;
        const char* text;
    } cases[] = {{0, 3, "abc"}, {1, 2, "b"}, {1, 99, "bc"}, {3, 3, ""}, {5, 9, ""}, {2, 1, ""}, {-1, -1, ""}};
    // The offsets are fitted to the string instead of being trusted: an end of 99 is cut to the
    // length, so (1, 99) gives "bc". A start past the end, an end before the start and the -1 of
    // an unused group all give an empty text.
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(Registers::substring("abc", c.start, c.end).getContents()), c.text)
            << c.start << "," << c.end;
    }
}

TEST_F(RegularPatternTest, ReadsOnlyTheBytesGiven) {
    // Exactly sized heap buffers without a NUL: reading one byte further is
    // an overflow under AddressSanitizer.
    const std::string text = "23331\nfake";
    std::unique_ptr<char[]> bytes(new char[text.size()]);
    memcpy(bytes.get(), text.data(), text.size());
    RegularPattern pattern(std::string_view("2[^3]*1*6"));
    Registers registers;
    // The message has to quote the text by its length, not up to a terminator, because the buffer
    // has none. The line feed inside it appears escaped.
    std::string message = messageOf([&] { pattern.match(bytes.get(), static_cast<int>(text.size()), registers); });
    EXPECT_TRUE(isLocated(message, "match", "Didn't match: \"23331\\nfake\"")) << message;
    EXPECT_TRUE(isLocated(messageOf([&] { pattern.match(bytes.get(), -1, registers); }), "match",
                          "Invalid argument: length -1"));

    // The same rule holds for the calls that read from the string after a match: each one takes
    // the length with the pointer, or a string_view. substring cuts the end of 99 back to the 4
    // bytes given and returns "016".
    std::unique_ptr<char[]> number(new char[4]);
    memcpy(number.get(), "2016", 4);
    Registers found;
    EXPECT_EQ(pattern.match(std::string_view(number.get(), 4), found), 4);
    EXPECT_EQ(std::string(found.shortestSubstring(number.get(), 4).getContents()), "2016");
    EXPECT_EQ(std::string(Registers::substring(number.get(), 4, 1, 99).getContents()), "016");
    EXPECT_EQ(found.shortestSubstring(std::string_view(number.get(), 4)), "2016");
    Registers none;
    // Nothing was ever matched into these registers, so the call throws. Its message quotes "201",
    // the 3 bytes it was allowed to read, although the buffer holds 4.
    std::string empty = messageOf([&] { none.shortestSubstring(number.get(), 3); });
    EXPECT_TRUE(isLocated(empty, "shortestSubstring", "Didn't match: \"201\"")) << empty;
}

TEST_F(RegularPatternTest, MatchesLongerThanOneMebibyte) {
    // The text is 3145728 letters and a final "b", so the full match is one longer than size. The
    // result must come back complete, neither cut off nor refused for its length.
    const size_t size = 3u << 20;
    std::string text(size, 'a');
    text += "b";
    RegularPattern whole("a*b");
    Registers registers;
    ASSERT_EQ(whole.match(text, registers), static_cast<int>(size + 1));
    EXPECT_EQ(registers.shortestSubstring(text), text);
    // The group is shorter than the whole match, both over the old bound.
    RegularPattern groups("a(a*)b");
    Registers more;
    // The first "a" and the "b" lie outside the group, so the group covers size - 1 letters
    // against size + 1 for the whole match. That makes the group the shortest register.
    ASSERT_EQ(groups.match(text, more), static_cast<int>(size + 1));
    EXPECT_EQ(more.shortestSubstring(text), std::string(size - 1, 'a'));
}

// ---- WordExpression

TEST(WordExpression, NamesItsErrors) {
    // The names are those of the constants in wordexp.h. A value that is not an error, or not a
    // known one, gives an empty string and not a null pointer, so the result can be put into a
    // message without a check.
    struct Case {
        int error;
        const char* name;
    } cases[] = {{WRDE_BADCHAR, "WRDE_BADCHAR"},
                 {WRDE_BADVAL, "WRDE_BADVAL"},
                 {WRDE_CMDSUB, "WRDE_CMDSUB"},
                 {WRDE_NOSPACE, "WRDE_NOSPACE"},
                 {WRDE_SYNTAX, "WRDE_SYNTAX"},
                 {0, ""},
                 {99, ""}};
    for (const Case& c : cases) {
        EXPECT_STREQ(WordExpression::getError(c.error), c.name) << c.error;
    }
}

TEST(WordExpression, ExpandsLikeAShell) {
    TempDir dir;
    // The files are created out of order so that the first row also shows that matching names come
    // back sorted.
    writeFile(dir / "b.h", "");
    writeFile(dir / "a.h", "");
    writeFile(dir / "c.cpp", "");
    // The value is needed by the rows on quoting. Double quotes let the variable expand and keep
    // "value two" as one word, while single quotes leave the "$" as it is. It is unset at the end
    // so that later tests don't see it.
    setenv("VELK_WORD", "value", 1);
    struct Case {
        std::string word;
        std::vector<std::string> words;
    } cases[] = {
        {dir.path() + "/*.h", {dir / "a.h", dir / "b.h"}},
        {dir.path() + "/*.txt", {dir.path() + "/*.txt"}}, // no match: the word itself
        {"$VELK_WORD", {"value"}},
        {"\"$VELK_WORD two\" three", {"value two", "three"}},
        {"'$VELK_WORD'", {"$VELK_WORD"}},
        {"~root", {"/root"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        WordExpression expression(c.word.c_str(), WRDE_NOCMD);
        std::vector<std::string> words(expression.getWords(), expression.getWords() + expression.getCount());
        EXPECT_EQ(words, c.words) << c.word;
    }
    unsetenv("VELK_WORD");
}

TEST(WordExpression, RefusesWhatItMustNotExpand) {
    TempDir dir;
    // The commands in the first two rows would create this file. Checking afterwards that it
    // doesn't exist shows that they were refused before they ran and not just reported as errors.
    std::string marker = dir / "ran";
    struct Case {
        std::string word;
        int flags;
        const char* error;
    } cases[] = {
        {"$(touch " + marker + ")", WRDE_NOCMD, "WRDE_CMDSUB"},
        {"`touch " + marker + "`", WRDE_NOCMD, "WRDE_CMDSUB"},
        {"\"unbalanced", WRDE_NOCMD, "WRDE_SYNTAX"},
        {"a|b", WRDE_NOCMD, "WRDE_BADCHAR"},
        {"$VELK_SURELY_UNSET", WRDE_NOCMD | WRDE_UNDEF, "WRDE_BADVAL"},
    };
    for (const Case& c : cases) {
        std::string message = messageOf([&] { WordExpression expression(c.word.c_str(), c.flags); });
        EXPECT_TRUE(isLocated(message, "WordExpression", "Failed to wordexp for " + c.word + ": error:" + c.error))
            << message;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::string none = messageOf([] { WordExpression expression(nullptr, 0); });
    EXPECT_TRUE(isLocated(none, "WordExpression", "Invalid argument. word is NULL.")) << none;
}

TEST(WordExpression, RefusesTheErrorFormsBeforeExpanding) {
    // These crash inside this C library's wordexp, or print on standard
    // error and expand to nothing; all of them must be refused whole.
    unsetenv("VELK_UNSET");
    const char* refused[] = {
        "${VELK_UNSET?}",
        "${VELK_UNSET:?}",
        "${VELK_UNSET?msg}",
        "${VELK_UNSET:?msg}",
        "\"${VELK_UNSET?}\"",
        "${HOME:?}",
        "${x:-${VELK_UNSET?}}",
        "${x:-'${VELK_UNSET?}'}",
        "${x:-\"${y?}\"}",
        "${#VELK_UNSET?}",
        "a${VELK_UNSET:?${y}}",
        "'a'${y?}",
        "${x-}'${y?}'",
        "\"'${y?}'\"",
        "${_?}",
    };
    // hasErrorExpansion looks at the text alone and not at the environment, so "${HOME:?}" is
    // refused even where HOME is set. Nested forms count too, and so do single quotes inside
    // double quotes, where they are ordinary characters and the expansion would still take place.
    for (const char* word : refused) {
        EXPECT_TRUE(WordExpression::hasErrorExpansion(word)) << word;
        std::string message = messageOf([&] { WordExpression expression(word, WRDE_NOCMD); });
        EXPECT_TRUE(
            isLocated(message, "WordExpression", "Failed to wordexp for " + std::string(word) + ": error:WRDE_SYNTAX"))
            << message;
    }
    // Quoted or escaped, or another operator: wordexp handles them.
    struct Case {
        const char* word;
        const char* first;
    } kept[] = {
        {"'${x?}'", "${x?}"},
        {"\"\\${x?}\"", "${x?}"},
        {"${VELK_UNSET-a}?", "a?"},
        {"\"${VELK_UNSET:-b}?\"", "b?"},
    };
    for (const Case& c : kept) {
        EXPECT_FALSE(WordExpression::hasErrorExpansion(c.word)) << c.word;
        WordExpression expression(std::string_view(c.word), WRDE_NOCMD);
        ASSERT_EQ(expression.getCount(), 1u) << c.word;
        EXPECT_EQ(expression.getWord(0), c.first);
        // Asking for a word past the end gives an empty text, so a caller may ask for an index
        // without comparing it with getCount first.
        EXPECT_EQ(expression.getWord(1), "");
    }
}

TEST(WordExpression, TheCallersFlagsAreUsed) {
    // Without WRDE_NOCMD a command substitution runs.
    WordExpression expression("$(echo from-a-shell)", 0);
    ASSERT_EQ(expression.getCount(), 1u);
    // Command substitution drops the line feed that echo adds, so the word is the bare text.
    EXPECT_STREQ(expression.getWords()[0], "from-a-shell");
}

// ---- WordExpression in its own process

class WordExpressionChild : public ::testing::Test {
protected:
    // Planned faults are global, so they are cleared even when a test stops early at a failed
    // assertion; otherwise they would hit the system calls of the next test.
    void TearDown() override { VELK::sys::Faults::clear(); }

    // No child of the expansion is left behind, reaped or not.
    static void expectNoChildLeft() {
        errno = 0;
        // With -1 and WNOHANG, waitpid returns 0 if a child is still running and a process number
        // if one was left unreaped. The result -1 with ECHILD means that the process has no
        // children at all, so this check works as long as a test starts no other process that it
        // leaves unwaited.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
};

TEST_F(WordExpressionChild, AnAssignmentStaysInTheChild) {
    unsetenv("VELK_ASSIGNED");
    // The second word sees the value set by the first because both are expanded by one wordexp
    // call in the same child. The child's environment is a copy, so the assignment ends with it
    // and getenv in this process still finds nothing.
    WordExpression expression("${VELK_ASSIGNED=set} ${VELK_ASSIGNED}", WRDE_NOCMD);
    std::vector<std::string> words(expression.getWords(), expression.getWords() + expression.getCount());
    EXPECT_EQ(words, (std::vector<std::string>{"set", "set"}));
    // The array ends with a null pointer after the last word, as argv does, so it can be handed to
    // functions that expect such a list.
    EXPECT_EQ(expression.getWords()[expression.getCount()], nullptr);
    EXPECT_EQ(getenv("VELK_ASSIGNED"), nullptr);
    expectNoChildLeft();
}

TEST_F(WordExpressionChild, AChildKilledBySignalIsReported) {
    if (access("/bin/sh", X_OK) != 0) {
        GTEST_SKIP() << "no /bin/sh to run the command that kills the expanding process";
    }
    // The command's parent is the process that runs wordexp; the caller has
    // a handler of its own, which the child must not keep.
    struct sigaction handler = {};
    struct sigaction old = {};
    // The handler does nothing, so a child that kept it across the fork would survive the signal,
    // and the expansion would seem to succeed. The child has to go back to the default action for
    // the signal to end it.
    handler.sa_handler = [](int) {};
    sigaction(SIGUSR1, &handler, &old);
    const std::string word = "$(kill -USR1 $PPID)";
    // The flags are 0 because the test needs the command to run; with WRDE_NOCMD it would be
    // refused before a signal could be sent.
    std::string message = messageOf([&] { WordExpression expression(word.c_str(), 0); });
    // The previous action is put back before the checks, so it is restored whatever they find.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(isLocated(message, "WordExpression",
                          "Failed to wordexp for " + word + ": the expanding process was killed by signal " +
                              std::to_string(SIGUSR1) + " (SIGUSR1)"))
        << message;
    expectNoChildLeft();
}

TEST_F(WordExpressionChild, FailuresOnEitherSideAreReported) {
    using VELK::sys::Call;
    using VELK::sys::Faults;
    // Each row plans its faults through a lambda without captures, which converts to a plain
    // function pointer. The plan is made before the expansion forks, so the child starts with a
    // copy of it and a fault on write can take effect there. An empty text marks a row whose
    // expansion must succeed in spite of the faults.
    struct Case {
        const char* name;
        void (*plan)();
        const char* text; // "" for an expansion that succeeds
        int error;
    } cases[] = {
        {"pipe2", [] { Faults::inject(Call::pipe2, EMFILE); }, "Failed to pipe2: Too many open files", EMFILE},
        {"fork", [] { Faults::inject(Call::fork, EAGAIN); }, "Failed to fork: Resource temporarily unavailable",
         EAGAIN},
        {"read", [] { Faults::inject(Call::read, EIO); }, "Failed to read the words of $VELK_PAIR: Input/output error",
         EIO},
        // The child's write fails: it ends without a whole answer.
        {"child write", [] { Faults::inject(Call::write, EIO); },
         "Failed to wordexp for $VELK_PAIR: the expanding process gave a malformed answer", 0},
        // Interrupted and partial transfers on both sides change nothing.
        {"EINTR",
         [] {
             Faults::inject(Call::read, EINTR, 2);
             Faults::inject(Call::waitpid, EINTR, 2);
             Faults::inject(Call::write, EINTR, 2);
         },
         "", 0},
        {"short",
         [] {
             Faults::shorten(Call::read, 3, 100);
             Faults::shorten(Call::write, 1, 100);
         },
         "", 0},
    };
    // The value has a space and is used without quotes, so it splits into two words. That gives
    // the answer from the child more than one word to carry through the interrupted and shortened
    // transfers.
    setenv("VELK_PAIR", "one two", 1);
    for (const Case& c : cases) {
        c.plan();
        int error = -1;
        std::string message = messageOf([&] {
            try {
                WordExpression expression("$VELK_PAIR", WRDE_NOCMD);
                std::vector<std::string> words(expression.getWords(), expression.getWords() + expression.getCount());
                EXPECT_EQ(words, (std::vector<std::string>{"one", "two"})) << c.name;
            } catch (VELK::Exception& e) {
                // The error number is taken here and the exception is passed on, because messageOf
                // hands back just the text. A failed call in the parent carries its errno. When
                // the child's write fails, the parent sees a malformed answer but no failed call
                // of its own, so the number is 0.
                error = e.getErrno();
                throw;
            }
        });
        // Clears what the row didn't use up before its results are checked, so that a leftover
        // fault can't reach the next row.
        VELK::sys::Faults::clear();
        if (*c.text == '\0') {
            EXPECT_EQ(message, "(nothing thrown)") << c.name;
        } else {
            EXPECT_TRUE(isLocated(message, "WordExpression", c.text)) << c.name << ": " << message;
            EXPECT_EQ(error, c.error) << c.name;
        }
        // Checked after each row, since an early exit on an error path is where a child could be
        // left running or unreaped.
        expectNoChildLeft();
    }
    unsetenv("VELK_PAIR");
}

TEST_F(WordExpressionChild, AnAnswerPastItsBoundIsRefused) {
    // The value alone is as long as the whole answer may be, so with anything the child adds to
    // mark the word, the answer passes the bound. It has no spaces, so it stays one word. The
    // parent must stop with an error instead of returning a shortened word, and must still collect
    // the child.
    setenv("VELK_LARGE", std::string(WordExpression::MAX_ANSWER, 'x').c_str(), 1);
    std::string message = messageOf([] { WordExpression expression("$VELK_LARGE", WRDE_NOCMD); });
    unsetenv("VELK_LARGE");
    EXPECT_TRUE(isLocated(message, "WordExpression",
                          "Failed to wordexp for $VELK_LARGE: the answer is longer than " +
                              std::to_string(WordExpression::MAX_ANSWER) + " bytes"))
        << message;
    expectNoChildLeft();
}
