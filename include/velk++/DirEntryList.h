// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>
#include <dirent.h>

namespace VELK {

/// The entries a scandir(3) scan selected.
///
/// Ownership: the list owns the array and every entry in it; both came
/// from malloc and go back with free. Not copyable. Errors: none; nothing
/// throws or asserts, and a name outside the list reads as "".
/// Thread-safety: none; one object serves one thread.
/// \ingroup files
class DirEntryList {
public:
    /// An empty list.
    DirEntryList() : namelist(nullptr), count(0) {}
    /// Frees the entries.
    ~DirEntryList() { clear(); }

    DirEntryList(const DirEntryList&) = delete;
    DirEntryList& operator=(const DirEntryList&) = delete;

    /// The count scandir(3) returned (-1 after a failed scan).
    int getCount() const { return count; }

    /// The name at index, owned by the list; "" for any index outside the
    /// list, so a caller never reads past it.
    const char* getName(int index) const {
        if (namelist == nullptr || index < 0 || index >= count) {
            return "";
        }
        return namelist[index]->d_name;
    }

    /// Frees the array and its entries; every name then reads as "".
    void clear() {
        if (namelist != nullptr) {
            for (int i = 0; i < count; i++) {
                free(namelist[i]);
            }
            free(namelist);
            namelist = nullptr;
        }
    }

    struct dirent** namelist; ///< the array from scandir(3), owned; null when empty
    int count;                ///< the count scandir(3) returned
};

} // namespace VELK
