// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/Escape.h>
#include <velk++/Exception.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/statfs.h>

namespace VELK {

// statfs(2) of the file system holding a path, taken once at construction.
class FileSystemStatistics : public CommonObject {
public:
    explicit FileSystemStatistics(const char* path) {
        memset(&statistics, 0, sizeof(statistics));
        if (path == nullptr) {
            throw Exception("%s (%d) %s: Invalid argument. path is NULL", VELK_HERE);
        }
        if (statfs(path, &statistics) == -1) {
            throw Exception(errno, "%s (%d) %s: Failed to statfs for %s", VELK_HERE, detail::escapeText(path).c_str());
        }
    }

    const struct statfs& getStatistics() const { return statistics; }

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
