// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace VELK {

/// The local wall-clock stamp "YYYY/MM/DD hh:mm:ss" printed before events.
///
/// **Ownership:** holds nothing; the caller owns the buffers it fills.
/// **Errors:** throws nothing, asserts nothing; a null or empty buffer is left alone.
/// **Thread safety:** uses localtime_r(), so any thread may call it.
/// \ingroup foundation
class LocalDateTime : public CommonObject {
public:
    /// Writes the stamp of now into buff, cut to size - 1 characters and terminated.
    void nowToSeconds(char* buff, size_t size) {
        time_t now = time(nullptr);
        struct tm local;
        memset(&local, 0, sizeof(local));
        localtime_r(&now, &local);
        format(local, buff, size);
    }

    /// The stamp of now.
    CharString nowToSeconds() {
        char stamp[128];
        nowToSeconds(stamp, sizeof(stamp));
        return CharString(stamp, true);
    }

    /// Writes the stamp of a given broken-down time into buff, cut to size - 1
    /// characters and terminated; the clock readers use it.
    static void format(const struct tm& local, char* buff, size_t size) {
        if (buff == nullptr || size == 0) {
            return;
        }
        memset(buff, 0, size);
        // Formatted in full first (six ints fit easily), then as much of the
        // front as the caller's buffer holds, always terminated.
        char stamp[128];
        int length = snprintf(stamp, sizeof(stamp), "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        if (length <= 0) {
            return;
        }
        size_t count = static_cast<size_t>(length) < size - 1 ? static_cast<size_t>(length) : size - 1;
        memcpy(buff, stamp, count);
    }
};

} // namespace VELK
