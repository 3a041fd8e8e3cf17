// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/CString.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>
#include <velk++/tool/Escape.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/statvfs.h>

namespace VELK {

/// The statvfs(3) answer for the file system holding a path, taken once at construction
/// and never refreshed.
///
/// Ownership: holds the record by value. Errors: a null path throws
/// "Invalid argument. path is NULL", a failed call "Failed to statvfs for %s"
/// (with errno kept), a string_view path with a NUL inside "Invalid
/// argument". Nothing asserts. Thread-safety: none needed after
/// construction; the record is only read.
/// \ingroup files
class VFileSystemStatistics : public CommonObject {
public:
    /// The statistics of the file system holding path.
    explicit VFileSystemStatistics(const char* path) {
        memset(&statistics, 0, sizeof(statistics));
        if (path == nullptr) {
            sys::reject(0, VELK_HERE, "Invalid argument. path is NULL");
        }
        if (sys::statvfs(path, &statistics) == -1) {
            sys::reject(errno, VELK_HERE, "Failed to statvfs for %s", tool::escapeText(path).c_str());
        }
    }

    /// The statistics of the file system holding path (no NUL inside).
    explicit VFileSystemStatistics(std::string_view path) : VFileSystemStatistics(detail::cString(path).c_str()) {}

    /// The record as the system filled it.
    const struct statvfs& getStatistics() const { return statistics; }

    /// Prints the record, one field per line.
    void display() override {
        printf("SystemBlockSize                %lu\n", value(statistics.f_bsize));
        printf("FragmentSize                   %lu\n", value(statistics.f_frsize));
        printf("FrSizeUnits                    %lu\n", value(statistics.f_blocks));
        printf("FreeBlocks                     %lu\n", value(statistics.f_bfree));
        printf("FreeBlocksForUnprivilegedUsers %lu\n", value(statistics.f_bavail));
        printf("Inodes                         %lu\n", value(statistics.f_files));
        printf("FreeInodes                     %lu\n", value(statistics.f_ffree));
        printf("FreeInodesForUnpriviledUsers   %lu\n", value(statistics.f_favail));
        printf("FileSystemiD                   %lu\n", value(statistics.f_fsid));
        printf("MountFlags                     %lu\n", value(statistics.f_flag));
        printf("MaxFileNameLength              %lu\n", value(statistics.f_namemax));
    }

private:
    template <typename V> static unsigned long value(V v) { return static_cast<unsigned long>(v); }

    struct statvfs statistics;
};

} // namespace VELK
