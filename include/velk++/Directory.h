// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>
#include <velk++/tool/Escape.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace VELK {

/// A named directory read entry by entry.
///
/// Ownership: the directory stream belongs to the object; close() or, at
/// the latest, the destructor closes it. Errors: open() throws Exception
/// with the reason when the directory cannot be opened. Thread-safety: one
/// object serves one thread.
/// \ingroup files
class Directory : public CommonObject {
public:
    /// A directory of that name, not yet open.
    explicit Directory(const char* dirName) : dir(nullptr), name(dirName, true) {}
    /// A directory of that name (which needs no NUL), not yet open.
    explicit Directory(std::string_view dirName) : dir(nullptr), name(std::string(dirName).c_str(), true) {}

    /// Closes the stream if it is open.
    ~Directory() override { close(); }

    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    /// Opens the stream (closing an earlier one).
    void open() {
        close();
        dir = sys::opendir(name);
        if (dir == nullptr) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed to open a dir(%s): ", tool::escapeText(name.getContents()).c_str());
        }
    }

    /// The next entry, NULL at the end (or when the stream is not open).
    struct dirent* read() {
        if (dir == nullptr) {
            return nullptr;
        }
        return sys::readdir(dir);
    }

    /// Closes the stream if it is open.
    void close() {
        if (dir != nullptr) {
            sys::closedir(dir);
            dir = nullptr;
        }
    }

    /// The directory's path.
    const char* getName() { return name; }
    /// The directory's path as a std::string.
    std::string getNameString() const { return name.getContents() != nullptr ? name.getContents() : ""; }

protected:
    DIR* dir;        ///< the open stream, null when not open
    CharString name; ///< the directory's path
};

} // namespace VELK
