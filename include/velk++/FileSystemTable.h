// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <cstdio>
#include <fstab.h>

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
        printf("Spec          %s\n", text(entry->fs_spec));
        printf("PathPrefix    %s\n", text(entry->fs_file));
        printf("VFSType       %s\n", text(entry->fs_vfstype));
        printf("MountOptions  %s\n", text(entry->fs_mntops));
        printf("FSTABType     %s\n", text(entry->fs_type));
        printf("DumpFrequency %d\n", entry->fs_freq);
        printf("PassNo        %d\n", entry->fs_passno);
    }

private:
    static const char* text(const char* s) { return s != nullptr ? s : ""; }
};

} // namespace VELK
