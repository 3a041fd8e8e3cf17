// SPDX-License-Identifier: MIT
#pragma once

namespace VELK {
namespace detail {

/// What descriptor owners once called just before close(2), so that an
/// event loop could drop a watch of that number. Loops no longer listen: a
/// registration handle unregisters before its owner's descriptor closes, and
/// a number closed behind a loop's back is caught by the loop's own check.
/// closing() does nothing; it stays while owners still name it.
///
/// Ownership: none. Errors: none. Thread-safety: any thread.
class CloseHook {
public:
    /// Nothing; kept for the owners that still call it.
    static void closing(int fd) noexcept { (void)fd; }
};

} // namespace detail
} // namespace VELK
