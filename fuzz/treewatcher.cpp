// SPDX-License-Identifier: MIT
// Batches of inotify records through TreeWatcher's own handling, against a
// small real tree (r/a/b, r/c) so that creates and rescans watch real
// folders. Every path handed out must lie in, or be, a folder the watcher
// holds at that moment; a root's own report must name that root.
//
// Input: 4 bytes per record: kind, watch descriptor (-1..8), name (low 3
// bits; bit 3 sets IN_ISDIR; bit 7 ends the read after this record),
// cookie (0..3). A kind past the table takes its byte as a raw mask.
#include "fuzz_support.h"

#include <velk++/EventLoop.h>
#include <velk++/TreeWatcher.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string& root() {
    static std::string path;
    if (path.empty()) {
        char folder[] = "/tmp/velk-fuzz-tree-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            velkfuzz::fail("no scratch folder");
        }
        path = std::string(folder) + "/r";
        for (const char* below : {"", "/a", "/a/b", "/c"}) {
            mkdir((path + below).c_str(), 0700);
        }
    }
    return path;
}

const uint32_t KINDS[] = {IN_CREATE,    IN_DELETE,      IN_MODIFY,  IN_ATTRIB,     IN_MOVED_FROM, IN_MOVED_TO,
                          IN_MOVE_SELF, IN_DELETE_SELF, IN_IGNORED, IN_Q_OVERFLOW, IN_UNMOUNT};
const char* const NAMES[] = {"a", "b", "c", "x", "sub", "", "..", "a/b"};

struct Batch {
    std::vector<char> bytes;

    void add(int wd, uint32_t mask, uint32_t cookie, const char* name) {
        size_t nameLength = strlen(name) == 0 ? 0 : (strlen(name) + 1 + 15) / 16 * 16;
        inotify_event header{};
        header.wd = wd;
        header.mask = mask;
        header.cookie = cookie;
        header.len = static_cast<uint32_t>(nameLength);
        size_t at = bytes.size();
        bytes.resize(at + sizeof(header) + nameLength, 0);
        memcpy(bytes.data() + at, &header, sizeof(header));
        memcpy(bytes.data() + at + sizeof(header), name, strlen(name));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    static VELK::EventLoop loop;
    const std::string& top = root();
    VELK::TreeWatcher* watcher = nullptr;
    auto handler = [&](const VELK::TreeWatcher::Event& event) {
        using Kind = VELK::TreeWatcher::Kind;
        if (event.kind == Kind::OVERFLOW) {
            velkfuzz::check(event.path.empty(), "an overflow with a path");
            return;
        }
        if (event.kind == Kind::DELETE_SELF || event.kind == Kind::MOVE_SELF) {
            velkfuzz::check(event.path == top, "a root's report names another path");
            return;
        }
        std::vector<std::string> folders = watcher->folderPaths();
        std::string parent = event.path.substr(0, event.path.rfind('/'));
        bool held = std::find(folders.begin(), folders.end(), parent) != folders.end() ||
                    (event.path == top && std::find(folders.begin(), folders.end(), top) != folders.end());
        velkfuzz::check(held, "a path under a folder not in the table");
    };
    VELK::TreeWatcher tree(loop, handler);
    watcher = &tree;
    tree.addRoot(top);
    Batch batch;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint8_t kind = data[i];
        int wd = static_cast<int>(data[i + 1] % 10) - 1;
        uint8_t nameByte = data[i + 2];
        uint32_t mask = kind < std::size(KINDS) ? KINDS[kind] : kind;
        if (nameByte & 8) {
            mask |= IN_ISDIR;
        }
        batch.add(wd, mask, data[i + 3] % 4, NAMES[nameByte & 7]);
        if ((nameByte & 0x80) != 0 || i + 8 > size) {
            size_t used = tree.dispatch(batch.bytes.data(), batch.bytes.size());
            velkfuzz::check(used == batch.bytes.size(), "whole records left unread");
            batch.bytes.clear();
        }
    }
    return 0;
}
