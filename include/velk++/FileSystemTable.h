// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/CString.h>
#include <velk++/Exception.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>

#include <cstdio>
#include <fstab.h>
#include <string>
#include <string_view>

namespace VELK {

/// The static file-system table (/etc/fstab), read through the C library's
/// setfsent(3) family and printed entry by entry.
///
/// Ownership: holds nothing; the entries belong to the C library and are
/// only valid until its next call. Errors: each lookup throws "Failed to
/// setfsent" when the table cannot be opened; a string_view with a NUL
/// inside throws "Invalid argument"; a name not in the table prints
/// nothing. Thread-safety: the C library keeps one process-wide position in
/// the table: lookups belong to the main thread.
/// \ingroup files
class FileSystemTable : public CommonObject {
public:
    using CommonObject::display;

    /// Prints every entry, in file order.
    void getEntry() {
        if (setfsent() == 0) {
            sys::reject(0, VELK_HERE, "Failed to setfsent");
        }
        for (struct fstab* entry = getfsent(); entry != nullptr; entry = getfsent()) {
            display(entry);
        }
        endfsent();
    }

    /// Prints the entry whose device is spec, if there is one.
    void getSpec(const char* spec) {
        if (setfsent() == 0) {
            sys::reject(0, VELK_HERE, "Failed to setfsent");
        }
        struct fstab* entry = getfsspec(spec);
        if (entry != nullptr) {
            display(entry);
        }
        endfsent();
    }

    /// Prints the entry whose device (no NUL inside) is spec, if there is one.
    void getSpec(std::string_view spec) { getSpec(detail::cString(spec).c_str()); }

    /// Prints the entry whose mount point is file, if there is one.
    void getFile(const char* file) {
        if (setfsent() == 0) {
            sys::reject(0, VELK_HERE, "Failed to setfsent");
        }
        struct fstab* entry = getfsfile(file);
        if (entry != nullptr) {
            display(entry);
        }
        endfsent();
    }

    /// Prints the entry whose mount point (no NUL inside) is file, if there is one.
    void getFile(std::string_view file) { getFile(detail::cString(file).c_str()); }

    /// Prints the seven fields of one entry, one line each.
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
    static std::string text(const char* s) { return tool::escapeText(s); }
};

} // namespace VELK
