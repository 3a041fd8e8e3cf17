// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/detail/CString.h>
#include <velk++/Exception.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/Pair.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace VELK {

/// Walks a directory tree with nftw(3) and prints one line per file:
/// type, size and path.
///
/// Ownership: nftw calls back through a plain function, so the walker is a
/// single process-wide instance (made with new, held in a function-local
/// static) that the callback reaches; it owns a copy of the root path and
/// lives from getInstance() to the end of start(), which deletes it.
///
/// Errors: start() throws "Failed to nftw:%s" with the system's text; a
/// string_view root with a NUL inside throws "Invalid argument". Nothing
/// asserts.
///
/// Thread-safety: the instance slot is unguarded and nftw(3) walks on the
/// calling thread: one walk at a time, from the main thread.
/// \ingroup files
class FileTreeWalker : public CommonObject {
public:
    /// The walker, made of directory, the FTW_* flags and the most
    /// descriptors nftw may keep open when there is none yet; null when
    /// there is none and directory is null.
    static FileTreeWalker* getInstance(const char* directory, int flags, int nopenfd) {
        FileTreeWalker*& instance = slot();
        if (instance == nullptr && directory != nullptr) {
            instance = new FileTreeWalker(directory, flags, nopenfd);
        }
        return instance;
    }

    /// As getInstance(const char*, int, int) with the root given as a view.
    static FileTreeWalker* getInstance(std::string_view directory, int flags, int nopenfd) {
        return getInstance(detail::cString(directory).c_str(), flags, nopenfd);
    }

    /// The function handed to nftw(3): the instance's enumerate(), or a
    /// "FileTreeWalker is NULL" line and 0 when there is no instance.
    static int callback(const char* path, const struct stat* sb, int type, struct FTW* ftw) {
        FileTreeWalker* instance = slot();
        if (instance == nullptr) {
            printf("FileTreeWalker is NULL\n");
            return 0;
        }
        return instance->enumerate(path, sb, type, ftw);
    }

    /// Prints the type, size and escaped path of one file; 0, so the walk
    /// goes on. For FTW_NS the stat buffer holds nothing valid, so the size
    /// shows as 0.
    virtual int enumerate(const char* path, const struct stat* sb, int type, struct FTW* ftw) {
        (void)ftw;
        intmax_t size = (type == FTW_NS || sb == nullptr) ? 0 : static_cast<intmax_t>(sb->st_size);
        // A file name may hold a line break or a terminal sequence.
        printf("%-4s %7jd %s\n", getFileType(type), size, tool::escapeText(path).c_str());
        return 0;
    }

    /// The short name of an FTW_* type ("f", "d", "dp", "sl", ...), "???" for another value.
    static const char* getFileType(int type) {
        static const Pair<int, const char*> types[] = {
            {FTW_D, "d"},   {FTW_DNR, "dnr"}, {FTW_DP, "dp"},   {FTW_F, "f"},
            {FTW_NS, "ns"}, {FTW_SL, "sl"},   {FTW_SLN, "sln"},
        };
        KeyNamePairs<int> names(types, sizeof(types) / sizeof(types[0]));
        const char* name = names.match(type);
        return name[0] != '\0' ? name : "???";
    }

    /// Walks the tree once and prints "Finished "; the instance is gone
    /// afterwards, whatever the outcome. Throws "Failed to nftw:%s".
    void start() {
        int rc = nftw(directory, callback, nopenfd, flags);
        int saved = errno;
        slot() = nullptr;
        delete this;
        if (rc == -1) {
            sys::fail(saved, VELK_HERE, "Failed to nftw:");
        }
        printf("Finished \n");
    }

    /// The root of the walk, owned by the walker.
    const char* getDirectory() { return directory; }
    /// The root of the walk as a std::string.
    std::string getDirectoryString() const { return directory.str(); }

protected:
    /// A walker of directory; made only through getInstance().
    FileTreeWalker(const char* directory_, int flags_, int nopenfd_)
        : directory(directory_, true), flags(flags_), nopenfd(nopenfd_) {}

private:
    static FileTreeWalker*& slot() {
        static FileTreeWalker* instance = nullptr;
        return instance;
    }

    CharString directory;
    int flags;
    int nopenfd;
};

} // namespace VELK
