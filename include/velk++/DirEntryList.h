// SPDX-License-Identifier: MIT
#pragma once

#include <cstdlib>
#include <dirent.h>

namespace VELK {

// The entries a scandir(3) scan selected. The list owns the array and
// every entry in it; both came from malloc and go back with free.
class DirEntryList {
public:
    DirEntryList() : namelist(nullptr), count(0) {}
    ~DirEntryList() { clear(); }

    DirEntryList(const DirEntryList&) = delete;
    DirEntryList& operator=(const DirEntryList&) = delete;

    int getCount() const { return count; }

    // "" for any index outside the list, so a caller never reads past it.
    const char* getName(int index) const {
        if (namelist == nullptr || index < 0 || index >= count) {
            return "";
        }
        return namelist[index]->d_name;
    }

    void clear() {
        if (namelist != nullptr) {
            for (int i = 0; i < count; i++) {
                free(namelist[i]);
            }
            free(namelist);
            namelist = nullptr;
        }
    }

    struct dirent** namelist;
    int count;
};

} // namespace VELK
