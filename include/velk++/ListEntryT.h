// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/EntryT.h>

namespace VELK {

/// One node of a linked list.
///
/// Ownership: deleting the entry deletes its object, so a list that does
/// not own its objects takes them out first. Errors: none; nothing throws
/// or asserts. Thread-safety: none; it belongs to one list.
/// \ingroup foundation
template <typename T> class ListEntryT : public EntryT<T> {
public:
    /// An entry holding `held` (may be NULL), linked to nothing.
    explicit ListEntryT(T* held = nullptr) : EntryT<T>(held), next(nullptr) {}

    /// Not copyable: the ListEntryT owns what it holds.
    ListEntryT(const ListEntryT&) = delete;
    /// Not assignable, for the same reason.
    ListEntryT& operator=(const ListEntryT&) = delete;

    /// Deletes the object when there is one.
    ~ListEntryT() override {
        if (this->object != nullptr) {
            delete this->object;
        }
    }

    /// The following entry, NULL for the last.
    ListEntryT* getNext() { return next; }
    /// Links `entry` as the following one (the list's own business).
    void setNext(ListEntryT* entry) { next = entry; }

    /// The following entry, NULL for the last.
    ListEntryT* next;
};

} // namespace VELK
