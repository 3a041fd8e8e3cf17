// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>

namespace VELK {

// An array of object pointers that grows when an index past its end is used
// and deletes the objects it holds. T is a pointer to a CommonObject class.
template <typename T> class SmartArray : public CommonObject {
public:
    explicit SmartArray(size_t size_) : array(nullptr), size(0) {
        if (size_ == 0) {
            throw Exception("%s (%d) %s: Invalid argument %d", VELK_HERE, static_cast<int>(size_));
        }
        array = new T[size_]();
        this->size = size_;
    }

    SmartArray(const SmartArray&) = delete;
    SmartArray& operator=(const SmartArray&) = delete;

    ~SmartArray() override { clear(); }

    // A slot past the end makes the array grow to index + 100 slots first.
    // Storing an object in a slot hands it to the array.
    T& operator[](size_t index) {
        if (index >= size) {
            resize(index + 100);
        }
        return array[index];
    }

    // Keeps the first slots that fit; objects in slots cut off are deleted.
    bool resize(size_t n) {
        if (n == 0) {
            throw Exception("%s (%d) %s: Invalid argument", VELK_HERE);
        }
        T* fresh = new T[n]();
        for (size_t i = 0; i < size; i++) {
            if (i < n) {
                fresh[i] = array[i];
            } else if (array[i] != nullptr) {
                delete array[i];
            }
        }
        delete[] array;
        array = fresh;
        size = n;
        return true;
    }

    void clear() {
        for (size_t i = 0; array != nullptr && i < size; i++) {
            if (array[i] != nullptr) {
                delete array[i];
                array[i] = nullptr;
            }
        }
        delete[] array;
        array = nullptr;
        size = 0;
    }

    size_t getSize() const { return size; }

    // One line per slot: index and the slot's pointer as a number.
    void dump() override {
        for (size_t i = 0; i < size; i++) {
            printf("%d %ld\n", static_cast<int>(i), static_cast<long>(reinterpret_cast<intptr_t>(array[i])));
        }
    }

private:
    T* array;
    size_t size;
};

} // namespace VELK
