// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/Directory.h>
#include <velk++/DirEntryList.h>
#include <velk++/sys/System.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

namespace VELK {

/// Lists, in alphabetical order, the subdirectories of a directory whose
/// names match a shell pattern, through scandir(3).
///
/// Ownership: a scan hands the entries to the DirEntryList it fills; the
/// scanner keeps nothing of them. Errors: scan() returns -1 when the
/// directory cannot be read and throws only when a setting cannot be
/// copied. Thread-safety: scandir(3) gives its filter no context, so the
/// base directory, the pattern and the dot flag sit in process-wide
/// settings (function-local statics) that nothing guards: scans, and the
/// setters, belong to the main thread.
/// \ingroup files
class DirectoryScanner : public Directory {
public:
    /// A scanner of the directory of that name.
    explicit DirectoryScanner(const char* dirName) : Directory(dirName) {}
    /// A scanner of the directory of that name (which needs no NUL).
    explicit DirectoryScanner(std::string_view dirName) : Directory(dirName) {}

    /// Fills list with the subdirectories matching pattern; the number of
    /// entries selected, or -1 when the directory cannot be read.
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

    /// Sets the base directory of the filter unless dir is null; the current one ("*" at first).
    static const char* setBaseDirectory(const char* dir) {
        static CharString baseDirectory("*", true);
        if (dir != nullptr) {
            baseDirectory = dir;
        }
        return baseDirectory;
    }

    /// Sets the filter pattern unless pattern is null; the current one ("*.*" at first).
    static const char* setFilterPattern(const char* pattern) {
        static CharString filterPattern("*.*", true);
        if (pattern != nullptr) {
            filterPattern = pattern;
        }
        return filterPattern;
    }

    /// Whether names beginning with "." are skipped (true at first); with a
    /// pointer the flag is set from it first.
    static bool skipDotDirectory(bool* flag) {
        static bool skipDotDir = true;
        if (flag != nullptr) {
            skipDotDir = *flag;
        }
        return skipDotDir;
    }

    /// The scandir(3) filter: 1 for a directory (or a link to one) whose
    /// name matches the pattern, 0 otherwise.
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
        if (sys::stat(path, &st) == -1) {
            return 0;
        }
        return S_ISDIR(st.st_mode) ? 1 : 0;
    }
};

} // namespace VELK
