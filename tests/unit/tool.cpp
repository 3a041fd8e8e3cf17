// SPDX-License-Identifier: MIT
// The helpers for tools: JSON lines, text escaping, strict number
// parsing, the exit-time output check and the usage text.

#include <velk++/tool/Escape.h>
#include <velk++/tool/Json.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/tool/ParseNumber.h>
#include <velk++/tool/Usage.h>

#include "velk_gtest.h"

#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using VELK::tool::escapeText;
using VELK::tool::parseNumber;

namespace {

// The name also becomes the gtest test name, so it must be unique and made of letters, digits and
// underscores. Input and result are std::string because a case may hold a NUL byte, which a plain
// C string would end at.
struct EscapeCase {
    const char* name;
    std::string in;
    std::string out;
};

// Printed by name: gtest would otherwise dump the bytes, padding included.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, Escapes) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(escapeText(std::string_view(c.in)), c.out);
    // The pointer-and-length form reads exactly the bytes it is given.
    std::unique_ptr<char[]> exact(new char[c.in.size() + 1]);
    // Only the text itself is copied and no terminator is written, so the length argument alone
    // tells escapeText where to stop.
    memcpy(exact.get(), c.in.data(), c.in.size());
    EXPECT_EQ(escapeText(exact.get(), c.in.size()), c.out);
}

using namespace std::string_literals;

