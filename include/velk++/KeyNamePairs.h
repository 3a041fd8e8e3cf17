// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Pair.h>
#include <velk++/StringBufferT.h>

#include <cstddef>

namespace VELK {

// A lookup over a static {key, name} table that it does not own.
template <typename T> class KeyNamePairs : public CommonObject {
public:
    KeyNamePairs(const Pair<T, const char*>* pairs_, size_t size_) : pairs(pairs_), size(size_) {
        if (pairs == nullptr || size == 0) {
            throw Exception("%s (%d) %s: Invalid argument", VELK_HERE);
        }
    }

    // The first row wins; an unknown key has the empty name.
    const char* match(T key) {
        for (size_t i = 0; i < size; i++) {
            if (pairs[i].first == key) {
                return pairs[i].second;
            }
        }
        return "";
    }

    // Every row sharing a bit with flags, in table order, joined by "|".
    CharString bitMatch(T flags) {
        StringBufferT<char> names(1024, 128);
        for (size_t i = 0; i < size; i++) {
            if ((pairs[i].first & flags) != 0) {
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
