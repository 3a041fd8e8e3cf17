// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/Directory.h>
#include <velk++/DirEntryList.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

namespace VELK {

// Lists, in alphabetical order, the subdirectories of a directory whose
// names match a shell pattern. scandir(3) gives its filter no context, so
// the directory and the pattern of the running scan sit in process-wide
// settings: scans belong to one thread.
class DirectoryScanner : public Directory {
public:
    /// A scanner of the directory of that name.
    explicit DirectoryScanner(const char* dirName) : Directory(dirName) {}
    /// A scanner of the directory of that name (which needs no NUL).
    explicit DirectoryScanner(std::string_view dirName) : Directory(dirName) {}

    // The number of entries selected, or -1 when the directory cannot be read.
    int scan(const char* pattern, DirEntryList& list) {
        setBaseDirectory(name);
        setFilterPattern(pattern);
        list.clear();
        struct dirent** entries = nullptr;
        int n = scandir(name, &entries, selectDir, alphasort);
        list.namelist = n >= 0 ? entries : nullptr;
        list.count = n;
        return n;
    }

    static const char* setBaseDirectory(const char* dir) {
        static CharString baseDirectory("*", true);
        if (dir != nullptr) {
            baseDirectory = dir;
        }
        return baseDirectory;
    }

    static const char* setFilterPattern(const char* pattern) {
        static CharString filterPattern("*.*", true);
        if (pattern != nullptr) {
            filterPattern = pattern;
        }
        return filterPattern;
    }

    // With a pointer the flag is set from it; the current flag is returned.
    static bool skipDotDirectory(bool* flag) {
        static bool skipDotDir = true;
        if (flag != nullptr) {
            skipDotDir = *flag;
        }
        return skipDotDir;
    }

    // Selects a directory (or a link to one) whose name matches the pattern.
    static int selectDir(const struct dirent* entry) {
        const char* pattern = setFilterPattern(nullptr);
        const char* base = setBaseDirectory(nullptr);
        const char* entryName = entry->d_name;
        if (strcmp(entryName, ".") == 0 || strcmp(entryName, "..") == 0) {
            return 0;
        }
        if (entryName[0] == '.' && skipDotDirectory(nullptr)) {
            return 0;
        }
        if (fnmatch(pattern, entryName, 0) != 0) {
            return 0;
        }
        char path[4096];
        int len = snprintf(path, sizeof(path), "%s/%s", base, entryName);
        if (len < 0 || static_cast<size_t>(len) >= sizeof(path)) {
            // A cut path would stat some other file.
            return 0;
        }
        struct stat st;
        if (stat(path, &st) == -1) {
            return 0;
        }
        return S_ISDIR(st.st_mode) ? 1 : 0;
    }
};

} // namespace VELK
