// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Exception.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <regex.h>
#include <string>
#include <string_view>
#include <vector>

namespace VELK {

/// A compiled GNU regular pattern, matched from the first character of a
/// string. The object is the re_pattern_buffer itself, so its address goes
/// straight to the C library. The syntax comes from re_syntax_options as it
/// stands when the pattern is compiled.
///
/// The C library compiles a repetition by copying what it repeats, so
/// stacked and nested repetitions cost it exponential time and memory ("KR"
/// and 22 '+' take gigabytes), and a run of parts that may match nothing
/// ("a{0,32767}", "a*{32767}") a quadratic amount. A pattern is refused
/// before the C library sees it when its repetitions nest or stack more than
/// MAX_REPETITION_DEPTH deep, copy it to more than MAX_COPIES parts beyond
/// its own length, make runs of such parts whose squared lengths add up
/// past MAX_OPTIONAL_RUNS ("a{0,512}" is the longest single run; POSIX asks
/// for counts up to 255), or copy a part that may match nothing in more than
/// one way more than MAX_AMBIGUOUS_COPIES times ("((a*)?)+{1,12}").
///
/// Ownership: the compiled buffer is allocated by the C library and released
/// by the destructor (regfree). Errors: a null or invalid pattern, a null
/// string, a negative length, no match and an internal error throw
/// Exception. Thread-safety: re_syntax_options is process-wide; compile on
/// one thread; a pattern is not shared while it is matched.
/// \ingroup text
class RegularPattern : public re_pattern_buffer {
public:
    /// Compiles a NUL-terminated pattern.
    explicit RegularPattern(const char* pattern) {
        // Cleared, so the C library allocates (and owns) the compiled buffer.
        memset(static_cast<re_pattern_buffer*>(this), 0, sizeof(re_pattern_buffer));
        if (pattern == nullptr) {
            sys::reject(0, VELK_HERE, "Invalid argument. pattern is NULL");
        }
        const std::string excess = repetitionExcess(pattern);
        if (!excess.empty()) {
            sys::reject(0, VELK_HERE, "Failed to re_compile_pattern for pattern:\"%s\": %s",
                        tool::escapeText(pattern).c_str(), excess.c_str());
        }
        if (re_compile_pattern(pattern, strlen(pattern), this) != nullptr) {
            // No destructor runs for a constructor that throws.
            regfree(this);
            sys::reject(0, VELK_HERE, "Failed to re_compile_pattern for pattern:\"%s\"",
                        tool::escapeText(pattern).c_str());
        }
    }

    /// Compiles the bytes of pattern (which need no NUL).
    explicit RegularPattern(std::string_view pattern) : RegularPattern(std::string(pattern).c_str()) {}

    /// Releases the compiled buffer.
    ~RegularPattern() { regfree(this); }

    RegularPattern(const RegularPattern&) = delete;
    RegularPattern& operator=(const RegularPattern&) = delete;

    /// How deep repetitions may nest or stack ("(a+)*" is 2 deep).
    static constexpr unsigned MAX_REPETITION_DEPTH = 8;
    /// How many parts repetitions may copy a pattern to beyond its length
    /// (one more than the C library's largest count: "a{32767}" compiles).
    static constexpr uint64_t MAX_COPIES = 32768;
    /// The most the squared lengths of the runs of parts that may match
    /// nothing may add up to (the compiler links each such part to every
    /// later one of its run; "a{0,512}" and "a*" 512 times reach it).
    static constexpr uint64_t MAX_OPTIONAL_RUNS = 262144;
    /// How many copies may be made of a piece that may match nothing in more
    /// than one way: the compiler's time doubles with each ("(.{0,5})?{30,}"
    /// takes it minutes).
    static constexpr uint64_t MAX_AMBIGUOUS_COPIES = 12;

