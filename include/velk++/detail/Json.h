// SPDX-License-Identifier: MIT
#pragma once

// The JSON helpers are public API now; these names stay for older callers.
#include <velk++/tool/Json.h>

namespace VELK {
namespace detail {
using tool::jsonString;
using tool::jsonTime;
} // namespace detail
} // namespace VELK
