// SPDX-License-Identifier: MIT
#pragma once

// The escaper is public API now; the library's own headers keep this name.
#include <velk++/tool/Escape.h>

namespace VELK {
namespace detail {
using tool::escapeText;
} // namespace detail
} // namespace VELK
