// SPDX-License-Identifier: MIT
// An inotify read buffer through the inode watcher's record walk and its
// event line. Two folders are watched (and removed again at once) so that
// descriptors 1 and 2 have names, as in the watcher program.
#include "fuzz_support.h"

#include <velk++/InodeWatcher.h>

#include <cstdlib>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

VELK::InodeWatcher& watcher() {
    static VELK::InodeWatcher instance(IN_NONBLOCK | IN_CLOEXEC);
    static bool ready = false;
    if (!ready) {
        ready = true;
        for (int i = 0; i < 2; i++) {
            char folder[] = "/tmp/velk-fuzz-XXXXXX";
            if (mkdtemp(folder) != nullptr) {
                instance.addWatch(folder, IN_ALL_EVENTS);
                rmdir(folder);
            }
        }
    }
    return instance;
}

} // namespace

static velkfuzz::Reach records("InodeWatcher::dispatch records");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    VELK::InodeWatcher& w = watcher();
    velkfuzz::Exact bytes(data, size);
    size_t used = w.dispatch(size > 0 ? bytes.data() : nullptr, size);
    velkfuzz::check(used <= size, "the walk claims more bytes than it was given");
    if (used > 0) {
        records.hit();
    }
    fflush(stdout);
    return 0;
}
