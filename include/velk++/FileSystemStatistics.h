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
#include <sys/statfs.h>

namespace VELK {

/// The statfs(2) answer for the file system holding a path, taken once at construction
/// and never refreshed.
///
/// Ownership: holds the record by value. Errors: a null path throws
/// "Invalid argument. path is NULL", a failed call "Failed to statfs for %s"
/// (with errno kept), a string_view path with a NUL inside "Invalid
/// argument". Nothing asserts. Thread-safety: none needed after
/// construction; the record is only read.
/// \ingroup files
class FileSystemStatistics : public CommonObject {
public:
    /// The statistics of the file system holding path.
    explicit FileSystemStatistics(const char* path) {
        memset(&statistics, 0, sizeof(statistics));
        if (path == nullptr) {
            sys::reject(0, VELK_HERE, "Invalid argument. path is NULL");
        }
        if (sys::statfs(path, &statistics) == -1) {
            sys::reject(errno, VELK_HERE, "Failed to statfs for %s", tool::escapeText(path).c_str());
        }
    }

    /// The statistics of the file system holding path (no NUL inside).
    explicit FileSystemStatistics(std::string_view path) : FileSystemStatistics(detail::cString(path).c_str()) {}

    /// The record as the system filled it.
    const struct statfs& getStatistics() const { return statistics; }

    /// Prints the record, one field per line.
    void display() override {
        printf("FileSystemType                %d\n", static_cast<int>(statistics.f_type));
        printf("TransferBlockSize             %d\n", static_cast<int>(statistics.f_bsize));
        printf("TotalDataBlocks               %lu\n", static_cast<unsigned long>(statistics.f_blocks));
        printf("FreeBlocks                    %lu\n", static_cast<unsigned long>(statistics.f_bfree));
        printf("FreeBlocksToUnprivilegedUser  %lu\n", static_cast<unsigned long>(statistics.f_bavail));
        printf("TotalFileNodes                %lu\n", static_cast<unsigned long>(statistics.f_files));
        printf("FreeFileNodes                 %lu\n", static_cast<unsigned long>(statistics.f_ffree));
        printf("FileSystemID                  %d %d\n", statistics.f_fsid.__val[0], statistics.f_fsid.__val[1]);
        printf("MaximumFilenamesLength        %d\n", static_cast<int>(statistics.f_namelen));
        printf("FragmentSize                  %d\n", static_cast<int>(statistics.f_frsize));
    }

private:
    struct statfs statistics;
};

} // namespace VELK
