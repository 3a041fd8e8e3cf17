// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <clocale>

namespace VELK {

/// Switches the process to a locale and leaves it there.
///
/// **Ownership:** holds nothing; the locale is the process's.
/// **Errors:** throws nothing, asserts nothing; a locale that does not exist
/// leaves the process's locale as it was.
/// **Thread safety:** setlocale() changes the whole process: make it in main()
/// before any thread starts.
/// \ingroup text
class Locale : public CommonObject {
public:
    /// Switches every category to the locale of the environment (LC_ALL, LANG, ...).
    Locale() { setlocale(LC_ALL, ""); }
    /// Switches one category (say LC_CTYPE) to the locale name.
    Locale(int category, const char* name) { setlocale(category, name); }
};

} // namespace VELK
