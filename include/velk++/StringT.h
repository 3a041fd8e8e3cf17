#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/StrDef.h>

#include <cassert>
#include <cstdio>
#include <cwchar>
#include <new>
#include <string>

namespace VELK {

// An owned NUL-terminated string. A null text ("no text") and the empty
// text "" are different states. Every copy is deep; nothing is shared.
template <typename T> class StringT : public CommonObject {
public:
    StringT() : length(0), text(nullptr) {}

    StringT(const T* string, bool deep) : length(0), text(nullptr) {
        assert(string);
        if (deep) {
            copy(string);
        } else {
            shallowCopy(const_cast<T*>(string));
        }
    }

    StringT(const StringT& other) : CommonObject(other), length(0), text(nullptr) {
        if (other.text != nullptr) {
            copy(other.text);
        }
    }

    ~StringT() override { clear(); }

    // Takes ownership of an array that came from array-new.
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

    // Copies exactly len characters; the source need not be terminated.
    void deepCopy(T* string, int len) {
        if (string == nullptr || len <= 0) {
            clear();
            return;
        }
        T* fresh = new (std::nothrow) T[static_cast<size_t>(len) + 1];
        if (fresh == nullptr) {
            Exception("Memory allocation error.").display();
            return;
        }
        __memcpy(fresh, string, static_cast<size_t>(len));
        fresh[len] = 0;
        // Allocate before freeing so that a source inside our own text stays valid.
        clear();
        text = fresh;
        length = len;
    }

    void clear() {
        delete[] text;
        text = nullptr;
        length = 0;
    }

    operator const T*() const { return text; }
    const T* getContents() const { return text; }
    int getLength() const { return length; }
    /// The text as a standard string ("" for no text).
    std::basic_string<T> str() const { return text != nullptr ? std::basic_string<T>(text) : std::basic_string<T>(); }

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

    StringT& operator=(const T* string) {
        if (string == nullptr) {
            clear();
        } else if (!copy(string)) {
            throw Exception("Failed to substitue a string");
        }
        return *this;
    }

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

    void display() override { print(true); }

    virtual int write() { return print(false); }

private:
    bool copy(const T* string) {
        assert(string);
        size_t len = __strlen(string);
        T* fresh = new (std::nothrow) T[len + 1];
        if (fresh == nullptr) {
            Exception("Memory allocation error.").display();
            return false;
        }
        __strcpy(fresh, string);
        // The copy is made, so the old text can go even when it was the source.
        delete[] text;
        text = fresh;
        length = static_cast<int>(len);
        return true;
    }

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
    int length;
    T* text;
};

} // namespace VELK
