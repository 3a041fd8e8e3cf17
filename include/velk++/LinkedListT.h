// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/List.h>
#include <velk++/ListEntryT.h>

#include <climits>
#include <cstddef>

namespace VELK {

/// A singly linked list that appends at its tail.
///
/// Ownership: the list owns its entries. With autoDelete (the default) it
/// also owns its objects and deletes them with their entries; otherwise the
/// objects stay with their owner. The entries reached through `getHead()`
/// are the list's: a caller may walk them and read or change their objects,
/// never their links.
///
/// Errors: nothing throws (except `std::bad_alloc` from `add`, with the list
/// unchanged) and nothing asserts; NULL objects are allowed.
///
/// Thread-safety: none; one thread at a time per list.
///
/// Cost: the list keeps its last entry and its length, so `add` and
/// `getLength` take constant time; `sort` is a selection sort, n^2 / 2
/// comparisons.
/// \ingroup foundation
template <typename T> class LinkedListT : public List {
public:
    /// An empty list that owns its objects when `owning` is true.
    explicit LinkedListT(bool owning = true) : head(nullptr), tail(nullptr), count(0), autoDelete(owning) {}

    /// Not copyable: the LinkedListT owns what it holds.
    LinkedListT(const LinkedListT&) = delete;
    /// Not assignable, for the same reason.
    LinkedListT& operator=(const LinkedListT&) = delete;

    /// The same as `clear()`.
    ~LinkedListT() override { clear(); }

    // Hiding the untyped add is the point: through the list, add(NULL) and
    // add(nullptr) name this one alone, and an object of another kind does
    // not compile. Through a Collection it arrives at addObject.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
    /// Appends `object` after the last entry; NULL objects are stored too
    /// (`display` skips them).
    void add(T* object) {
        ListEntryT<T>* entry = new ListEntryT<T>(object);
        if (tail == nullptr) {
            head = entry;
        } else {
            tail->next = entry;
        }
        tail = entry;
        count++;
    }
#pragma GCC diagnostic pop

    /// The number of entries (at most INT_MAX is reported).
    int getLength() const override { return count < static_cast<size_t>(INT_MAX) ? static_cast<int>(count) : INT_MAX; }

    /// Displays each object from the first, skipping NULL ones.
    void display() override {
        for (ListEntryT<T>* entry = head; entry != nullptr; entry = entry->next) {
            if (entry->object != nullptr) {
                entry->object->display();
            }
        }
    }

    /// Deletes every entry (and, with autoDelete, its object).
    void clear() override {
        ListEntryT<T>* entry = head;
        while (entry != nullptr) {
            ListEntryT<T>* next = entry->next;
            if (!autoDelete) {
                entry->object = nullptr;
            }
            delete entry;
            entry = next;
        }
        head = nullptr;
        tail = nullptr;
        count = 0;
    }

    /// Selection sort that swaps objects between entries. ASCENDING picks the
    /// greatest object for each place, so it leaves the greatest first;
    /// DESCENDING leaves the least first; any other direction changes
    /// nothing. NULL objects end up last.
    void sort(SortDirection direction) override {
        if (getLength() < 2) {
            return;
        }
        for (ListEntryT<T>* place = head; place->next != nullptr; place = place->next) {
            ListEntryT<T>* candidate = place;
            for (ListEntryT<T>* entry = place->next; entry != nullptr; entry = entry->next) {
                if (entry->object == nullptr) {
                    continue;
                }
                if (candidate->object == nullptr) {
                    if (direction == ASCENDING || direction == DESCENDING) {
                        candidate = entry;
                    }
                    continue;
                }
                int order = entry->object->compare(candidate->object);
                if ((direction == ASCENDING && order > 0) || (direction == DESCENDING && order < 0)) {
                    candidate = entry;
                }
            }
            T* object = place->object;
            place->object = candidate->object;
            candidate->object = object;
        }
    }

    /// The first entry, or NULL for an empty list.
    ListEntryT<T>* getHead() { return head; }
    /// Whether the list owns its objects.
    bool isAutoDelete() const { return autoDelete; }

protected:
    // Reached through Collection::add: an object of another kind is refused
    // (and stays with the caller) rather than dropped.
    int addObject(CommonObject* object) override {
        T* typed = dynamic_cast<T*>(object);
        if (object != nullptr && typed == nullptr) {
            return 0;
        }
        add(typed);
        return 1;
    }

private:
    ListEntryT<T>* head;
    ListEntryT<T>* tail;
    size_t count;
    bool autoDelete;
};

} // namespace VELK
