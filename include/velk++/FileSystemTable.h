// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/Escape.h>
#include <velk++/Exception.h>

#include <cstdio>
#include <fstab.h>
#include <string>

namespace VELK {

// The static file-system table, read through the C library's fstab calls.
class FileSystemTable : public CommonObject {
public:
    using CommonObject::display;

    void getEntry() {
        if (setfsent() == 0) {
            throw Exception("%s (%d) %s: Failed to setfsent", VELK_HERE);
        }
        for (struct fstab* entry = getfsent(); entry != nullptr; entry = getfsent()) {
            display(entry);
        }
        endfsent();
    }

    void getSpec(const char* spec) {
        if (setfsent() == 0) {
            throw Exception("%s (%d) %s: Failed to setfsent", VELK_HERE);
        }
        struct fstab* entry = getfsspec(spec);
        if (entry != nullptr) {
            display(entry);
        }
        endfsent();
    }

    void getFile(const char* file) {
        if (setfsent() == 0) {
            throw Exception("%s (%d) %s: Failed to setfsent", VELK_HERE);
        }
        struct fstab* entry = getfsfile(file);
        if (entry != nullptr) {
            display(entry);
        }
        endfsent();
    }

    virtual void display(struct fstab* entry) {
        printf("Spec          %s\n", text(entry->fs_spec).c_str());
        printf("PathPrefix    %s\n", text(entry->fs_file).c_str());
        printf("VFSType       %s\n", text(entry->fs_vfstype).c_str());
        printf("MountOptions  %s\n", text(entry->fs_mntops).c_str());
        printf("FSTABType     %s\n", text(entry->fs_type).c_str());
        printf("DumpFrequency %d\n", entry->fs_freq);
        printf("PassNo        %d\n", entry->fs_passno);
    }

private:
    // Table fields are text from a file: printed escaped, "" for none.
    static std::string text(const char* s) { return detail::escapeText(s); }
};

} // namespace VELK
