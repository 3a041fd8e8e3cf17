// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/sys/Error.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>

namespace VELK {

/// An array of object pointers that grows when an index past its end is used.
///
/// Ownership: the array owns the slot array and every object stored in a
/// slot; it deletes them in `clear()`, in the destructor and, for slots cut
/// off, in a shrinking `resize()`. Storing an object hands it over.
///
/// Errors: a size of 0, and an index or size that no array of `T` can hold
/// (growth past `maxSize()`), throw "Invalid argument" before anything
/// changes; a failed allocation throws `std::bad_alloc` with the array
/// unchanged. No assertions.
///
/// Thread-safety: none; one thread at a time per array.
///
/// Cost: every growth copies all slots, so filling n slots one index past
/// the end at a time costs about n^2 / 200 pointer copies.
/// \ingroup foundation
template <typename T> class SmartArray : public CommonObject {
public:
    /// Slots added past an index beyond the end.
    static constexpr size_t AUTO_INCREMENT = 100;

    /// An array of `count` NULL slots; 0 throws "Invalid argument 0".
    explicit SmartArray(size_t count) : array(nullptr), size(0) {
        if (count == 0 || count > maxSize()) {
            sys::reject(0, VELK_HERE, "Invalid argument %d", static_cast<int>(count));
        }
        array = new T[count]();
        size = count;
    }

    /// Not copyable: the SmartArray owns what it holds.
    SmartArray(const SmartArray&) = delete;
    /// Not assignable, for the same reason.
    SmartArray& operator=(const SmartArray&) = delete;

    /// Deletes every object held, then the slots.
    ~SmartArray() override { clear(); }

    /// The slot at `index`; an index past the end first grows the array to
    /// index + 100 slots. An index whose growth would pass `maxSize()`
    /// throws "Invalid argument" and leaves the array as it was.
    T& operator[](size_t index) {
        if (index >= size) {
            if (index > maxSize() - AUTO_INCREMENT) {
                sys::reject(0, VELK_HERE, "Invalid argument");
            }
            resize(index + AUTO_INCREMENT);
        }
        return array[index];
    }

    /// Gives the array `n` slots, keeping the first ones that fit; objects
    /// in slots cut off are deleted. 0, or more than `maxSize()`, throws
    /// "Invalid argument" with nothing changed. Returns true.
    bool resize(size_t n) {
        if (n == 0 || n > maxSize()) {
            sys::reject(0, VELK_HERE, "Invalid argument");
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

    /// Deletes every object held and the slots; the size becomes 0.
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

    /// The number of slots.
    size_t getSize() const { return size; }

    /// The most slots an array can have: the largest array of T an
    /// allocation can describe.
    static constexpr size_t maxSize() { return static_cast<size_t>(PTRDIFF_MAX) / sizeof(T); }

    /// One line per slot: index and the slot's pointer as a number.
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