    /// Why pattern's repetitions are past the bounds above when compiled
    /// with syntax, "" when they are not. Reads the pattern as the C library
    /// does under that syntax; a pattern it would refuse anyway may be
    /// counted either way.
    static std::string repetitionExcess(std::string_view pattern, reg_syntax_t syntax = re_syntax_options) {
        std::vector<Frame> frames(1);
        const bool bkParens = (syntax & RE_NO_BK_PARENS) == 0;
        const bool bkVbar = (syntax & RE_NO_BK_VBAR) == 0;
        const bool plusQm = (syntax & RE_LIMITED_OPS) == 0;
        const bool bkPlusQm = (syntax & RE_BK_PLUS_QM) != 0;
        const bool intervals = (syntax & RE_INTERVALS) != 0;
        const bool bkBraces = (syntax & RE_NO_BK_BRACES) == 0;
        for (size_t i = 0; i < pattern.size(); i++) {
            Frame& frame = frames.back();
            const bool escaped = pattern[i] == '\\' && i + 1 < pattern.size();
            const char c = escaped ? pattern[++i] : pattern[i];
            uint64_t least = 0;
            uint64_t most = 0; // UINT64_MAX: no upper bound
            if (c == '[' && !escaped) {
                i = bracketEnd(pattern, i, syntax);
                frame.atom();
            } else if (c == '(' && escaped == bkParens) {
                frames.emplace_back();
            } else if (c == ')' && escaped == bkParens && frames.size() > 1) {
                Cost group = frames.back().total();
                frames.pop_back();
                frames.back().operand(group);
            } else if ((c == '|' && escaped == bkVbar && plusQm) ||
                       (c == '\n' && !escaped && (syntax & RE_NEWLINE_ALT) != 0)) {
                frame.alternative();
            } else if (c == '*' && !escaped) {
                frame.repeat(0, UINT64_MAX);
            } else if ((c == '+' || c == '?') && escaped == bkPlusQm && plusQm) {
                frame.repeat(c == '+' ? 1 : 0, c == '+' ? UINT64_MAX : 1);
            } else if (c == '{' && escaped == bkBraces && intervals && interval(pattern, i, bkBraces, least, most)) {
                frame.repeat(least, most);
            } else {
                frame.atom();
            }
        }
        while (frames.size() > 1) { // never closed: the C library refuses it anyway
            Cost group = frames.back().total();
            frames.pop_back();
            frames.back().operand(group);
        }
        const Cost whole = frames.back().total();
        char text[128] = "";
        if (whole.depth > MAX_REPETITION_DEPTH) {
            snprintf(text, sizeof(text), "repetitions nested %u deep (at most %u)", whole.depth, MAX_REPETITION_DEPTH);
        } else if (whole.size > MAX_COPIES + pattern.size()) {
            snprintf(text, sizeof(text), "repetitions copy it to %llu parts (at most %llu more than its length)",
                     static_cast<unsigned long long>(whole.size), static_cast<unsigned long long>(MAX_COPIES));
        } else if (whole.closed() > MAX_OPTIONAL_RUNS) {
            snprintf(text, sizeof(text), "runs of parts that may match nothing weigh %llu (at most %llu)",
                     static_cast<unsigned long long>(whole.closed()),
                     static_cast<unsigned long long>(MAX_OPTIONAL_RUNS));
        } else if (whole.ambiguous > MAX_AMBIGUOUS_COPIES) {
            snprintf(text, sizeof(text),
                     "repetitions copy a part that may match nothing in more than one way %llu times (at most %llu)",
                     static_cast<unsigned long long>(whole.ambiguous),
                     static_cast<unsigned long long>(MAX_AMBIGUOUS_COPIES));
        }
        return text;
    }

