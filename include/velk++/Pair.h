// SPDX-License-Identifier: MIT
#pragma once

namespace VELK {

/// A plain {key, name} row; name tables are static arrays of these.
///
/// Ownership: holds its two values as they are (a name is a pointer to a
/// static text, not owned). Errors: none. Thread-safety: constant tables
/// may be read from any thread.
/// \ingroup foundation
template <typename K, typename V> struct Pair {
    K first;  ///< The key.
    V second; ///< The value (the name).
};

} // namespace VELK
