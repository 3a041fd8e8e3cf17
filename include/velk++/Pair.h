// SPDX-License-Identifier: MIT
#pragma once

namespace VELK {

// A plain {key, name} row; name tables are static arrays of these.
template <typename K, typename V> struct Pair {
    K first;
    V second;
};

} // namespace VELK
