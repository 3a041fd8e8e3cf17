// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <sys/types.h>
#include <unistd.h>

namespace VELK {

// Owns one descriptor and closes it. Not copyable: two owners of one
// number would close it twice, the second time perhaps someone else's.
class FileDescriptor : public CommonObject {
public:
    explicit FileDescriptor(int fd_ = -1) : fd(fd_) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    ~FileDescriptor() override { close(); }

    void close() {
        if (fd != -1) {
            ::close(fd);
            fd = -1;
        }
    }

    int getFD() { return fd; }

    // Takes the descriptor over; one held before is closed first.
    void setFD(int fd_) {
        if (fd_ < 0) {
            throw Exception("%s (%d) %s: Invalid argument", VELK_HERE);
        }
        if (this->fd != fd_) {
            close();
        }
        this->fd = fd_;
    }

    ssize_t read(void* buffer, size_t size) { return ::read(fd, buffer, size); }
    ssize_t write(void* buffer, size_t size) { return ::write(fd, buffer, size); }

protected:
    int fd;
};

} // namespace VELK
