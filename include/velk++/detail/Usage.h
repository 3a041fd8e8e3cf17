// SPDX-License-Identifier: MIT
#pragma once

// The usage helper is public API now; this name stays for the library's own headers.
#include <velk++/tool/Usage.h>

namespace VELK {
namespace detail {
using tool::Usage;
} // namespace detail
} // namespace VELK
