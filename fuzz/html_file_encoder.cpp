// SPDX-License-Identifier: MIT
// Any file through HTMLFileEncoder, with and without break tags and tab
// expansion; the HTML goes to /dev/null.
#include "fuzz_support.h"
#include "memfile.h"

#include <velk++/HTMLFileEncoder.h>

static velkfuzz::Reach encoded("HTMLFileEncoder::encode wrote a file");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    if (size == 0) {
        return 0;
    }
    // The first byte picks the two settings.
    bool breaks = (data[0] & 1) != 0;
    bool tabs = (data[0] & 2) != 0;
    velkfuzz::MemFile file(data + 1, size - 1);
    if (!file.ok()) {
        return 0;
    }
    VELK::HTMLFileEncoder encoder(breaks, tabs);
    bool written = encoder.encode(file.name(), "/dev/null");
    velkfuzz::check(written == (size > 1), "the result does not follow whether there was text");
    if (written) {
        encoded.hit();
    }
    fflush(stdout);
    return 0;
}
