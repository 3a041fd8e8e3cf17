// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Sortable.h>
#include <velk++/sys/Error.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace VELK {

/// An owned array of plain values that grows when an index past its end is
/// used; `capacity` and `size` are kept equal by every operation.
///
/// Ownership: the array owns its elements' storage (array-new) and frees it
/// in `clear()` and the destructor; `shallowCopy` adopts the caller's array.
///
/// Errors: `resize(0)`, and an index or size that no array of `T` can hold
/// (growth past `maxSize()`), throw "Invalid argument" before anything
/// changes; an index that a failed allocation could not reach throws
/// "Index:out of range, %d". Null arrays, non-positive sizes and short
/// format buffers are programming errors (assertions).
///
/// Thread-safety: none; one thread at a time per array.
///
/// Cost: growing past the end adds `AUTO_INCREMENT` (100) elements and
/// copies the whole array, so filling n elements one index at a time costs
/// about n^2 / 200 element copies; `resize` once to the final size instead.
/// \ingroup foundation
template <typename T> class ArrayT : public CommonObject, public Sortable {
public:
    /// Elements of a default-constructed array.
    static constexpr size_t DEFAULT_SIZE = 100;
    /// Elements added past an index beyond the end.
    static constexpr size_t AUTO_INCREMENT = 100;

    /// 100 elements, cleared so that a fresh array never hands out
    /// indeterminate values.
    ArrayT() : capacity(DEFAULT_SIZE), size(DEFAULT_SIZE), array(new T[DEFAULT_SIZE]()) {}

    /// A deep copy of the `s` elements at `ar`.
    ArrayT(T* ar, size_t s) : capacity(s), size(s), array(nullptr) { deepCopy(ar, s); }

    /// A deep copy of another array (empty when that one is empty).
    ArrayT(const ArrayT& other) : CommonObject(other), Sortable(), capacity(0), size(0), array(nullptr) {
        if (other.array != nullptr && other.size > 0) {
            copy(other);
        }
    }

    /// Replaces the contents with a deep copy of another array's.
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

    /// Frees the elements.
    ~ArrayT() override { clear(); }

    /// Replaces the contents with a copy of the `s` elements at `arr`.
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

    /// Takes ownership of `arr`, an array of `s` elements from array-new.
    void shallowCopy(T* arr, size_t s) {
        assert(arr);
        if (array != arr) {
            delete[] array;
        }
        array = arr;
        size = capacity = s;
    }

    /// Replaces the contents with a copy of another array's; false (and a
    /// printed message) when the allocation fails, the contents unchanged.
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

    /// Frees the elements; the array is then empty.
    void clear() {
        delete[] array;
        array = nullptr;
        size = capacity = 0;
    }

    /// The elements (null when empty); still owned by the array.
    T* getArray() { return array; }
    /// The number of elements.
    size_t getSize() const { return size; }
    /// Whether the array has no elements.
    bool isEmpty() const { return size == 0; }

    /// The most elements an array can have: the largest array of T an
    /// allocation can describe.
    static constexpr size_t maxSize() { return static_cast<size_t>(PTRDIFF_MAX) / sizeof(T); }

    /// The element at `pos`; past the end the array first grows to
    /// pos + AUTO_INCREMENT elements, the new ones zero. A position whose
    /// growth would pass `maxSize()` throws "Invalid argument" with the
    /// array unchanged.
    T& operator[](size_t pos) {
        if (pos < size) {
            if (array == nullptr) {
                array = new T[size]();
                capacity = size;
            }
            return array[pos];
        }
        if (pos > maxSize() - AUTO_INCREMENT) {
            sys::reject(0, VELK_HERE, "Invalid argument");
        }
        resize(pos + AUTO_INCREMENT);
        if (pos >= size) {
            sys::reject(0, VELK_HERE, "Index:out of range, %d", static_cast<int>(pos));
        }
        return array[pos];
    }

    /// Gives the array `n` elements: the first ones that fit are kept, new
    /// ones are zero. 0 or more than `maxSize()` throws "Invalid argument";
    /// false when the allocation fails, the array unchanged.
    bool resize(size_t n) {
        if (n == 0 || n > maxSize()) {
            sys::reject(0, VELK_HERE, "Invalid argument");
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

    /// Writes into `format` the printf format of one element of `v` bytes:
    /// "%02x " for a byte.
    virtual void getFormat(char* format, size_t length, size_t v) {
        assert(format);
        assert(length >= 128);
        snprintf(format, length, "%%0%dx ", static_cast<int>(v * 2));
    }

    /// Sorts the elements: ASCENDING least first, DESCENDING greatest first;
    /// any other direction leaves them as they are.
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

    /// Ascending order: 0 when equal, -1 when *a < *b, 1 otherwise.
    static int compare(const T* a, const T* b) {
        if (*a == *b) {
            return 0;
        }
        return *a < *b ? -1 : 1;
    }

    /// Descending order: 0 when equal, 1 when *a < *b, -1 otherwise.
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
    /// Allocated element count (equal to `size`).
    size_t capacity;
    /// Element count in use.
    size_t size;
    /// The owned elements (array-new), or null.
    T* array;
};

} // namespace VELK
