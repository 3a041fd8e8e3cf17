// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/sys/System.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <sys/socket.h>

namespace VELK {
namespace detail {

/// Sends what a non-blocking stream socket takes of data now, never
/// raising SIGPIPE. Returns the bytes taken; error is set to the errno
/// that ended the sending (EIO for a send that took nothing), 0 when the
/// socket merely took no more (EAGAIN).
inline size_t sendNow(int fd, std::string_view data, int& error) {
    size_t total = 0;
    error = 0;
    while (total < data.size()) {
        ssize_t sent = sys::send(fd, data.data() + total, data.size() - total, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            total += static_cast<size_t>(sent);
            continue;
        }
        if (sent == -1 && errno == EINTR) {
            continue;
        }
        if (sent == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        error = sent == -1 ? errno : EIO;
        break;
    }
    return total;
}

} // namespace detail
} // namespace VELK
