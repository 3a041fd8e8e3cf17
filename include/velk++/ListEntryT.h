// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/EntryT.h>

namespace VELK {

// One node of a linked list. Deleting it deletes its object, so a list that
// does not own its objects takes them out first.
template <typename T> class ListEntryT : public EntryT<T> {
public:
    explicit ListEntryT(T* object_ = nullptr) : EntryT<T>(object_), next(nullptr) {}

    ListEntryT(const ListEntryT&) = delete;
    ListEntryT& operator=(const ListEntryT&) = delete;

    ~ListEntryT() override {
        if (this->object != nullptr) {
            delete this->object;
        }
    }

    ListEntryT* getNext() { return next; }
    void setNext(ListEntryT* entry) { next = entry; }

    ListEntryT* next;
};

} // namespace VELK
