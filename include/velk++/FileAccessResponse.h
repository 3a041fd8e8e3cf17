// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <cstring>
#include <linux/fanotify.h>
#include <unistd.h>

namespace VELK {

// The 8-byte answer to a fanotify permission event:
//
//   0        4          8
//   +--------+----------+
//   |   fd   | response |   FAN_ALLOW or FAN_DENY
//   +--------+----------+
class FileAccessResponse : public CommonObject {
public:
    FileAccessResponse(__s32 fd, bool allow) {
        memset(&response, 0, sizeof(response));
        response.fd = fd;
        response.response = allow ? FAN_ALLOW : FAN_DENY;
    }

    ssize_t write(int fanotifyFd) {
        ssize_t written = ::write(fanotifyFd, &response, sizeof(response));
        if (written <= 0) {
            throw Exception("%s (%d) %s: Failed to write fanotify_response", VELK_HERE);
        }
        return written;
    }

private:
    fanotify_response response;
};

} // namespace VELK
