// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Pair.h>
#include <velk++/StringBufferT.h>
#include <velk++/sys/Error.h>

#include <cstddef>

namespace VELK {

/// A lookup over a static {key, name} table.
///
/// Ownership: the table is the caller's (a static array) and is never
/// freed; the lookup holds only its address and row count. Rows whose name
/// is null are skipped, as if absent.
///
/// Errors: a null table or a row count of 0 throws "Invalid argument" from
/// the constructor; lookups never throw and never assert.
///
/// Thread-safety: lookups only read the table, so a constant table may be
/// looked up from any thread.
/// \ingroup foundation
template <typename T> class KeyNamePairs : public CommonObject {
public:
    /// A lookup over the `count` rows at `rows`.
    KeyNamePairs(const Pair<T, const char*>* rows, size_t count) : pairs(rows), size(count) {
        if (pairs == nullptr || size == 0) {
            sys::reject(0, VELK_HERE, "Invalid argument");
        }
    }

    /// The name of the first named row of `key`; "" when there is none
    /// (never a null pointer).
    const char* match(T key) {
        for (size_t i = 0; i < size; i++) {
            if (pairs[i].first == key && pairs[i].second != nullptr) {
                return pairs[i].second;
            }
        }
        return "";
    }

    /// The names of every named row sharing a bit with `flags`, in table
    /// order, joined by "|"; an empty text when none does.
    CharString bitMatch(T flags) {
        StringBufferT<char> names(1024, 128);
        for (size_t i = 0; i < size; i++) {
            if ((pairs[i].first & flags) != 0 && pairs[i].second != nullptr) {
                if (names.getContentSize() > 0) {
                    names.append('|');
                }
                names.append(pairs[i].second);
            }
        }
        return CharString(names.getBuffer(), true);
    }

private:
    const Pair<T, const char*>* pairs;
    size_t size;
};

} // namespace VELK
