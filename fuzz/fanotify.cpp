// SPDX-License-Identifier: MIT
// A fanotify read buffer through the file access watcher's metadata walk.
// Each record is turned into its kind and line as the watcher does, but no
// descriptor from the bytes is answered, read or closed.
#include "fuzz_support.h"

#include <velk++/Exception.h>
#include <velk++/FileAccessEventMetaData.h>
#include <velk++/UnsignedInteger64.h>

#include <sys/fanotify.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    velkfuzz::Exact bytes(data, size);
    uint64_t index = 0;
    size_t records = 0;
    try {
        size_t used = VELK::FileAccessEventMetaData::walk(
            size > 0 ? bytes.data() : nullptr, size, [&](const fanotify_event_metadata& record) {
                records++;
                velkfuzz::check(record.event_len >= sizeof(fanotify_event_metadata),
                                "a record shorter than its header");
                velkfuzz::check(record.vers == FANOTIFY_METADATA_VERSION, "a record of another version was handed on");
                if (record.fd < 0) {
                    return;
                }
                const char* kind = VELK::FileAccessEventMetaData::maskToString(record.mask);
                VELK::UnsignedInteger64 counter(index);
                char line[4096];
                snprintf(line, sizeof(line), "%10s %s %s", counter.toString(), kind, "/proc/self/fd");
                puts(line);
                index++;
            });
        velkfuzz::check(used <= size, "the walk claims more bytes than it was given");
        velkfuzz::check(records <= size / sizeof(fanotify_event_metadata), "more records than fit in the bytes");
    } catch (VELK::Exception& e) {
        e.display();
    }
    fflush(stdout);
    return 0;
}
