// SPDX-License-Identifier: MIT
#pragma once

// The number parser is public API now; this name stays for the library's own headers.
#include <velk++/tool/ParseNumber.h>

namespace VELK {
namespace detail {
using tool::parseNumber;
} // namespace detail
} // namespace VELK
