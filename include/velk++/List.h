// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Collection.h>
#include <velk++/Sortable.h>

namespace VELK {

// A collection that can be sorted; the sort itself is the subclass's.
class List : public Collection, public Sortable {
public:
    void sort(SortDirection direction) override { (void)direction; }
};

} // namespace VELK
