// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/StrDef.h>

#include <cassert>
#include <climits>
#include <cstdarg>
#include <new>

namespace VELK {

/// A growable NUL-terminated text buffer, always cleared beyond the content.
///
/// Ownership: the buffer owns its character array and frees it with itself;
/// `getBuffer()` lends it until the next append or the buffer's end.
///
/// Errors: non-positive sizes and a null format are programming errors
/// (assertions). An append that needs more room than an allocation gives,
/// or a capacity past INT_MAX characters, returns false with the content
/// unchanged; nothing throws.
///
/// Thread-safety: none; one thread at a time per buffer.
///
/// Cost: growth is linear, `increment` characters at a time, and every
/// growth copies the whole content: building n characters one by one costs
/// about n^2 / (2 * increment) character copies (a 1 MB text with the
/// usual increment of 128 copies some 4 GB). A text whose length is known
/// should be given a size that holds it.
/// \ingroup text
template <typename T> class StringBufferT : public CommonObject {
public:
    /// An empty buffer of `capacity` characters that grows by `step`.
    StringBufferT(int capacity, int step) : size(capacity), increment(step), buffer(nullptr), position(0) {
        assert(size > 0);
        assert(increment > 0);
        buffer = new T[static_cast<size_t>(size) + 1];
        __memset(buffer, 0, static_cast<size_t>(size) + 1);
    }

    /// Frees the character array.
    ~StringBufferT() override { delete[] buffer; }

    /// Not copyable: the StringBufferT owns what it holds.
    StringBufferT(const StringBufferT&) = delete;
    /// Not assignable, for the same reason.
    StringBufferT& operator=(const StringBufferT&) = delete;

    /// Appends one character, growing by `increment` first when full; false
    /// when the growth fails, the content unchanged.
    bool append(T ch) {
        if (position >= size && !grow(static_cast<size_t>(increment))) {
            return false;
        }
        buffer[position++] = ch;
        buffer[position] = 0;
        return true;
    }

    /// Appends a NUL-terminated text (null appends nothing); false when the
    /// growth fails, with nothing of the text appended.
    bool append(const T* string) {
        if (string == nullptr) {
            return true;
        }
        size_t count = __strlen(string);
        if (count == 0) {
            return true;
        }
        // Grow once for the whole piece, still in steps of `increment`.
        size_t missing = static_cast<size_t>(position) + count;
        if (missing > static_cast<size_t>(size)) {
            size_t steps = (missing - static_cast<size_t>(size) + static_cast<size_t>(increment) - 1) /
                           static_cast<size_t>(increment);
            if (!grow(steps * static_cast<size_t>(increment))) {
                return false;
            }
        }
        __memcpy(buffer + position, string, count);
        position += static_cast<int>(count);
        buffer[position] = 0;
        return true;
    }

    /// Appends one formatted piece, cut at 127 characters.
    bool appendFormat(const T* format, ...) {
        T piece[128];
        __memset(piece, 0, 128);
        va_list args;
        va_start(args, format);
        __vsnprintf(piece, 128, format, args);
        va_end(args);
        return append(piece);
    }

    /// Empties the buffer, keeping its capacity.
    void clear() {
        __memset(buffer, 0, static_cast<size_t>(size) + 1);
        position = 0;
    }

    /// The NUL-terminated content.
    const T* getBuffer() const { return buffer; }
    /// The NUL-terminated content.
    operator const T*() const { return buffer; }
    /// The number of characters of content.
    int getContentSize() const { return position; }
    /// The capacity in characters, without the terminator.
    int getSize() const { return size; }

private:
    // Sizes are summed in size_t and checked against INT_MAX before any int
    // holds them: the fields stay ints, as the buffer's users read them.
    bool grow(size_t by) {
        if (by > static_cast<size_t>(INT_MAX - size)) {
            return false;
        }
        int capacity = size + static_cast<int>(by);
        T* fresh = new (std::nothrow) T[static_cast<size_t>(capacity) + 1];
        if (fresh == nullptr) {
            return false;
        }
        __memset(fresh, 0, static_cast<size_t>(capacity) + 1);
        if (position > 0) {
            __memcpy(fresh, buffer, static_cast<size_t>(position));
        }
        delete[] buffer;
        buffer = fresh;
        size = capacity;
        return true;
    }

    int size;
    int increment;
    T* buffer;
    int position;
};

} // namespace VELK
