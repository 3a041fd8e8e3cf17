// SPDX-License-Identifier: MIT
#pragma once

namespace VELK {

/// What a sortable container offers.
///
/// Ownership: holds nothing. Errors: none of its own. Thread-safety: none
/// of its own. Never deleted through this interface, so the destructor is
/// protected and `sort()` keeps the first slot.
/// \ingroup foundation
class Sortable {
public:
    /// The order of a sort.
    enum SortDirection {
        ASCENDING = 0, ///< The order of the container's ascending comparison.
        DESCENDING = 1 ///< The reverse of it.
    };

    /// Sorts the container in `direction`.
    virtual void sort(SortDirection direction) = 0;

protected:
    ~Sortable() {}
};

} // namespace VELK
