// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/List.h>
#include <velk++/ListEntryT.h>

namespace VELK {

// A singly linked list that appends at its tail. With autoDelete (the
// default) it owns its objects; otherwise they stay with their owner.
template <typename T> class LinkedListT : public List {
public:
    explicit LinkedListT(bool autoDelete_ = true) : head(nullptr), autoDelete(autoDelete_) {}

    LinkedListT(const LinkedListT&) = delete;
    LinkedListT& operator=(const LinkedListT&) = delete;

    ~LinkedListT() override { clear(); }

    // The inert Collection::add stays visible; a bare nullptr needs a cast to T*.
    using List::add;

    // NULL objects are stored too; display skips them.
    void add(T* object) {
        ListEntryT<T>* entry = new ListEntryT<T>(object);
        if (head == nullptr) {
            head = entry;
            return;
        }
        ListEntryT<T>* last = head;
        while (last->next != nullptr) {
            last = last->next;
        }
        last->next = entry;
    }

    int getLength() const override {
        int length = 0;
        for (const ListEntryT<T>* entry = head; entry != nullptr; entry = entry->next) {
            length++;
        }
        return length;
    }

    void display() override {
        for (ListEntryT<T>* entry = head; entry != nullptr; entry = entry->next) {
            if (entry->object != nullptr) {
                entry->object->display();
            }
        }
    }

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
    }

    // Selection sort that swaps objects between entries. ASCENDING picks the
    // greatest object for each place, so it leaves the greatest first;
    // DESCENDING leaves the least first. NULL objects end up last.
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

    ListEntryT<T>* getHead() { return head; }
    bool isAutoDelete() const { return autoDelete; }

private:
    ListEntryT<T>* head;
    bool autoDelete;
};

} // namespace VELK
