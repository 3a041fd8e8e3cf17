// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <cassert>
#include <dirent.h>
#include <sys/types.h>

namespace VELK {

// A named directory read entry by entry. The stream is closed by close()
// or, at the latest, by the destructor.
class Directory : public CommonObject {
public:
    explicit Directory(const char* name_) : dir(nullptr), name(name_, true) {}

    ~Directory() override { close(); }

    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    void open() {
        close();
        dir = opendir(name);
        if (dir == nullptr) {
            throw Exception("%s (%d) %s: Failed to open a dir(%s): errno", VELK_HERE, name.getContents());
        }
    }

    // The next entry, NULL at the end (or when the stream is not open).
    struct dirent* read() {
        if (dir == nullptr) {
            return nullptr;
        }
        return readdir(dir);
    }

    void close() {
        if (dir != nullptr) {
            closedir(dir);
            dir = nullptr;
        }
    }

    const char* getName() { return name; }

protected:
    DIR* dir;
    CharString name;
};

} // namespace VELK
