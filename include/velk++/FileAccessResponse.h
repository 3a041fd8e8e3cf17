// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstring>
#include <linux/fanotify.h>
#include <unistd.h>

namespace VELK {

/// The 8-byte answer to a fanotify permission event:
///
///     0        4          8
///     +--------+----------+
///     |   fd   | response |   FAN_ALLOW or FAN_DENY
///     +--------+----------+
///
/// Ownership: holds the record only; the event's descriptor stays the
/// caller's. Errors: a failed write throws Exception (keeping the errno).
/// Thread-safety: an object is not shared; writes of distinct answers to one
/// fanotify descriptor may come from distinct threads.
/// \ingroup watchers
class FileAccessResponse : public CommonObject {
public:
    /// The answer for the event of descriptor `fd`: allow or deny.
    FileAccessResponse(__s32 fd, bool allow) {
        memset(&response, 0, sizeof(response));
        response.fd = fd;
        response.response = allow ? FAN_ALLOW : FAN_DENY;
    }

    /// Writes the record to the fanotify descriptor; returns the bytes written.
    ssize_t write(int fanotifyFd) {
        ssize_t written = sys::write(fanotifyFd, &response, sizeof(response));
        if (written <= 0) {
            int saved = written < 0 ? errno : 0;
            sys::reject(saved, VELK_HERE, "Failed to write fanotify_response");
        }
        return written;
    }

private:
    fanotify_response response;
};

} // namespace VELK
