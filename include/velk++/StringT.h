// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/StrDef.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

namespace VELK {

/// An owned NUL-terminated string of T (char or wchar_t).
///
/// A null text ("no text") and the empty text "" are different states. Every
/// copy is deep; nothing is shared between two strings.
///
/// **Ownership:** owns its character array and deletes it when the text is
/// replaced or cleared and in the destructor. A short copied text is kept in
/// the object itself, with no array of its own; an array handed over by
/// shallowCopy() is always kept as it is.
/// **Errors:** a null source in the constructor asserts. An assignment that
/// cannot allocate throws Exception ("Failed to substitue a string"); a
/// deepCopy() that cannot allocate prints "Memory allocation error." and leaves
/// the string as it was.
/// **Thread safety:** none; one object is used by one thread at a time.
/// \ingroup text
template <typename T> class StringT : public CommonObject {
public:
    /// A string without text.
    StringT() : length(0), text(nullptr) {}

    /// Copies string (deep), or takes over the array string points to (not deep).
    StringT(const T* string, bool deep) : length(0), text(nullptr) {
        assert(string);
        if (deep) {
            copy(string);
        } else {
            shallowCopy(const_cast<T*>(string));
        }
    }

    /// A deep copy of other.
    StringT(const StringT& other) : CommonObject(other), length(0), text(nullptr) {
        if (other.text != nullptr) {
            copy(other.text);
        }
    }

    /// Takes other's text; other is left without text.
    StringT(StringT&& other) noexcept : CommonObject(other), length(other.length), text(other.text) {
        if (other.text == other.local) {
            __memcpy(local, other.local, static_cast<size_t>(length) + 1);
            text = local;
        }
        other.text = nullptr;
        other.length = 0;
    }

    /// Deletes the text.
    ~StringT() override { clear(); }

    /// Takes ownership of string, an array that came from new[]; null clears.
    void shallowCopy(T* string) {
        if (string == nullptr) {
            clear();
            return;
        }
        if (string != text) {
            clear();
        }
        text = string;
        length = static_cast<int>(__strlen(string));
    }

    /// Copies exactly len characters and a NUL; the source need not be terminated.
    void deepCopy(T* string, int len) {
        if (string == nullptr || len <= 0) {
            clear();
            return;
        }
        T* fresh = reserve(static_cast<size_t>(len));
        if (fresh == nullptr) {
            Exception("Memory allocation error.").display();
            return;
        }
        moveChars(fresh, string, static_cast<size_t>(len));
        fresh[len] = 0;
        adopt(fresh, static_cast<size_t>(len));
    }

    /// Deletes the text; the string then has none.
    void clear() {
        release();
        text = nullptr;
        length = 0;
    }

    /// The text, null when there is none.
    operator const T*() const { return text; }
    /// The text, owned by the string; null when there is none.
    const T* getContents() const { return text; }
    /// The number of characters, without the NUL.
    int getLength() const { return length; }
    /// The text as a standard string ("" for no text).
    std::basic_string<T> str() const { return text != nullptr ? std::basic_string<T>(text) : std::basic_string<T>(); }

    /// Replaces the text with a deep copy of other's; throws Exception when out of memory.
    StringT& operator=(const StringT& other) {
        if (this == &other) {
            return *this;
        }
        if (other.text == nullptr) {
            clear();
        } else if (!copy(other.text)) {
            throw Exception("Failed to substitue a string");
        }
        return *this;
    }

    /// Replaces the text with a copy of string (null clears); throws Exception when out of memory.
    StringT& operator=(const T* string) {
        if (string == nullptr) {
            clear();
        } else if (!copy(string)) {
            throw Exception("Failed to substitue a string");
        }
        return *this;
    }

    /// The C comparison of the two texts (0 when equal); 1 when both have no text,
    /// 0 when only one has none or other is null. other must be a StringT of the same T.
    int compare(CommonObject* other) override {
        if (other == nullptr) {
            return 0;
        }
        StringT* that = static_cast<StringT*>(other);
        if (text == nullptr && that->text == nullptr) {
            return 1;
        }
        if (text == nullptr || that->text == nullptr) {
            return 0;
        }
        return compareTexts(text, that->text);
    }

    /// Prints the text and a newline; byte text follows the orientation standard
    /// output already has, wide text makes it wide-oriented.
    void display() override { print(true); }

    /// Prints the text without a newline; the count printf() returned.
    virtual int write() { return print(false); }

private:
    bool copy(const T* string) {
        assert(string);
        size_t len = __strlen(string);
        T* fresh = reserve(len);
        if (fresh == nullptr) {
            Exception("Memory allocation error.").display();
            return false;
        }
        moveChars(fresh, string, len + 1);
        adopt(fresh, len);
        return true;
    }

    // Room for len characters and a NUL: the object's own when they fit
    // (most names and numbers do, and a string is made for each), else a new
    // array; null when that cannot be had.
    T* reserve(size_t len) { return len < LOCAL ? local : new (std::nothrow) T[len + 1]; }

    // Makes fresh (from reserve(), already filled) the text. The old one goes
    // only now, so a source inside it stayed valid for the copy.
    void adopt(T* fresh, size_t len) {
        if (fresh != text) {
            release();
        }
        text = fresh;
        length = static_cast<int>(len);
    }

    void release() {
        if (text != local) {
            delete[] text;
        }
    }

    // The source may lie in the object's own room (a copy of part of itself).
    static void moveChars(T* to, const T* from, size_t count) { memmove(to, from, count * sizeof(T)); }

    static int compareTexts(const char* a, const char* b) { return __strcmp(a, b); }
    static int compareTexts(const wchar_t* a, const wchar_t* b) { return wcscmp(a, b); }

    // A string without text prints as the empty text.
    int print(bool newline) { return printText(text != nullptr ? text : emptyOf(text), newline); }
    static const char* emptyOf(const char*) { return ""; }
    static const wchar_t* emptyOf(const wchar_t*) { return L""; }

    // Byte text follows the orientation standard output already has.
    static int printText(const char* s, bool newline) {
        if (fwide(stdout, 0) > 0) {
            return newline ? wprintf(L"%s\n", s) : wprintf(L"%s", s);
        }
        return newline ? puts(s) : printf("%s", s);
    }

    // Wide text makes standard output wide-oriented.
    static int printText(const wchar_t* s, bool newline) {
        fwide(stdout, 1);
        return newline ? wprintf(L"%ls\n", s) : wprintf(L"%ls", s);
    }

protected:
    /// The number of characters in text, without the NUL.
    int length;
    /// The owned characters, NUL-terminated; null when there is no text.
    T* text;

private:
    // Characters (with the NUL) that fit in the object itself.
    static constexpr size_t LOCAL = 24 / sizeof(T);
    T local[LOCAL];
};

} // namespace VELK
