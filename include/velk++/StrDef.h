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

inline size_t __strlen(const char* string) {
    assert(string);
    return strlen(string);
}

inline size_t __strlen(const wchar_t* string) {
    assert(string);
    return wcslen(string);
}

inline char* __strcpy(char* dest, const char* source) {
    assert(dest);
    assert(source);
    return strcpy(dest, source);
}

inline wchar_t* __strcpy(wchar_t* dest, const wchar_t* source) {
    assert(dest);
    assert(source);
    return wcscpy(dest, source);
}

inline int __strcmp(const char* string1, const char* string2) {
    assert(string1);
    assert(string2);
    return strcmp(string1, string2);
}

inline char* __memcpy(char* dest, const char* source, size_t count) {
    assert(dest);
    assert(source);
    assert(count > 0);
    return static_cast<char*>(memcpy(dest, source, count));
}

inline wchar_t* __memcpy(wchar_t* dest, const wchar_t* source, size_t count) {
    assert(dest);
    assert(source);
    assert(count > 0);
    return wmemcpy(dest, source, count);
}

inline char* __memset(char* dest, char ch, size_t size) {
    assert(dest);
    return static_cast<char*>(memset(dest, ch, size));
}

inline wchar_t* __memset(wchar_t* dest, wchar_t ch, size_t size) {
    assert(dest);
    return wmemset(dest, ch, size);
}

inline int __vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    assert(format);
    return vsnprintf(buffer, size, format, args);
}

inline int __vsnprintf(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
    assert(format);
    return vswprintf(buffer, size, format, args);
}

} // namespace VELK
