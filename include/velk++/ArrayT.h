// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Sortable.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace VELK {

// An owned array of plain values that grows when an index past its end is
// used. capacity and size are kept equal by every operation.
template <typename T> class ArrayT : public CommonObject, public Sortable {
public:
    static constexpr size_t DEFAULT_SIZE = 100;
    static constexpr size_t AUTO_INCREMENT = 100;

    // Cleared so that a fresh array never hands out indeterminate values.
    ArrayT() : capacity(DEFAULT_SIZE), size(DEFAULT_SIZE), array(new T[DEFAULT_SIZE]()) {}

    ArrayT(T* ar, size_t s) : capacity(s), size(s), array(nullptr) { deepCopy(ar, s); }

    ArrayT(const ArrayT& other) : CommonObject(other), Sortable(), capacity(0), size(0), array(nullptr) {
        if (other.array != nullptr && other.size > 0) {
            copy(other);
        }
    }

    ArrayT& operator=(const ArrayT& other) {
        if (this != &other) {
            if (other.array != nullptr && other.size > 0) {
                copy(other);
            } else {
                clear();
            }
        }
        return *this;
    }

    ~ArrayT() override { clear(); }

    void deepCopy(T* arr, size_t s) {
        assert(arr);
        assert(s > 0);
        T* fresh = new T[s];
        for (size_t i = 0; i < s; i++) {
            fresh[i] = arr[i];
        }
        // Copied before the old array goes, so a source inside it stays valid.
        T* old = array;
        array = fresh;
        size = capacity = s;
        delete[] old;
    }

    // Takes ownership of an array that came from array-new.
    void shallowCopy(T* arr, size_t s) {
        assert(arr);
        if (array != arr) {
            delete[] array;
        }
        array = arr;
        size = capacity = s;
    }

    bool copy(const ArrayT<T>& other) {
        const T* ar = other.array;
        assert(ar);
        assert(other.size > 0);
        if (&other == this) {
            return true;
        }
        T* fresh = new (std::nothrow) T[other.size];
        if (fresh == nullptr) {
            puts(Exception("Failed to allocate a memory").toString());
            return false;
        }
        memcpy(static_cast<void*>(fresh), ar, other.size * sizeof(T));
        if (array != ar) {
            delete[] array;
        }
        array = fresh;
        size = capacity = other.size;
        return true;
    }

    void clear() {
        delete[] array;
        array = nullptr;
        size = capacity = 0;
    }

    T* getArray() { return array; }
    size_t getSize() const { return size; }
    bool isEmpty() const { return size == 0; }

    // Grows to pos + AUTO_INCREMENT elements when pos is past the end.
    T& operator[](size_t pos) {
        if (pos < size) {
            if (array == nullptr) {
                array = new T[size]();
                capacity = size;
            }
            return array[pos];
        }
        resize(pos + AUTO_INCREMENT);
        if (pos >= size) {
            throw Exception("%s (%d) %s: Index:out of range, %d", VELK_HERE, static_cast<int>(pos));
        }
        return array[pos];
    }

    // New elements are zero; when shrinking only what fits is kept.
    bool resize(size_t n) {
        if (n == 0) {
            throw Exception("%s (%d) %s: Invalid argument", VELK_HERE);
        }
        T* fresh = new (std::nothrow) T[n];
        if (fresh == nullptr) {
            return false;
        }
        memset(static_cast<void*>(fresh), 0, n * sizeof(T));
        size_t keep = size < n ? size : n;
        if (array != nullptr && keep > 0) {
            memcpy(static_cast<void*>(fresh), array, keep * sizeof(T));
        }
        delete[] array;
        array = fresh;
        size = capacity = n;
        return true;
    }

    // The printf format of one element of v bytes: "%02x " for a byte.
    virtual void getFormat(char* format, size_t length, size_t v) {
        assert(format);
        assert(length >= 128);
        snprintf(format, length, "%%0%dx ", static_cast<int>(v * 2));
    }

    void sort(SortDirection direction) override {
        if (array == nullptr || size < 2) {
            return;
        }
        if (direction == ASCENDING) {
            qsort(array, size, sizeof(T), ascending);
        } else if (direction == DESCENDING) {
            qsort(array, size, sizeof(T), descending);
        }
    }

    using CommonObject::compare;

    static int compare(const T* a, const T* b) {
        if (*a == *b) {
            return 0;
        }
        return *a < *b ? -1 : 1;
    }

    static int _compare(const T* a, const T* b) {
        if (*a == *b) {
            return 0;
        }
        return *a < *b ? 1 : -1;
    }

private:
    // qsort wants void pointers; calling through a cast function type is undefined.
    static int ascending(const void* a, const void* b) {
        return compare(static_cast<const T*>(a), static_cast<const T*>(b));
    }
    static int descending(const void* a, const void* b) {
        return _compare(static_cast<const T*>(a), static_cast<const T*>(b));
    }

protected:
    size_t capacity;
    size_t size;
    T* array;
};

} // namespace VELK