    /// The number of characters matched from position 0 of the first length
    /// bytes of string (0 is a match too; no NUL is needed). registers should
    /// be empty: the C library allocates their arrays.
    int match(const char* string, int length, re_registers* registers) {
        if (string == nullptr) {
            sys::reject(0, VELK_HERE, "Invalid argument: string1 is NULL");
        }
        if (length < 0) {
            sys::reject(0, VELK_HERE, "Invalid argument: length %d", length);
        }
        regoff_t rc = re_match(this, string, length, 0, registers);
        if (rc == -1) {
            // Only the bytes given are shown, escaped.
            sys::reject(0, VELK_HERE, "Didn't match: \"%s\"",
                        tool::escapeText(string, static_cast<size_t>(length)).c_str());
        }
        if (rc == -2) {
            sys::reject(0, VELK_HERE, "Internal error");
        }
        return static_cast<int>(rc);
    }

    /// match over every byte of text (at most INT_MAX of them).
    int match(std::string_view text, re_registers* registers) {
        if (text.size() > static_cast<size_t>(INT_MAX)) {
            sys::reject(0, VELK_HERE, "Invalid argument: length %zu", text.size());
        }
        return match(text.data() != nullptr ? text.data() : "", static_cast<int>(text.size()), registers);
    }

private:
    static uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
    static uint64_t times(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

    // What a piece of pattern costs the compiler: its parts once copied,
    // the repetitions nested in it, and its runs of parts that may match
    // nothing, counted in parts: the runs at its start and end, still open
    // to what comes beside it (one run, the whole piece, when it may match
    // nothing itself), and the squared lengths of the runs closed inside it.
    struct Cost {
        uint64_t size = 0;
        unsigned depth = 0;
        bool empty = false; // may match nothing
        uint64_t lead = 0;
        uint64_t trail = 0;
        uint64_t inside = 0;
        // Copies made of a piece that may match nothing in more than one way
        // (a repetition that may match nothing more, of one that already
        // may: "(a*)+", "(.{0,5})?"); 0 when there is none.
        uint64_t ambiguous = 0;

        uint64_t closed() const {
            return empty ? add(inside, times(lead, lead)) : add(inside, add(times(lead, lead), times(trail, trail)));
        }
        // This piece, then next.
        void then(const Cost& next) {
            size = add(size, next.size);
            depth = std::max(depth, next.depth);
            ambiguous = std::max(ambiguous, next.ambiguous);
            inside = add(inside, next.inside);
            if (empty && next.empty) {
                lead = trail = add(lead, next.lead);
            } else if (empty) {
                lead = add(lead, next.lead);
                trail = next.trail;
            } else if (next.empty) {
                trail = add(trail, next.lead);
            } else {
                inside = add(inside, times(add(trail, next.lead), add(trail, next.lead)));
                trail = next.trail;
            }
            empty = empty && next.empty;
        }
        // This piece or other.
        void orElse(const Cost& other) {
            size = add(size, other.size);
            depth = std::max(depth, other.depth);
            ambiguous = std::max(ambiguous, other.ambiguous);
            inside = add(inside, other.inside);
            lead = std::max(lead, other.lead);
            trail = std::max(trail, other.trail);
            empty = empty || other.empty;
            if (empty) {
                lead = trail = size;
            }
        }
        // "{least,most}" of this piece; most UINT64_MAX when unbounded.
        void repeat(uint64_t least, uint64_t most) {
            const bool bounded = most != UINT64_MAX;
            const uint64_t optional = bounded ? (most > least ? most - least : 0) : 1;
            const uint64_t copies = bounded ? std::max<uint64_t>(most, 1) : add(least, 1);
            Cost result;
            if (empty) {
                result = *this; // every copy lies in the one run
                result.inside = times(inside, copies);
            } else {
                result.empty = true; // until a mandatory copy comes
                for (uint64_t k = 0; k < std::min<uint64_t>(least, 2); k++) {
                    result.then(*this);
                }
                if (least > 2) { // each further copy closes a run between two
                    const uint64_t join = add(trail, lead);
                    result.inside = add(result.inside, times(least - 2, add(inside, times(join, join))));
                }
                if (optional > 0) {
                    Cost skippable;
                    skippable.empty = true;
                    skippable.lead = skippable.trail = times(optional, size);
                    skippable.inside = times(optional, closed());
                    result.then(skippable);
                }
            }
            result.size = times(size, copies);
            result.depth = depth + 1;
            if (ambiguous > 0) {
                result.ambiguous = times(ambiguous, copies);
            } else if (empty && optional > 0) {
                result.ambiguous = copies;
            }
            if (result.empty) {
                result.lead = result.trail = result.size;
            }
            *this = result;
        }
    };

    // The empty piece, which the first operand of an alternative follows.
    static Cost nothing() {
        Cost cost;
        cost.empty = true;
        return cost;
    }

    // A group being read: its alternatives before this one, the current
    // alternative's finished operands, and its last operand, which a
    // repetition that follows applies to.
    struct Frame {
        Cost before;
        bool hasBefore = false;
        Cost done = nothing();
        Cost last;
        bool hasLast = false;

        void operand(Cost cost) {
            finishLast();
            last = cost;
            last.size = add(last.size, 1); // the group or the atom itself
            if (last.empty) {
                last.lead = last.trail = last.size;
            }
            hasLast = true;
        }
        void atom() { operand(Cost{}); }
        void alternative() {
            finishLast();
            if (hasBefore) {
                before.orElse(done);
            } else {
                before = done;
                hasBefore = true;
            }
            done = nothing();
        }
        // A repetition with nothing before it is an ordinary character.
        void repeat(uint64_t least, uint64_t most) {
            if (!hasLast) {
                atom();
            }
            last.repeat(least, most);
        }
        Cost total() {
            alternative();
            return before;
        }

    private:
        void finishLast() {
            if (hasLast) {
                done.then(last);
                hasLast = false;
            }
        }
    };

    // The index of the ']' that closes the list opening at pattern[open]
    // (the last index when none does).
    static size_t bracketEnd(std::string_view pattern, size_t open, reg_syntax_t syntax) {
        size_t i = open + 1;
        if (i < pattern.size() && pattern[i] == '^') {
            i++;
        }
        if (i < pattern.size() && pattern[i] == ']') {
            i++; // a ']' first is one of the list
        }
        for (; i < pattern.size(); i++) {
            const char c = pattern[i];
            const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
            if (c == ']') {
                return i;
            }
            if (c == '\\' && (syntax & RE_BACKSLASH_ESCAPE_IN_LISTS) != 0 && next != '\0') {
                i++;
            } else if (c == '[' && (next == '.' || next == '=' || (next == ':' && (syntax & RE_CHAR_CLASSES) != 0))) {
                const char closing[] = {next, ']', '\0'};
                const size_t end = pattern.find(closing, i + 2);
                if (end == std::string_view::npos) {
                    return pattern.size() - 1;
                }
                i = end + 1;
            }
        }
        return pattern.size() - 1;
    }

    // Reads "n}", "n,}", ",m}", "n,m}" (or with "\\}") after the brace at
    // pattern[at]; moves at to the closing brace. False when it is none.
    static bool interval(std::string_view pattern, size_t& at, bool bkBraces, uint64_t& least, uint64_t& most) {
        size_t i = at + 1;
        auto number = [&](uint64_t& value) {
            const size_t start = i;
            value = 0;
            for (; i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9'; i++) {
                value = add(times(value, 10), static_cast<uint64_t>(pattern[i] - '0'));
            }
            return i > start;
        };
        const bool hasLeast = number(least);
        most = least;
        if (i < pattern.size() && pattern[i] == ',') {
            i++;
            if (!number(most)) {
                most = UINT64_MAX;
            }
        } else if (!hasLeast) {
            return false;
        }
        if (bkBraces) {
            if (pattern.compare(i, 2, "\\}") != 0) {
                return false;
            }
            i++;
        } else if (i >= pattern.size() || pattern[i] != '}') {
            return false;
        }
        at = i;
        return true;
    }
};

} // namespace VELK
