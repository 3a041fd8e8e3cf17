// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <clocale>

namespace VELK {

// Switches the process to the locale of its environment and leaves it there.
class Locale : public CommonObject {
public:
    Locale() { setlocale(LC_ALL, ""); }
    Locale(int category, const char* name) { setlocale(category, name); }
};

} // namespace VELK