// Valid UTF-8 passes through, and each byte of a broken sequence is escaped on its own. C2 85 is
// well formed but encodes the control U+0085, so it is escaped too, while C2 A0, the first code
// point after that block, is kept. ED A0 80 would be the surrogate U+D800 and F4 90 80 80 would be
// U+110000, one past the Unicode maximum. In the last case the z after the cut sequence survives.
INSTANTIATE_TEST_SUITE_P(
    Tool, EscapeTable,
    ::testing::Values(EscapeCase{"empty", "", ""}, EscapeCase{"plain", "eth0 lo_1-x.y", "eth0 lo_1-x.y"},
                      EscapeCase{"newline", "a\nInodeWatcher::run end", "a\\nInodeWatcher::run end"},
                      EscapeCase{"tab_cr", "\t\r", "\\t\\r"}, EscapeCase{"backslash", "a\\n", "a\\\\n"},
                      EscapeCase{"escape_sequence", "\x1b[2J", "\\x1b[2J"}, EscapeCase{"del", "\x7f", "\\x7f"},
                      EscapeCase{"other_c0", "\x01\x1f", "\\x01\\x1f"}, EscapeCase{"nul_inside", "a\0b"s, "a\\x00b"},
                      EscapeCase{"utf8_kept", "これは\xc3\xa9", "これは\xc3\xa9"},
                      EscapeCase{"four_byte_kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                      EscapeCase{"c1_control", "\xc2\x85\xc2\x9b", "\\xc2\\x85\\xc2\\x9b"},
                      EscapeCase{"c1_boundary_kept", "\xc2\xa0", "\xc2\xa0"},
                      EscapeCase{"lone_continuation", "\x80", "\\x80"},
                      EscapeCase{"invalid_lead", "\xff\xfe", "\\xff\\xfe"},
                      EscapeCase{"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
                      EscapeCase{"overlong_three", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
                      EscapeCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      EscapeCase{"above_max", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      EscapeCase{"cut_at_end", "ab\xe3\x81", "ab\\xe3\\x81"},
                      EscapeCase{"cut_before_ascii", "\xe3\x81z", "\\xe3\\x81z"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(Escape, NullPointerIsEmpty) {
    EXPECT_EQ(escapeText(static_cast<const char*>(nullptr)), "");
    // A null pointer wins over the length: nothing is read even though five bytes are announced.
    EXPECT_EQ(escapeText(nullptr, 5), "");
}

TEST(Escape, StopsAtTheGivenLength) {
    // The sequence would be valid if the reader looked past the length.
    const char bytes[] = {'a', '\xc3', '\xa9'};
    // The length 2 cuts the two-byte character after C3, so the lead byte stands alone and is
    // escaped.
    EXPECT_EQ(escapeText(bytes, 2), "a\\xc3");
}

TEST(JsonString, EscapesWhatJsonAndTerminalsNeed) {
    struct Case {
        std::string in;
        const char* out;
        // The value appendJsonString returns: whether the input was UTF-8 throughout. When it is
        // false the text is appended all the same, with replacement characters.
        bool valid;
    };
    const Case cases[] = {
        {"plain", "\"plain\"", true},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", true},
        {"line\nbreak\ttab\r\b\f", "\"line\\nbreak\\ttab\\r\\b\\f\"", true},
        {std::string("nul\0x", 5), "\"nul\\u0000x\"", true},
        {"\x7f", "\"\\u007f\"", true},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\"", true},
        {"\xc2\x85", "\"\\u0085\"", true},                                   // C1: escaped
        {"bad\xff", "\"bad\xef\xbf\xbd\"", false},                           // not UTF-8: U+FFFD per byte
        {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false},                 // cut sequence at the end
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false},                 // overlong
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", false}, // a surrogate itself
        {"", "\"\"", true},
    };
    for (const Case& c : cases) {
        // The leading x shows that the function appends to what is already there instead of
        // replacing it.
        std::string out = "x";
        EXPECT_EQ(VELK::tool::appendJsonString(out, c.in), c.valid) << c.out;
        EXPECT_EQ(out, std::string("x") + c.out);
        EXPECT_EQ(VELK::tool::jsonString(c.in), c.out);
    }
    // Only the shape can be checked, as the time differs from run to run: a quoted UTC time with
    // three digits of milliseconds.
    EXPECT_TRUE(std::regex_match(VELK::tool::jsonTime(),
                                 std::regex("\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\"")));
}

TEST(JsonWriter, NestsMembersAndElements) {
    using VELK::tool::JsonWriter;
    std::string out;
    JsonWriter json(out);
    // Each call returns the writer, so calls can be chained. A value inside an object is given a
    // key; an element of an array is given nullptr, or no name at all for a nested object.
    json.beginObject().text("op", "add").number("ifindex", 2u).number("delta", -3).boolean("dir", true).null("x");
    json.beginArray("flags").text(nullptr, "UP").text(nullptr, "LOWER_UP").end();
    json.beginArray("empty").end().beginObject("inner").end();
    json.beginArray("hops").beginObject().text("dev", "a0").end().beginObject().raw("weight", "1").end().end();
    // Each nested array and object was ended above, so only the outermost object is still open. It
    // is left for done() to close, which brings the depth to 0.
    EXPECT_EQ(json.depth(), 1u);
    EXPECT_EQ(json.done(), "{\"op\":\"add\",\"ifindex\":2,\"delta\":-3,\"dir\":true,\"x\":null,"
                           "\"flags\":[\"UP\",\"LOWER_UP\"],\"empty\":[],\"inner\":{},"
                           "\"hops\":[{\"dev\":\"a0\"},{\"weight\":1}]}");
    EXPECT_EQ(json.depth(), 0u);
}

TEST(JsonWriter, TextNotUtf8KeepsItsBytesBeside) {
    using VELK::tool::JsonWriter;
    std::string out;
    JsonWriter json(out);
    // A member that is not UTF-8 gets a second member with the suffix _bytes, holding the original
    // bytes as decimal numbers: A is 65 and FF is 255. The valid member gets none, and an array
    // element has no key to derive one from, so it keeps only the replacement character.
    json.beginObject().text("path", "A\xff").text("ok", "caf\xc3\xa9");
    json.beginArray("names").text(nullptr, "\xfe").end();
    EXPECT_EQ(json.done(), "{\"path\":\"A\xef\xbf\xbd\",\"path_bytes\":[65,255],\"ok\":\"caf\xc3\xa9\","
                           "\"names\":[\"\xef\xbf\xbd\"]}");
}

TEST(JsonWriter, ASinkGetsTheDocumentInPieces) {
    using VELK::tool::JsonWriter;
    std::vector<std::string> pieces;
    std::string out;
    std::string expected = "{\"items\":[";
    {
        // With a sink and a piece size of 100, the writer hands text on while the document is
        // still being built, and out holds just the part not yet handed over.
        JsonWriter json(
            out, [&](std::string_view piece) { pieces.emplace_back(piece); }, 100);
        json.beginObject().beginArray("items");
        for (int i = 0; i < 200; i++) {
            json.text(nullptr, "item-" + std::to_string(i));
            // The expected text is built by hand beside the writer; every element but the first is
            // preceded by a comma.
            expected += (i > 0 ? ",\"item-" : "\"item-") + std::to_string(i) + "\"";
            // The longest addition is a comma and "item-199" in its quotes, 11 characters, so an
            // allowance of 20 covers one value on top of the limit.
            EXPECT_LT(out.size(), 100u + 20u); // never more than a piece and one value held
        }
        json.done();
    }
    expected += "]}";
    // The document is 2101 characters long, so pieces of around 100 make about twenty. Ten is a
    // loose lower limit that still rules out one large piece at the end.
    ASSERT_GT(pieces.size(), 10u);
    std::string whole;
    for (const auto& piece : pieces) {
        whole += piece;
    }
    // Whatever the sink was not given is still in out, so both parts together must make up the
    // document.
    EXPECT_EQ(whole + out, expected);
}

// The value counts only when ok is true; refused rows carry a 0 that is not compared.
struct NumberCase {
    const char* text;
    bool ok;
    long long value;
};

// The null check is needed because streaming a null char pointer is undefined.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << (c.text != nullptr ? c.text : "(null)") << '"'; }

class IntNumberTable : public ::testing::TestWithParam<NumberCase> {};

TEST_P(IntNumberTable, ParsesWholeAndInRange) {
    const NumberCase& c = GetParam();
    // The preset lies outside the accepted range of -100 to 70000, so a refused parse that wrote
    // to the variable would be noticed.
    int value = -12345;
    EXPECT_EQ(parseNumber(c.text, value, -100, 70000), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : -12345) << c.text;
}

// Both limits are inclusive: 70000 and -100 pass, 70001 and -101 fail. 4294967298 is 2 to the
// power of 32 plus 2 and would turn into a valid 2 if it were cut to 32 bits before the range
// check. Leading zeros are plain decimal, so 007 is 7.
INSTANTIATE_TEST_SUITE_P(
    Tool, IntNumberTable,
    ::testing::Values(NumberCase{"0", true, 0}, NumberCase{"2", true, 2}, NumberCase{"007", true, 7},
                      NumberCase{"70000", true, 70000}, NumberCase{"-100", true, -100}, NumberCase{"70001", false, 0},
                      NumberCase{"-101", false, 0}, NumberCase{"", false, 0}, NumberCase{"-", false, 0},
                      NumberCase{"+5", false, 0}, NumberCase{" 5", false, 0}, NumberCase{"5 ", false, 0},
                      NumberCase{"1e3", false, 0}, NumberCase{"2junk", false, 0}, NumberCase{"0x10", false, 0},
                      NumberCase{"4294967298", false, 0}, NumberCase{"99999999999999999999999", false, 0},
                      NumberCase{"--5", false, 0}, NumberCase{"5-", false, 0}));

TEST(ParseNumber, UnsignedRangeRefusesMinus) {
    unsigned value = 9;
    // Even -0 is refused although its value would fit: with an unsigned range the minus sign
    // itself is the error.
    EXPECT_FALSE(parseNumber("-0", value));
    EXPECT_FALSE(parseNumber("-1", value));
    EXPECT_TRUE(parseNumber("4294967295", value));
    EXPECT_EQ(value, 4294967295u);
    EXPECT_FALSE(parseNumber("4294967296", value));
    EXPECT_FALSE(parseNumber(nullptr, value));
}

TEST(ParseNumber, FullRangesOfWideTypes) {
    long long s = 0;
    // Without bounds the limits of the type apply. Both ends of the 64-bit range must parse
    // exactly, and one step beyond either end is refused.
    EXPECT_TRUE(parseNumber("-9223372036854775808", s));
    EXPECT_EQ(s, LLONG_MIN);
    EXPECT_TRUE(parseNumber("9223372036854775807", s));
    EXPECT_EQ(s, LLONG_MAX);
    EXPECT_FALSE(parseNumber("9223372036854775808", s));
    EXPECT_FALSE(parseNumber("-9223372036854775809", s));
    uint16_t port = 0;
    EXPECT_TRUE(parseNumber("65535", port));
    EXPECT_FALSE(parseNumber("65536", port));
    // Zero fits the type but lies below the given lower bound of 1.
    EXPECT_FALSE(parseNumber("0", port, uint16_t{1}, uint16_t{65535}));
}

// The range's own types: a plain int bound for a narrower or unsigned value,
// and no bound that lets in what the value's type cannot hold.
TEST(ParseNumber, BoundsOfOtherTypes) {
    struct Case {
        const char* text;
        bool ok;
        unsigned value;
    };
    const Case ports[] = {{"1", true, 1},      {"8080", true, 8080}, {"65535", true, 65535}, {"0", false, 0},
                          {"65536", false, 0}, {"70000", false, 0},  {"-1", false, 0},       {"80x", false, 0},
                          {"", false, 0},      {"+80", false, 0}};
    for (const Case& c : ports) {
        unsigned short port = 7;
        // Only the lower bound is given, so the upper one is the type's own 65535.
        EXPECT_EQ(parseNumber(c.text, port, 1), c.ok) << c.text;
        EXPECT_EQ(port, c.ok ? c.value : 7u) << c.text;
        // The variable goes back to its preset, so the second call is judged on its own result and
        // not on the first one's.
        port = 7;
        // A top bound past the type's: the type still decides.
        EXPECT_EQ(parseNumber(c.text, port, 1, 100000L), c.ok) << c.text;
        // 70000 is below the bound of 100000 but does not fit 16 bits; cutting it off would have
        // stored 4464.
        EXPECT_EQ(port, c.ok ? c.value : 7u) << c.text;
    }
    unsigned char small = 3;
    EXPECT_FALSE(parseNumber("-1", small, -5, 10)); // a negative bound gives an unsigned value no negatives
    EXPECT_TRUE(parseNumber("10", small, -5, 10));
    EXPECT_EQ(small, 10);
    // 256 is inside the bounds, yet an unsigned char ends at 255.
    EXPECT_FALSE(parseNumber("256", small, 0, 1000));
    int8_t tiny = 0;
    // The bounds differ in signedness. Compared as 32-bit unsigned numbers, -1000 would become
    // 4294966296 and shut out each value here, so the comparison has to respect the sign.
    EXPECT_TRUE(parseNumber("-128", tiny, -1000, 1000u));
    EXPECT_EQ(tiny, -128);
    EXPECT_FALSE(parseNumber("-129", tiny, -1000, 1000u));
    EXPECT_FALSE(parseNumber("128", tiny, -1000, 1000u));
    unsigned long long big = 0;
    // An int bound must not narrow the range of a wider value type: the largest unsigned 64-bit
    // number still parses.
    EXPECT_TRUE(parseNumber("18446744073709551615", big, 1));
    EXPECT_EQ(big, ULLONG_MAX);
    EXPECT_FALSE(parseNumber("5", big, 6, 9));
    // The forms written before: a typed bound pair, or one bound of the value's type.
    uint16_t port = 0;
    EXPECT_TRUE(parseNumber("9", port, uint16_t{1}, uint16_t{65535}));
    EXPECT_TRUE(parseNumber("9", port, static_cast<uint16_t>(1)));
    EXPECT_EQ(port, 9);
}

// What a child that printed through the output check left behind.
struct Outcome {
    int status = -1;
    std::string err;
};

// Runs body in a child with standard output set up by prepare and standard
// error on a pipe; the child then leaves through exit(0), so the check runs.
Outcome runChecked(const std::function<void()>& prepare, const std::function<void()>& body) {
    velktest::ChildResult child = velktest::runInChild(
        [&] {
            prepare();
            // The check is installed after prepare has set up standard output, so it meets the
            // descriptor in the state the case wants, and before body prints.
            VELK::tool::OutputCheck::install();
            body();
            // exit flushes stdio and runs the exit handlers, which _exit would skip. As the status
            // passed is 0, a status of 1 in a result comes from the check.
            exit(0);
        },
        STDERR_FILENO);
    return {child.status, child.out};
}

void onDevice(const char* path, int target = STDOUT_FILENO) {
    int fd = open(path, O_WRONLY);
    // The target now refers to the opened device by itself, so the first descriptor can be closed.
    dup2(fd, target);
    close(fd);
}

void printLines(int count) {
    for (int i = 0; i < count; i++) {
        printf("line %d\n", i);
    }
}

TEST(OutputCheck, FullDeviceFailsOnceWithReason) {
    // Little output stays in the buffer until exit; much is written earlier.
    for (int count : {1, 20000}) {
        // One line is a few bytes and is first written at exit. 20000 lines come to about 209 kB,
        // far more than a stdio buffer holds, so writes already fail while body is running.
        Outcome outcome = runChecked([] { onDevice("/dev/full"); }, [count] { printLines(count); });
        EXPECT_EQ(outcome.status, 1) << count;
        // The whole text is compared, so a second message would fail the test however many writes
        // went wrong.
        EXPECT_EQ(outcome.err, std::string(program_invocation_short_name) + ": write error: No space left on device\n")
            << count;
    }
}

TEST(OutputCheck, LineBufferedFailureIsRemembered) {
    Outcome outcome = runChecked(
        [] {
            onDevice("/dev/full");
            // Line buffering writes at each newline, so the failures happen while body prints and
            // nothing is left to flush at exit. The check must therefore know of an error from
            // earlier.
            setvbuf(stdout, nullptr, _IOLBF, 0);
        },
        [] { printLines(3); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("write error: No space left on device"), std::string::npos) << outcome.err;
}

TEST(OutputCheck, ClosedStandardOutputFails) {
    // With descriptor 1 closed, the buffered lines meet EBADF when they are written.
    Outcome outcome = runChecked([] { close(STDOUT_FILENO); }, [] { printLines(2); });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("write error: Bad file descriptor"), std::string::npos) << outcome.err;
}

TEST(OutputCheck, ClosedStandardOutputIsNotReused) {
    // A file opened after the start must not become standard output.
    Outcome outcome = runChecked([] { close(STDOUT_FILENO); },
                                 [] {
                                     // open returns the lowest free descriptor, which would be 1
                                     // if the closed slot were still empty once the check is
                                     // installed.
                                     int fd = open("/dev/null", O_RDONLY);
                                     if (fd == STDOUT_FILENO) {
                                         fputs("reused\n", stderr);
                                     }
                                 });
    // Nothing was printed, so the closed output alone must not change the status.
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
}

TEST(OutputCheck, SoundOutputKeepsTheStatus) {
    // The large count makes stdio write several times before exit, so good writes along the way
    // are covered as well as the last flush.
    Outcome outcome = runChecked([] { onDevice("/dev/null"); }, [] { printLines(20000); });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    // Nothing printed on a closed standard output is nothing lost.
    outcome = runChecked([] { close(STDOUT_FILENO); }, [] {});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
}

TEST(OutputCheck, InstallingTwiceChecksOnce) {
    Outcome outcome = runChecked([] { onDevice("/dev/full"); },
                                 [] {
                                     // runChecked has already installed the check, so this is the
                                     // second time. The exact comparison below would fail on a
                                     // doubled message.
                                     VELK::tool::OutputCheck::install();
                                     printLines(1);
                                 });
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, std::string(program_invocation_short_name) + ": write error: No space left on device\n");
}

TEST(Usage, FillsTheEscapedProgramName) {
    using VELK::tool::Usage;
    // The space before the line end belongs to the text and must be kept.
    EXPECT_EQ(Usage::format("Usage: %s port \n", "demo-server"), "Usage: demo-server port \n");
    // Each %s is replaced, not just the first one.
    EXPECT_EQ(Usage::format("Usage: %s \"up\"|\"down\" ifindex\n %s down 2\n", "p"),
              "Usage: p \"up\"|\"down\" ifindex\n p down 2\n");
    // Only %s is a placeholder: %d and %% come out unchanged, unlike with printf. The newline in
    // the name is escaped so that it cannot break the line.
    EXPECT_EQ(Usage::format("Ex. %s %d%%", "a\nb"), "Ex. a\\nb %d%%");
    EXPECT_EQ(Usage::format(nullptr, "p"), "");
}

TEST(Usage, AskedOnlyByTheFirstArgument) {
    using VELK::tool::Usage;
    const char* help[] = {"p", "--help", nullptr};
    const char* h[] = {"p", "-h", "x", nullptr};
    // Help counts only as the first argument after the program name; here it is the second and is
    // taken as ordinary input.
    const char* other[] = {"p", "x", "--help", nullptr};
    const char* none[] = {"p", nullptr};
    EXPECT_TRUE(Usage::asked(2, const_cast<char**>(help)));
    EXPECT_TRUE(Usage::asked(3, const_cast<char**>(h)));
    EXPECT_FALSE(Usage::asked(3, const_cast<char**>(other)));
    EXPECT_FALSE(Usage::asked(1, const_cast<char**>(none)));
}

// The whole argument check: --help on standard output with status 0, wrong
// arguments on standard error with status 2, nothing for right ones.
TEST(Usage, CheckAnswersHelpAndRejectsWrongArguments) {
    using VELK::tool::Usage;
    struct Case {
        std::vector<const char*> argv;
        bool valid;
        int status;
        const char* out;
        const char* err;
    };
    const char* usage = "Usage: %s PORT";
    // A request for help is answered even when the arguments are marked valid, as the -h row
    // shows. The usage text has no line end of its own, so check adds one. With an empty argv the
    // program name is empty, which leaves two spaces in the output.
    const Case cases[] = {
        {{"tool", "8080"}, true, 0, "", ""},
        {{"tool", "--help"}, false, 0, "Usage: tool PORT\n", ""},
        {{"tool", "-h"}, true, 0, "Usage: tool PORT\n", ""},
        {{"tool"}, false, 2, "", "Usage: tool PORT\n"},
        {{"tool", "x", "--help"}, false, 2, "", "Usage: tool PORT\n"},
        {{"bad\nname", "x"}, false, 2, "", "Usage: bad\\nname PORT\n"},
        {{}, false, 2, "", "Usage:  PORT\n"},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* arg : c.argv) {
            argv.push_back(const_cast<char*>(arg));
        }
        // The list ends with a null pointer like the argv of main, and argc, taken from the case
        // itself, does not count it.
        argv.push_back(nullptr);
        int argc = static_cast<int>(c.argv.size());
        // One stream read at a time, the other on /dev/null.
        auto reading = [&](int fd) {
            return velktest::runInChild(
                [&] {
                    onDevice("/dev/null", fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO);
                    // check returns only for right arguments without a request for help; otherwise
                    // it ends the child with the status compared below.
                    Usage::check(argc, argv.data(), usage, c.valid);
                },
                fd);
        };
        velktest::ChildResult out = reading(STDOUT_FILENO);
        velktest::ChildResult err = reading(STDERR_FILENO);
        // The label is only for failure messages; back() on an empty vector is undefined, hence
        // the fixed text for that row.
        const char* name = c.argv.empty() ? "(no argv)" : c.argv.back();
        // Both children go through the same check, so the status must not depend on which stream
        // is being read.
        EXPECT_EQ(out.status, c.status) << name;
        EXPECT_EQ(err.status, c.status) << name;
        EXPECT_EQ(out.out, c.out) << name;
        EXPECT_EQ(err.out, c.err) << name;
    }
}

} // namespace
