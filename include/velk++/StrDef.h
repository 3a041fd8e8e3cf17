// SPDX-License-Identifier: MIT
#pragma once

#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>

// Checked wrappers of the C string and memory calls: a null pointer or an
// empty copy is a programming error and stops the program here, not later.
namespace VELK {

/// strlen() of a string that must not be null (asserted).
///
/// These checked helpers wrap the C string and memory calls: a null pointer or
/// an empty copy is a programming error and stops the program here, not later.
/// They own nothing, throw nothing and are as thread-safe as the calls they wrap.
inline size_t __strlen(const char* string) {
    assert(string);
    return strlen(string);
}

/// wcslen() of a wide string that must not be null (asserted).
inline size_t __strlen(const wchar_t* string) {
    assert(string);
    return wcslen(string);
}

/// strcpy() with both pointers asserted; dest must have room for source.
inline char* __strcpy(char* dest, const char* source) {
    assert(dest);
    assert(source);
    return strcpy(dest, source);
}

/// wcscpy() with both pointers asserted; dest must have room for source.
inline wchar_t* __strcpy(wchar_t* dest, const wchar_t* source) {
    assert(dest);
    assert(source);
    return wcscpy(dest, source);
}

/// strcmp() with both pointers asserted.
inline int __strcmp(const char* string1, const char* string2) {
    assert(string1);
    assert(string2);
    return strcmp(string1, string2);
}

/// memcpy() of count bytes, with both pointers and a count above 0 asserted.
inline char* __memcpy(char* dest, const char* source, size_t count) {
    assert(dest);
    assert(source);
    assert(count > 0);
    return static_cast<char*>(memcpy(dest, source, count));
}

/// wmemcpy() of count wide characters, with both pointers and a count above 0 asserted.
inline wchar_t* __memcpy(wchar_t* dest, const wchar_t* source, size_t count) {
    assert(dest);
    assert(source);
    assert(count > 0);
    return wmemcpy(dest, source, count);
}

/// memset() of size bytes, with dest asserted.
inline char* __memset(char* dest, char ch, size_t size) {
    assert(dest);
    return static_cast<char*>(memset(dest, ch, size));
}

/// wmemset() of size wide characters, with dest asserted.
inline wchar_t* __memset(wchar_t* dest, wchar_t ch, size_t size) {
    assert(dest);
    return wmemset(dest, ch, size);
}

/// vsnprintf() with the format asserted; the result is always terminated when size is above 0.
inline int __vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    assert(format);
    return vsnprintf(buffer, size, format, args);
}

/// vswprintf() with the format asserted; -1 when the text does not fit.
inline int __vsnprintf(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
    assert(format);
    return vswprintf(buffer, size, format, args);
}

} // namespace VELK
