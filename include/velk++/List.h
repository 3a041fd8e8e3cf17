// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Collection.h>
#include <velk++/Sortable.h>

namespace VELK {

/// A collection that can be sorted; the sort itself is the subclass's.
///
/// Ownership: holds nothing itself. Errors: none; nothing throws or
/// asserts. Thread-safety: none of its own; see each list.
/// \ingroup foundation
class List : public Collection, public Sortable {
public:
    // Typed lists hide this add on purpose (their own takes a T*).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
    /// Adds an object through the list's own typed add when the object is of
    /// the list's kind (`addObject`); 1 when stored, 0 when refused, in
    /// which case the object stays with the caller.
    int add(CommonObject* object) override { return addObject(object); }
#pragma GCC diagnostic pop

    /// Sorts the objects; here nothing happens.
    void sort(SortDirection direction) override { (void)direction; }

protected:
    /// A typed list stores `object` here when it is of its kind and says so
    /// by 1; this plain list stores nothing and gives 0.
    virtual int addObject(CommonObject* object) {
        (void)object;
        return 0;
    }
};

} // namespace VELK
