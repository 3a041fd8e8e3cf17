// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Directory.h>
#include <velk++/LinkedListT.h>
#include <velk++/ProcCmdline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace VELK {

/// "/proc" as a list of processes, in the order the directory lists them.
///
/// Ownership: the directory stream as Directory; each ProcCmdline made is
/// handed to the list, which then owns it. Errors: getCmdlineList() throws
/// as Directory::open(); entries that vanish on the way are skipped.
/// Thread-safety: none; one object serves one thread.
/// \ingroup files
class ProcDirectory : public Directory {
public:
    /// The directory "/proc", not yet open.
    ProcDirectory() : Directory("/proc") {}

    /// Appends one ProcCmdline per process folder to list; returns how many.
    int getCmdlineList(LinkedListT<ProcCmdline>& list) {
        open();
        int count = 0;
        for (struct dirent* entry = read(); entry != nullptr; entry = read()) {
            const char* entryName = entry->d_name;
            if (strcmp(entryName, ".") == 0 || strcmp(entryName, "..") == 0) {
                continue;
            }
            char path[4096];
            int len = snprintf(path, sizeof(path), "%s/%s", getName(), entryName);
            if (len < 0 || static_cast<size_t>(len) >= sizeof(path)) {
                continue;
            }
            long number = strtol(entryName, nullptr, 10);
            struct stat st;
            if (number <= 0 || stat(path, &st) == -1 || !S_ISDIR(st.st_mode)) {
                continue;
            }
            char cmdlinePath[4096];
            len = snprintf(cmdlinePath, sizeof(cmdlinePath), "/proc/%s/cmdline", entryName);
            if (len < 0 || static_cast<size_t>(len) >= sizeof(cmdlinePath)) {
                continue;
            }
            list.add(new ProcCmdline(static_cast<int>(number), cmdlinePath));
            count++;
        }
        close();
        return count;
    }
};

} // namespace VELK
