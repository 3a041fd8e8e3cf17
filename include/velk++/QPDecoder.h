// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Bytes.h>
#include <velk++/CommonObject.h>

#include <cassert>
#include <cstring>

namespace VELK {

/// Quoted-printable text back to bytes. Bad input never fails: an escape
/// cut off by the end of the text is dropped and a character that is not a
/// hexadecimal digit counts as -1 (so "=G1" gives 0xF1 and "=1G" 0xFF).
/// "=\n" is a soft line break; "=\r" is not one and decodes as an escape.
///
/// Ownership: holds only its flag; decoded arrays go to the caller (or to
/// the Bytes given). Errors: nothing throws but allocation; null result
/// pointers assert. Thread-safety: decode() keeps no state, so one decoder
/// may serve several threads; the digit table is a compile-time constant.
/// \ingroup text
class QPDecoder : public CommonObject {
    struct DigitTable {
        signed char of[256];
    };

    static constexpr DigitTable makeDigitTable() {
        DigitTable table{};
        const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < 256; i++) {
            table.of[i] = -1;
        }
        for (int i = 0; i < 16; i++) {
            unsigned char digit = static_cast<unsigned char>(digits[i]);
            table.of[digit] = static_cast<signed char>(i);
            if (digit >= 'A' && digit <= 'Z') {
                table.of[digit - 'A' + 'a'] = static_cast<signed char>(i); // either case
            }
        }
        return table;
    }

public:
    /// A decoder that reads "_" as a space when underscoreToSpace_ is true.
    explicit QPDecoder(bool underscoreToSpace_) : underscoreToSpace(underscoreToSpace_) {}

