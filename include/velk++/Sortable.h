// SPDX-License-Identifier: MIT
#pragma once

namespace VELK {

// What a sortable container offers. Never deleted through this interface,
// so the destructor is protected and sort() keeps the first slot.
class Sortable {
public:
    enum SortDirection { ASCENDING = 0, DESCENDING = 1 };

    virtual void sort(SortDirection direction) = 0;

protected:
    ~Sortable() {}
};

} // namespace VELK
