// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/detail/Escape.h>
#include <velk++/Exception.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/Pair.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <sys/stat.h>

namespace VELK {

// Walks a directory tree with nftw(3) and prints one line per file:
// type, size and path. nftw calls back through a plain function, so the
// walker is a single process-wide instance that the callback reaches; it
// lives from getInstance() to the end of start().
class FileTreeWalker : public CommonObject {
public:
    static FileTreeWalker* getInstance(const char* directory, int flags, int nopenfd) {
        FileTreeWalker*& instance = slot();
        if (instance == nullptr && directory != nullptr) {
            instance = new FileTreeWalker(directory, flags, nopenfd);
        }
        return instance;
    }

    static int callback(const char* path, const struct stat* sb, int type, struct FTW* ftw) {
        FileTreeWalker* instance = slot();
        if (instance == nullptr) {
            printf("FileTreeWalker is NULL\n");
            return 0;
        }
        return instance->enumerate(path, sb, type, ftw);
    }

    // For FTW_NS the stat buffer holds nothing valid, so no size is shown.
    virtual int enumerate(const char* path, const struct stat* sb, int type, struct FTW* ftw) {
        (void)ftw;
        intmax_t size = (type == FTW_NS || sb == nullptr) ? 0 : static_cast<intmax_t>(sb->st_size);
        // A file name may hold a line break or a terminal sequence.
        printf("%-4s %7jd %s\n", getFileType(type), size, detail::escapeText(path).c_str());
        return 0;
    }

    static const char* getFileType(int type) {
        static const Pair<int, const char*> types[] = {
            {FTW_D, "d"},   {FTW_DNR, "dnr"}, {FTW_DP, "dp"},   {FTW_F, "f"},
            {FTW_NS, "ns"}, {FTW_SL, "sl"},   {FTW_SLN, "sln"},
        };
        KeyNamePairs<int> names(types, sizeof(types) / sizeof(types[0]));
        const char* name = names.match(type);
        return name[0] != '\0' ? name : "???";
    }

    // Walks once; the instance is gone afterwards, whatever the outcome.
    void start() {
        int rc = nftw(directory, callback, nopenfd, flags);
        int saved = errno;
        slot() = nullptr;
        delete this;
        if (rc == -1) {
            throw Exception("%s (%d) %s: Failed to nftw:%s", VELK_HERE, strerror(saved));
        }
        printf("Finished \n");
    }

    const char* getDirectory() { return directory; }

protected:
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
