// SPDX-License-Identifier: MIT
#pragma once

// The output check is public API now; this name stays for the library's own headers.
#include <velk++/tool/OutputCheck.h>

namespace VELK {
namespace detail {
using tool::closeWritten;
using tool::OutputCheck;
} // namespace detail
} // namespace VELK
