// SPDX-License-Identifier: MIT
// A fanotify read buffer through the very first pass the file access watcher
// runs: every record described and every permission event answered (to
// /dev/null here), then the line or report each record would give. No
// descriptor from the bytes is read, looked up or closed.
#include "fuzz_support.h"

#include <velk++/Exception.h>
#include <velk++/FileAccessEventMetaData.h>

#include <fcntl.h>
#include <string>
#include <sys/fanotify.h>
#include <vector>

static velkfuzz::Reach records("FileAccessEventMetaData::answerBatch records");
static velkfuzz::Reach decided("FileAccessEventMetaData::answerBatch a decision");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    static const int answers = open("/dev/null", O_WRONLY | O_CLOEXEC);
    velkfuzz::Exact bytes(data, size);
    using Meta = VELK::FileAccessEventMetaData;
    std::vector<Meta::Description> described;
    uint64_t index = 0;
    bool allow = false;
    try {
        Meta::answerBatch(
            size > 0 ? bytes.data() : nullptr, size, answers,
            [&allow](const Meta::Description& description) {
                velkfuzz::check(description.needsAnswer, "a decision asked for an event that needs none");
                allow = !allow;
                decided.hit();
                return allow;
            },
            described, [](VELK::Exception& e) { e.display(); });
    } catch (VELK::Exception& e) {
        e.display();
    }
    velkfuzz::check(described.size() <= size / sizeof(fanotify_event_metadata), "more records than fit in the bytes");
    if (!described.empty()) {
        records.hit();
    }
    for (const Meta::Description& description : described) {
        velkfuzz::check(description.kind != nullptr, "a record without a kind");
        std::string text = description.fd < 0 ? Meta::missingDescriptor(description)
                                              : Meta::formatLine(index++, description.kind, "/proc/self/fd\n");
        velkfuzz::check(text.find('\n') == std::string::npos, "a line break inside one line");
        puts(text.c_str());
    }
    fflush(stdout);
    return 0;
}
