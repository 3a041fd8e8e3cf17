// SPDX-License-Identifier: MIT
#pragma once

// The input as a file that the code under test opens by name: an anonymous
// memory file, named through /proc/self/fd, so no file is left behind.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

namespace velkfuzz {

class MemFile {
public:
    MemFile(const uint8_t* data, size_t size) : fd(memfd_create("velk-fuzz", MFD_CLOEXEC)) {
        for (size_t done = 0; fd >= 0 && done < size;) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    }
    ~MemFile() {
        if (fd >= 0) {
            close(fd);
        }
    }
    bool ok() const { return fd >= 0; }
    int descriptor() const { return fd; }
    const char* name() const { return path; }

private:
    int fd;
    char path[64];
};

} // namespace velkfuzz