    /// Decodes text into a new array in *decoded and its length in
    /// *decodedLen; returns the length. The caller owns *decoded and releases
    /// it with delete[]; the bytes are followed by one zero byte. A null text
    /// gives null and 0.
    int decode(const char* text, unsigned char** decoded, unsigned int* decodedLen) {
        assert(decoded);
        assert(decodedLen);
        *decoded = nullptr;
        *decodedLen = 0;
        if (text == nullptr) {
            return 0;
        }
        size_t n = strlen(text);
        // Not value-initialised: the bytes past the decoded ones are cleared
        // at the end, which leaves the whole array as cleared as before
        // without writing the decoded part twice.
        unsigned char* out = new unsigned char[n + 1];
        const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
        const unsigned char underscore = underscoreToSpace ? ' ' : '_';

        // Each step depends on the one before (an escape takes three
        // characters), so a long text is cut into runs decoded side by side,
        // which the processor overlaps. A line feed always ends what it is
        // part of (a character, a soft break or an escape's last digit), so
        // a run may begin after any line feed. Run k writes from out + its
        // first character's offset, ahead of what the runs before it can
        // write, and is moved down into place afterwards.
        struct Run {
            size_t begin; // its first character
            size_t i;     // next character
            size_t end;   // its first character past the run
            size_t at;    // next byte out
        };
        Run runs[RUN_COUNT] = {};
        size_t runCount = 1;
        runs[0].begin = 0;
        if (n >= SPLIT_FROM) {
            for (size_t k = 1; k < RUN_COUNT; k++) {
                size_t from = n / RUN_COUNT * k;
                const void* feed = memchr(in + from, '\n', n - from);
                size_t begin =
                    feed == nullptr ? n : static_cast<size_t>(static_cast<const unsigned char*>(feed) - in) + 1;
                if (begin >= n) {
                    break;
                }
                if (begin > runs[runCount - 1].begin) {
                    runs[runCount++].begin = begin;
                }
            }
        }
        for (size_t k = 0; k < runCount; k++) {
            runs[k].i = runs[k].begin;
            runs[k].at = runs[k].begin;
            // Every run but the last ends after a line feed before the text's
            // end, so the two characters after any of its escapes are there.
            // The last one leaves its final two characters to the careful loop.
            runs[k].end = k + 1 < runCount ? runs[k + 1].begin : (n > 2 ? n - 2 : 0);
        }
        // Branch-free on the data: each step writes its byte (an escape's value
        // or the character) and advances by what it consumed; a soft break
        // writes a byte that is not counted. A step consumes at least one
        // character for each byte it counts, so at <= i and the store stays
        // inside the n + 1 bytes. Arithmetic rather than conditions, which the
        // compiler would turn back into branches that mispredict on escaped
        // binary data.
        auto step = [ in, out, underscore ](Run & run) __attribute__((always_inline)) {
            size_t i = run.i;
            unsigned char c = in[i];
            size_t isEscape = c == '=';
            size_t isSoftBreak = isEscape & (in[i + 1] == '\n');
            unsigned plain = c == '_' ? underscore : c;
            unsigned escaped = ((digitOf(in[i + 1]) << 4) | digitOf(in[i + 2])) & 0xFFu;
            unsigned mask = 0u - static_cast<unsigned>(isEscape);
            out[run.at] = static_cast<unsigned char>(plain ^ ((plain ^ escaped) & mask));
            run.at += 1 - isSoftBreak;
            run.i = i + 1 + 2 * isEscape - isSoftBreak;
        };
        if (runCount == RUN_COUNT) {
            while (runs[0].i < runs[0].end && runs[1].i < runs[1].end && runs[2].i < runs[2].end &&
                   runs[3].i < runs[3].end) {
                step(runs[0]);
                step(runs[1]);
                step(runs[2]);
                step(runs[3]);
            }
        }
        for (size_t k = 0; k < runCount; k++) {
            while (runs[k].i < runs[k].end) {
                step(runs[k]);
            }
        }
        Run& last = runs[runCount - 1];
        while (last.i < n) {
            unsigned char c = in[last.i];
            if (c == '=') {
                if (last.i + 1 < n && in[last.i + 1] == '\n') {
                    last.i += 2;
                    continue;
                }
                break; // fewer than two characters follow: the escape is cut off
            }
            out[last.at++] = c == '_' ? underscore : c;
            last.i += 1;
        }
        size_t count = runs[0].at;
        for (size_t k = 1; k < runCount; k++) {
            size_t written = runs[k].at - runs[k].begin;
            memmove(out + count, out + runs[k].begin, written);
            count += written;
        }
        memset(out + count, 0, n + 1 - count);
        *decoded = out;
        *decodedLen = static_cast<unsigned int>(count);
        return static_cast<int>(count);
    }

    /// Decodes text and hands the array to bytes; returns the length. An
    /// empty result leaves bytes as they were.
    int decode(const char* text, Bytes& bytes) {
        unsigned char* decoded = nullptr;
        unsigned int decodedLen = 0;
        decode(text, &decoded, &decodedLen);
        if (decodedLen == 0) {
            delete[] decoded;
            return 0;
        }
        bytes.shallowCopy(decoded, decodedLen);
        return static_cast<int>(decodedLen);
    }

    /// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
    static int toInteger(char c) {
        // Built by the compiler: a constant table needs no guard on each use,
        // and every escape digit is one load.
        static constexpr DigitTable values = makeDigitTable();
        return values.of[static_cast<unsigned char>(c)];
    }

    /// Whether "_" decodes to a space.
    bool getUnderscoreToSpace() const { return underscoreToSpace; }

private:
    // Runs a long text is decoded in side by side, and the length from which
    // it is cut into them.
    static constexpr size_t RUN_COUNT = 4;
    static constexpr size_t SPLIT_FROM = 4096;

    // A digit's value as unsigned, so that a bad digit's -1 shifts without
    // overflow and its low bits make the 0xF of the documented results.
    static unsigned digitOf(unsigned char c) { return static_cast<unsigned>(toInteger(static_cast<char>(c))); }

    bool underscoreToSpace;
};

} // namespace VELK
