// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/StrDef.h>

#include <cassert>
#include <cstdarg>
#include <new>

namespace VELK {

// A growable NUL-terminated buffer. Growth is linear by `increment`, and the
// array is always cleared beyond the content.
template <typename T> class StringBufferT : public CommonObject {
public:
    StringBufferT(int size_, int increment_) : size(size_), increment(increment_), buffer(nullptr), position(0) {
        assert(size > 0);
        assert(increment > 0);
        buffer = new T[static_cast<size_t>(size) + 1];
        __memset(buffer, 0, static_cast<size_t>(size) + 1);
    }

    ~StringBufferT() override { delete[] buffer; }

    StringBufferT(const StringBufferT&) = delete;
    StringBufferT& operator=(const StringBufferT&) = delete;

    bool append(T ch) {
        if (position >= size && !grow(increment)) {
            return false;
        }
        buffer[position++] = ch;
        buffer[position] = 0;
        return true;
    }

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
            if (!grow(static_cast<int>(steps) * increment)) {
                return false;
            }
        }
        __memcpy(buffer + position, string, count);
        position += static_cast<int>(count);
        buffer[position] = 0;
        return true;
    }

    // One formatted piece, cut at 127 characters.
    bool appendFormat(const T* format, ...) {
        T piece[128];
        __memset(piece, 0, 128);
        va_list args;
        va_start(args, format);
        __vsnprintf(piece, 128, format, args);
        va_end(args);
        return append(piece);
    }

    void clear() {
        __memset(buffer, 0, static_cast<size_t>(size) + 1);
        position = 0;
    }

    const T* getBuffer() const { return buffer; }
    operator const T*() const { return buffer; }
    int getContentSize() const { return position; }
    int getSize() const { return size; }

private:
    bool grow(int by) {
        int capacity = size + by;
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
