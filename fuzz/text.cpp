// SPDX-License-Identifier: MIT
// The text parsers and writers that take outside text, each against an
// oracle written here without the library's code:
//
//   byte 0 % 4 == 0  JSON strings and escaped text: appendJsonString() and
//                    JsonWriter::text() decoded again by a JSON string reader
//                    of this file give the input back (bytes that are not
//                    UTF-8 as U+FFFD, and exactly through "<name>_bytes");
//                    escapeText() decoded gives the input back, and neither
//                    output holds a control character or a byte that is not
//                    UTF-8;
//              1     tool::parseNumber for several types and ranges against
//                    a decimal reading in 128 bits under the same rules;
//              2     RegularPattern::match and Registers: the pattern up to
//                    the first NUL, the subject after it; a pattern past
//                    the repetition bounds is refused, any other compiles
//                    in bounded time and memory (or the C library refuses
//                    it); registers lie inside the subject and
//                    shortestSubstring() is the shortest of them;
//              3     WordExpression with WRDE_NOCMD: whatever the C library
//                    does with the word stays in the child it runs in (this
//                    process's environment is unchanged, no ended child is
//                    left unreaped),
//                    a plain word expands to itself, the words are what the
//                    getters give.
#include "fuzz_support.h"

#include <velk++/Exception.h>
#include <velk++/Registers.h>
#include <velk++/RegularPattern.h>
#include <velk++/tool/Escape.h>
#include <velk++/tool/Json.h>
#include <velk++/tool/ParseNumber.h>
#include <velk++/WordExpression.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <wordexp.h>

namespace {

velkfuzz::Reach jsonValid("appendJsonString valid UTF-8");
velkfuzz::Reach jsonReplaced("appendJsonString replaced bytes");
velkfuzz::Reach jsonEscaped("appendJsonString escaped a control character");
velkfuzz::Reach escaped("escapeText escaped a byte");
velkfuzz::Reach numberAccepted("parseNumber accepted");
velkfuzz::Reach numberNegative("parseNumber accepted a negative number");
velkfuzz::Reach numberRefused("parseNumber refused");
velkfuzz::Reach patternMatched("RegularPattern::match matched with groups");
velkfuzz::Reach patternMissed("RegularPattern::match did not match");
velkfuzz::Reach patternInvalid("RegularPattern refused a pattern");
velkfuzz::Reach patternExcessive("RegularPattern refused a pattern past the repetition bounds");
velkfuzz::Reach wordsExpanded("WordExpression expanded");
velkfuzz::Reach wordsRefused("WordExpression refused");

// ---- UTF-8 and JSON, written out ----------------------------------------

// The length of the well-formed UTF-8 sequence at text[i], 0 for none.
size_t utf8At(std::string_view text, size_t i, unsigned& point) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
        return 0;
    }
    point = length == 1 ? c : c & (0x7fu >> length);
    for (size_t k = 1; k < length; k++) {
        if ((byte(i + k) & 0xc0) != 0x80) {
            return 0;
        }
        point = point << 6 | (byte(i + k) & 0x3f);
    }
    const unsigned least = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (point < least || point > 0x10ffff || (point >= 0xd800 && point < 0xe000)) {
        return 0;
    }
    return length;
}

