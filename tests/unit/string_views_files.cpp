// SPDX-License-Identifier: MIT
// std::string_view in and std::string out beside the C-string interfaces of
// the file-system classes: the walker's root, the statistics' path, the
// table's device and mount point, the command-line file.
#include "velk_gtest.h"

#include <velk++/Exception.h>
#include <velk++/FileSystemStatistics.h>
#include <velk++/FileSystemTable.h>
#include <velk++/FileTreeWalker.h>
#include <velk++/ProcCmdline.h>
#include <velk++/VFileSystemStatistics.h>

#include <cerrno>
#include <cstring>
#include <ftw.h>
#include <functional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

using namespace VELK;
using velktest::CapturedStdout;
using velktest::TempDir;

// The errno kept by the Exception that call throws; -1 when it throws none.
static int errnoOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.getErrno();
    }
    return -1;
}

TEST(StringViewsFiles, AViewWithANulInsideIsRefused) {
    // The nine characters are "/tmp", a NUL and "/etc". Cut at the NUL, the path would be an
    // ordinary directory, so a class that shortened it silently would raise no error here and
    // errnoOf would give -1.
    std::string_view cut("/tmp\0/etc", 9);
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"FileTreeWalker::getInstance", [&] { FileTreeWalker::getInstance(cut, FTW_PHYS, 4); }},
        {"FileSystemStatistics", [&] { FileSystemStatistics s(cut); }},
        {"VFileSystemStatistics", [&] { VFileSystemStatistics s(cut); }},
        {"FileSystemTable::getSpec", [&] { FileSystemTable().getSpec(cut); }},
        {"FileSystemTable::getFile", [&] { FileSystemTable().getFile(cut); }},
        {"ProcCmdline", [&] { ProcCmdline p(1, cut); }},
    };
    for (const auto& [name, call] : cases) {
        // The errno and the message text are checked separately, since the Exception carries both
        // and one could be right without the other.
        EXPECT_EQ(errnoOf(call), EINVAL) << name;
        EXPECT_NE(velktest::messageOf(call).find(": Invalid argument"), std::string::npos) << name;
    }
    // The refused root made no walker.
    EXPECT_EQ(FileTreeWalker::getInstance(nullptr, 0, 1), nullptr);
}

TEST(StringViewsFiles, AViewNeedsNoTerminatorAndMeansWhatTheCStringMeans) {
    // Each view is cut out of a longer text, so only its own characters count.
    const std::string_view root = std::string_view("/proc/self/cmdline-and-more").substr(0, 5); // "/proc"
    // The uncut text "/proc/self/cmdline-and-more" names no existing file, so reading past the
    // five characters would make the call fail and not give a similar answer.
    FileSystemStatistics fs(root);
    FileSystemStatistics fsC("/proc");
    // The file system type and block size stay the same between two calls, unlike counts of free
    // space or files, so two separate queries can be compared.
    EXPECT_EQ(fs.getStatistics().f_type, fsC.getStatistics().f_type);
    EXPECT_EQ(fs.getStatistics().f_bsize, fsC.getStatistics().f_bsize);
    VFileSystemStatistics vfs(root);
    VFileSystemStatistics vfsC("/proc");
    EXPECT_EQ(vfs.getStatistics().f_fsid, vfsC.getStatistics().f_fsid);
    EXPECT_EQ(vfs.getStatistics().f_flag, vfsC.getStatistics().f_flag);

    const std::string path = "/proc/" + std::to_string(getpid()) + "/cmdline";
    // The suffix makes a path that does not exist. Only a constructor that stops at path.size()
    // characters opens the real command line.
    const std::string longer = path + "-and-more";
    ProcCmdline self(getpid(), std::string_view(longer).substr(0, path.size()));
    ProcCmdline selfC(getpid(), path.c_str());
    EXPECT_EQ(self.getPathString(), path);
    EXPECT_FALSE(self.getCmdlineString().empty());
    EXPECT_EQ(self.getCmdlineString(), selfC.getCmdline());
    // A result of 0 means that the two objects compare as equal, although one was built from a
    // view and the other from a C string.
    EXPECT_EQ(self.compare(&selfC), 0);
}

TEST(StringViewsFiles, TheTableLooksUpAViewAsItsCString) {
    FileSystemTable table;
    // One name should match nothing and the other is the root mount point, so a lookup without a
    // match and one that can find an entry are both compared.
    for (const char* name : {"/nonexistent-velk-device", "/"}) {
        // The character after the name is '#', not a NUL. A lookup that ran on would search for
        // "/#tail" and print something else than the C-string lookup.
        std::string withTail = std::string(name) + "#tail";
        std::string viewOut, cOut;
        {
            // Each capture has a block of its own, so the first has ended before the second begins
            // and the two outputs cannot mix.
            CapturedStdout out;
            table.getSpec(std::string_view(withTail).substr(0, strlen(name)));
            table.getFile(std::string_view(withTail).substr(0, strlen(name)));
            viewOut = out.text();
        }
        {
            CapturedStdout out;
            table.getSpec(name);
            table.getFile(name);
            cOut = out.text();
        }
        EXPECT_EQ(viewOut, cOut) << name;
    }
}

TEST(StringViewsFiles, TheWalkerTakesItsRootAsAView) {
    TempDir dir;
    const std::string longer = dir.path() + "/not-part-of-it";
    // FTW_DEPTH reports a directory after its contents, which puts the root last. The check on the
    // output below relies on that order.
    FileTreeWalker* walker =
        FileTreeWalker::getInstance(std::string_view(longer).substr(0, dir.path().size()), FTW_PHYS | FTW_DEPTH, 4);
    ASSERT_NE(walker, nullptr);
    EXPECT_EQ(walker->getDirectoryString(), dir.path());
    EXPECT_STREQ(walker->getDirectory(), dir.path().c_str());
    CapturedStdout out;
    // Read what is needed from walker before this call, because the pointer must not be used after
    // it. The later checks use only the captured text and dir.
    walker->start(); // the instance is gone afterwards
    std::string text = out.text();
    // The root's path has to end its line and be followed directly by the closing line, which a
    // root that kept "/not-part-of-it" would not satisfy.
    EXPECT_NE(text.find(" " + dir.path() + "\nFinished \n"), std::string::npos) << text;
    EXPECT_EQ(FileTreeWalker::getInstance(nullptr, 0, 1), nullptr);
}