// The input with every byte that is not part of UTF-8 replaced by U+FFFD.
std::string replaced(std::string_view text, bool& valid) {
    std::string out;
    valid = true;
    for (size_t i = 0; i < text.size();) {
        unsigned point = 0;
        size_t length = utf8At(text, i, point);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            valid = false;
            i++;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// Valid UTF-8 holding no control character (C0, DEL, C1).
bool printable(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        unsigned point = 0;
        size_t length = utf8At(text, i, point);
        if (length == 0 || point < 0x20 || (point >= 0x7f && point <= 0x9f)) {
            return false;
        }
        i += length;
    }
    return true;
}

void appendUtf8(std::string& out, unsigned point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xc0 | point >> 6);
        out += static_cast<char>(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xe0 | point >> 12);
        out += static_cast<char>(0x80 | (point >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (point & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | point >> 18);
        out += static_cast<char>(0x80 | (point >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (point >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (point & 0x3f));
    }
}

// Reads one JSON string at json[at] as RFC 8259 has it; false when it is
// not one. at is left behind the closing quote.
bool readJsonString(std::string_view json, size_t& at, std::string& out) {
    out.clear();
    if (at >= json.size() || json[at] != '"') {
        return false;
    }
    for (at++; at < json.size();) {
        const char c = json[at];
        if (c == '"') {
            at++;
            return true;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
        if (c != '\\') {
            out += c;
            at++;
            continue;
        }
        if (at + 1 >= json.size()) {
            return false;
        }
        const char kind = json[at + 1];
        at += 2;
        const char* shorts = "\"\\/bfnrt";
        const char* values = "\"\\/\b\f\n\r\t";
        if (const char* found = kind != '\0' ? strchr(shorts, kind) : nullptr) {
            out += values[found - shorts];
            continue;
        }
        if (kind != 'u' || at + 4 > json.size()) {
            return false;
        }
        unsigned point = 0;
        for (size_t k = 0; k < 4; k++) {
            int digit = velkfuzz::hexValue(json[at + k]);
            if (digit < 0) {
                return false;
            }
            point = point << 4 | static_cast<unsigned>(digit);
        }
        at += 4;
        if (point >= 0xd800 && point < 0xe000) {
            return false; // the writer never needs a surrogate pair
        }
        appendUtf8(out, point);
    }
    return false;
}

void jsonStrings(std::string_view text) {
    bool valid = false;
    const std::string expected = replaced(text, valid);
    std::string json = "prefix";
    const bool reported = VELK::tool::appendJsonString(json, text);
    velkfuzz::check(reported == valid, "appendJsonString reports exactly when a byte was replaced");
    velkfuzz::check(json.compare(0, 6, "prefix") == 0, "appendJsonString keeps what the buffer held");
    size_t at = 6;
    std::string decoded;
    velkfuzz::check(readJsonString(json, at, decoded) && at == json.size(), "appendJsonString writes one JSON string");
    velkfuzz::check(decoded == expected, "a JSON string reads back as the text");
    velkfuzz::check(printable(std::string_view(json).substr(6)), "a JSON string holds no control character");
    (valid ? jsonValid : jsonReplaced).hit();
    if (json.find("\\u00") != std::string::npos) {
        jsonEscaped.hit();
    }

    // The writer: a member name from outside too, and the exact bytes beside
    // a text that is not UTF-8.
    std::string line;
    VELK::tool::JsonWriter writer(line);
    const std::string name = "n\"" + std::string(text.substr(0, text.size() % 5));
    writer.beginObject().text(name.c_str(), text).done();
    at = 1;
    std::string key;
    std::string value;
    velkfuzz::check(line.size() >= 2 && line[0] == '{' && readJsonString(line, at, key) && at < line.size() &&
                        line[at++] == ':' && readJsonString(line, at, value),
                    "JsonWriter writes a member");
    bool nameValid = false;
    velkfuzz::check(key == replaced(name.c_str(), nameValid), "a member name reads back");
    velkfuzz::check(value == expected, "a member's text reads back");
    if (!valid) {
        std::string bytesName;
        velkfuzz::check(line.compare(at, 1, ",") == 0 && (at++, readJsonString(line, at, bytesName)) &&
                            line.compare(at, 2, ":[") == 0,
                        "a text that is not UTF-8 is followed by its bytes");
        bool bytesValid = false;
        velkfuzz::check(bytesName == replaced(std::string(name.c_str()) + "_bytes", bytesValid),
                        "the bytes member is named after the text's");
        at += 2;
        std::string exact;
        while (at < line.size() && line[at] != ']') {
            char* end = nullptr;
            unsigned long byte = strtoul(line.c_str() + at, &end, 10);
            velkfuzz::check(end != line.c_str() + at && byte < 256, "a byte is a number under 256");
            exact += static_cast<char>(byte);
            at = static_cast<size_t>(end - line.c_str());
            if (at < line.size() && line[at] == ',') {
                at++;
            }
        }
        velkfuzz::check(exact == text, "the bytes member holds the text exactly");
        at++;
    }
    velkfuzz::check(at + 1 == line.size() && line[at] == '}', "the object ends after its members");

    // Escaped text: decoded again, the same bytes.
    const std::string shown = VELK::tool::escapeText(text);
    velkfuzz::check(printable(shown), "escaped text holds no control character");
    std::string back;
    for (size_t i = 0; i < shown.size(); i++) {
        if (shown[i] != '\\') {
            back += shown[i];
            continue;
        }
        velkfuzz::check(i + 1 < shown.size(), "an escape is whole");
        const char kind = shown[++i];
        if (kind == 'x') {
            velkfuzz::check(i + 2 < shown.size() && velkfuzz::hexValue(shown[i + 1]) >= 0 &&
                                velkfuzz::hexValue(shown[i + 2]) >= 0,
                            "a byte escape has two digits");
            back += static_cast<char>(velkfuzz::hexValue(shown[i + 1]) * 16 + velkfuzz::hexValue(shown[i + 2]));
            i += 2;
            escaped.hit();
        } else {
            const char* found = strchr("\\ntr", kind);
            velkfuzz::check(kind != '\0' && found != nullptr, "an escape is one the reader knows");
            back += "\\\n\t\r"[found - "\\ntr"];
        }
    }
    velkfuzz::check(back == text, "escaped text reads back as the text");
}

// ---- numbers ------------------------------------------------------------

// The strict rule in 128 bits: optional '-' (only when least < 0), digits only.
template <typename T> bool numberRule(const char* text, T least, T most, T& value) {
    const bool negative = text[0] == '-';
    const char* digits = text + (negative ? 1 : 0);
    if (*digits == '\0' || (negative && least >= 0)) {
        return false;
    }
    __int128 magnitude = 0;
    for (const char* p = digits; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        if (magnitude < (static_cast<__int128>(1) << 100)) {
            magnitude = magnitude * 10 + (*p - '0');
        }
    }
    const __int128 number = negative ? -magnitude : magnitude;
    if (number < static_cast<__int128>(least) || number > static_cast<__int128>(most)) {
        return false;
    }
    value = static_cast<T>(number);
    return true;
}

template <typename T> void number(const char* text, T least, T most) {
    const T untouched = static_cast<T>(least ^ 0x5a);
    T value = untouched;
    T expected = untouched;
    const bool ok = VELK::tool::parseNumber<T>(text, value, least, most);
    const bool rule = numberRule<T>(text, least, most, expected);
    velkfuzz::check(ok == rule, "parseNumber accepts exactly a whole number in range");
    velkfuzz::check(value == expected, "parseNumber gives the number, or leaves the value");
    (ok ? numberAccepted : numberRefused).hit();
    if (ok && text[0] == '-') {
        numberNegative.hit();
    }
}

template <typename T> T pick(const uint8_t* data, size_t size, size_t at) {
    T value = 0;
    for (size_t k = 0; k < sizeof(T); k++) {
        value = static_cast<T>(static_cast<uint64_t>(value) << 8 | (at + k < size ? data[at + k] : 0));
    }
    return value;
}

void numbers(const uint8_t* data, size_t size) {
    // Bytes 1..16 give a range; the text follows.
    const size_t skip = size < 17 ? size : 17;
    velkfuzz::Text<char> text(data + skip, size - skip);
    if (text.size() > 64) {
        return;
    }
    number<int>(text.get(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    number<unsigned>(text.get(), 0, std::numeric_limits<unsigned>::max());
    number<long long>(text.get(), std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max());
    number<unsigned long long>(text.get(), 0, std::numeric_limits<unsigned long long>::max());
    number<uint8_t>(text.get(), 0, 255);
    number<int16_t>(text.get(), -32768, 32767);
    long long a = pick<long long>(data, size, 1);
    long long b = pick<long long>(data, size, 9);
    number<long long>(text.get(), a < b ? a : b, a < b ? b : a);
    int c = static_cast<int>(a % 100000);
    int d = static_cast<int>(b % 100000);
    number<int>(text.get(), c < d ? c : d, c < d ? d : c);
    unsigned long long e = static_cast<unsigned long long>(a) % 1000000;
    unsigned long long f = static_cast<unsigned long long>(b) % 1000000;
    number<unsigned long long>(text.get(), e < f ? e : f, e < f ? f : e);
}

// ---- patterns -----------------------------------------------------------

void pattern(const uint8_t* data, size_t size) {
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t patternLength = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    // Back-references make matching exponential in the subject: keep both short.
    if (patternLength > 48 || size - patternLength > 128) {
        return;
    }
    const std::string text(reinterpret_cast<const char*>(data), patternLength);
    // Patterns whose repetitions would make the compiler blow up are
    // refused before it sees them; every other one it may compile.
    const bool excessive = !VELK::RegularPattern::repetitionExcess(text).empty();
    velkfuzz::Exact subject(nul != nullptr ? nul + 1 : data, nul != nullptr ? size - patternLength - 1 : 0);
    const std::string_view view(subject.data(), subject.size());
    try {
        VELK::RegularPattern compiled(text.c_str());
        velkfuzz::check(!excessive, "a pattern past the repetition bounds is refused");
        VELK::Registers registers;
        int matched = -1;
        try {
            matched = compiled.match(view, registers);
        } catch (VELK::Exception&) {
            patternMissed.hit();
            velkfuzz::check(registers.getCount() == 0 || registers.getStart(0) == -1,
                            "no register is filled when nothing matched");
            return;
        }
        const regoff_t length = static_cast<regoff_t>(view.size());
        velkfuzz::check(matched >= 0 && matched <= length, "a match lies inside the subject");
        velkfuzz::check(registers.getCount() >= 1 && registers.getStart(0) == 0 && registers.getEnd(0) == matched,
                        "register 0 is the whole match");
        regoff_t bestStart = 0;
        regoff_t bestEnd = 0;
        bool taken = false;
        for (unsigned i = 0; i < registers.getCount(); i++) {
            const regoff_t s = registers.getStart(i);
            const regoff_t e = registers.getEnd(i);
            if (s == -1 || e == -1) {
                velkfuzz::check(s == e, "a group that took no part has neither end");
                continue;
            }
            velkfuzz::check(s >= 0 && s <= e && e <= matched, "a group lies inside the match");
            if (!taken || e - s <= bestEnd - bestStart) {
                taken = true;
                bestStart = s;
                bestEnd = e;
            }
        }
        velkfuzz::check(registers.getStart(registers.getCount()) == -1, "a register past the count is none");
        const std::string shortest = registers.shortestSubstring(view);
        velkfuzz::check(shortest ==
                            view.substr(static_cast<size_t>(bestStart), static_cast<size_t>(bestEnd - bestStart)),
                        "shortestSubstring is the shortest group, the last of equal ones");
        VELK::CharString same = registers.shortestSubstring(subject.data(), subject.size());
        // The NUL-terminated form ends at a NUL inside the subject.
        velkfuzz::check(same.toString() != nullptr && strlen(same.toString()) <= shortest.size() &&
                            shortest.compare(0, strlen(same.toString()), same.toString()) == 0,
                        "both shortestSubstring forms agree");
        // Any range, kept inside the subject.
        const regoff_t from = static_cast<regoff_t>(size % 7) - 2;
        const regoff_t to = length + static_cast<regoff_t>(size % 5) - 2;
        VELK::CharString part = VELK::Registers::substring(subject.data(), subject.size(), from, to);
        velkfuzz::check(part.toString() != nullptr && strlen(part.toString()) <= view.size(),
                        "a substring stays inside");
        if (registers.getCount() > 1) {
            patternMatched.hit();
        }
    } catch (VELK::Exception&) {
        (excessive ? patternExcessive : patternInvalid).hit();
    }
}

// ---- words --------------------------------------------------------------

// A variable to expand (patterns expand in the working folder, whatever it holds).
void wordVariable() {
    static const bool done = setenv("VELK_FUZZ_WORD", "one two", 1) == 0;
    (void)done;
}

void words(const uint8_t* data, size_t size) {
    velkfuzz::Text<char> word(data, size);
    const std::string_view text(word.get(), word.size());
    // Patterns stay in the working folder (no '/'), and a word stays short.
    if (text.size() > 96 || text.find('/') != std::string_view::npos) {
        return;
    }
    wordVariable();
    bool plain = !text.empty() && text[0] != '~' && text[0] != '#';
    for (char c : text) {
        plain = plain && (isalnum(static_cast<unsigned char>(c)) || strchr("_.,+-=@%^:", c) != nullptr);
    }
    // An assignment ("${x=...}") changes only the child's environment.
    size_t variables = 0;
    while (environ[variables] != nullptr) {
        variables++;
    }
    try {
        VELK::WordExpression expression(text, WRDE_NOCMD);
        wordsExpanded.hit();
        velkfuzz::check(!VELK::WordExpression::hasErrorExpansion(text), "an error expansion is refused");
        const size_t count = expression.getCount();
        for (size_t i = 0; i < count; i++) {
            velkfuzz::check(expression.getWords()[i] != nullptr && expression.getWord(i) == expression.getWords()[i],
                            "getWord gives the word");
        }
        velkfuzz::check(expression.getWord(count).empty(), "a word past the count is empty");
        if (plain) {
            velkfuzz::check(count == 1 && expression.getWord(0) == text, "a plain word expands to itself");
        }
    } catch (VELK::Exception&) {
        wordsRefused.hit();
    }
    size_t after = 0;
    while (environ[after] != nullptr) {
        after++;
    }
    velkfuzz::check(after == variables, "an expansion leaves this process's environment as it was");
    // Peeked, not reaped: the sanitizers' symbolizer may be a child too.
    siginfo_t ended = {};
    const int peeked = waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT);
    velkfuzz::check(peeked == -1 ? errno == ECHILD : ended.si_pid == 0, "no child of an expansion is left unreaped");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    velkfuzz::byFirstByte(data, size, [&](uint8_t mode, const uint8_t* bytes, size_t length) {
        switch (mode % 4) {
        case 0:
            jsonStrings(std::string_view(reinterpret_cast<const char*>(bytes), length));
            break;
        case 1:
            numbers(data, size);
            break;
        case 2:
            pattern(bytes, length);
            break;
        default:
            words(bytes, length);
            break;
        }
    });
    return 0;
}
