// SPDX-License-Identifier: MIT
// Files, folders, directory scans, the file-tree walker, the file-system
// table and statistics, and the /proc command-line list.
#include "files_helpers.h"
#include "velk_gtest.h"

#include <velk++/Directory.h>
#include <velk++/DirectoryScanner.h>
#include <velk++/DirEntryList.h>
#include <velk++/File.h>
#include <velk++/FileSystemStatistics.h>
#include <velk++/FileSystemTable.h>
#include <velk++/FileTreeWalker.h>
#include <velk++/Folder.h>
#include <velk++/LinkedListT.h>
#include <velk++/ProcCmdline.h>
#include <velk++/ProcDirectory.h>
#include <velk++/VFileSystemStatistics.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstab.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

using namespace VELK;
using velkfiles::isLocated;
using velkfiles::messageOf;
using velkfiles::readFile;
using velkfiles::writeFile;
using velktest::CapturedStdout;
using velktest::runInChild;
using velktest::TempDir;

// ---- File

TEST(File, CreateWritesFromTheFirstByteAndKeepsTheTail) {
    TempDir dir;
    std::string path = dir / "data.bin";
    // Ten bytes are on disk before create(), so the last check can tell overwriting from
    // truncating: writing three bytes must leave "abc3456789", where an open that truncates would
    // leave just "abc".
    writeFile(path, "0123456789");
    File file(path.c_str());
    // The constructor only stores the name; -1 stands for "not open" and must come back after
    // close().
    EXPECT_EQ(file.getFD(), -1);
    EXPECT_STREQ(file.getFilename(), path.c_str());
    int fd = file.create(0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(file.getFD(), fd);
    const unsigned char bytes[] = {'a', 'b', 'c'};
    EXPECT_EQ(file.write(bytes, sizeof(bytes)), 3);
    EXPECT_EQ(file.close(), 0);
    EXPECT_EQ(file.getFD(), -1);
    EXPECT_EQ(file.close(), 0); // a second close does nothing
    EXPECT_EQ(readFile(path), "abc3456789");
}

// A close that fails is said, not swallowed, and the number is not closed again.
TEST(File, AFailedCloseReturnsItsErrno) {
    TempDir dir;
    // The string holding the path dies at the end of this statement, so the create() below works
    // only if File keeps its own copy of the name.
    File file((dir / "data.bin").c_str());
    int fd = file.create(0644);
    ASSERT_EQ(::close(fd), 0); // gone behind the object's back
    // Cleared so that the EBADF checked below can only come from this close and not from an
    // earlier call.
    errno = 0;
    EXPECT_EQ(file.close(), -1);
    EXPECT_EQ(errno, EBADF);
    // The descriptor is forgotten even though the close failed. Were it kept, a later close could
    // hit the same number after the system had given it to another file.
    EXPECT_EQ(file.getFD(), -1);
    EXPECT_EQ(file.close(), 0);
}

TEST(File, CreateMakesAMissingFileWithItsMode) {
    TempDir dir;
    std::string path = dir / "new.bin";
    // The mask is process-wide and takes bits away from the requested mode: under a mask of 077 a
    // file created with 0640 would get 0600. It is cleared for the one call and put back at once,
    // so files made later are not affected.
    mode_t old = umask(0);
    File file(path.c_str());
    file.create(0640);
    umask(old);
    file.close();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // st_mode also carries the file type; masking with 0777 leaves just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_size, 0);
}

TEST(File, FailedCreateThrowsAndStaysClosed) {
    File file("/nonexistent-velk-folder/reply.bin");
    std::string message = messageOf([&] { file.create(0644); });
    // The message must name the path as well as the errno text, so a caller can tell which open
    // failed and why.
    EXPECT_TRUE(isLocated(message, "create",
                          "Failed to open a file(/nonexistent-velk-folder/reply.bin); No such file or directory"))
        << message;
    EXPECT_EQ(file.getFD(), -1);
}

TEST(File, WriteOnAClosedFileReturnsMinusOne) {
    // /dev/null exists and takes any write, so the -1 can come only from the file never having
    // been opened, not from the path.
    File file("/dev/null");
    const unsigned char byte = 0;
    EXPECT_EQ(file.write(&byte, 1), -1);
}

TEST(File, ExistsIsFalseOnlyForAMissingPath) {
    TempDir dir;
    writeFile(dir / "plain", "x");
    struct Case {
        std::string path;
        bool exists;
    } cases[] = {
        {dir / "plain", true},
        {dir.path(), true},
        {dir / "missing", false},
        {dir / "missing/child", false},
        // stat fails with ENOTDIR, not ENOENT: reported as existing
        {dir / "plain/child", true},
    };
    // "missing/child" fails with ENOENT because its parent is absent, so it counts as missing too.
    // Any other stat error leaves the answer at "exists", so true does not promise that the path
    // can be opened.
    for (const Case& c : cases) {
        File file(c.path.c_str());
        EXPECT_EQ(file.exists(), c.exists) << c.path;
    }
}

TEST(File, ANameThatDoesNotFitIsRefusedWhole) {
    // With its terminating zero this name takes 4096 bytes, the most the object accepts. The name
    // below is one character longer: 5 for "/tmp/" plus 4091.
    std::string longest(4095, 'n');
    File fits(longest.c_str());
    EXPECT_EQ(strlen(fits.getFilename()), 4095u);

    std::string tooLong = "/tmp/" + std::string(4091, 'n'); // 4096 characters
    CapturedStdout out;
    // The constructor reports the problem on stdout and does not throw, so the caller still gets
    // an object, one with an empty name.
    File refused(tooLong.c_str());
    EXPECT_EQ(out.text(), "Exception: Invalid argument\n");
    // Never a cut name that might name some other file.
    EXPECT_STREQ(refused.getFilename(), "");
    // stat on an empty path fails with ENOENT, which is the one error that exists() takes as
    // missing; an open of that path fails as well, so create() throws.
    EXPECT_FALSE(refused.exists());
    // messageOf gives "(nothing thrown)" when the call returns normally, so this check accepts any
    // exception, whatever its text.
    EXPECT_NE(messageOf([&] { refused.create(0644); }), "(nothing thrown)");
}

TEST(File, TheOtherCallsWorkOnTheStoredName) {
    TempDir dir;
    std::string path = dir / "other.txt";
    File file(path.c_str());
    // -1 tells a missing file from an empty one, whose size is 0.
    EXPECT_EQ(file.getFileSize(), -1);
    file.openAppend();
    EXPECT_EQ(file.write("hello", 5), 5);
    file.close();
    // The second open must continue at the end: 5 + 6 gives the 11 bytes checked below. Writing
    // from the first byte again would leave 6.
    file.openAppend();
    EXPECT_EQ(file.write(" world", 6), 6);
    file.close();
    EXPECT_EQ(file.getFileSize(), 11);
    EXPECT_TRUE(file.isReadable());
    EXPECT_TRUE(file.isWritable());

    // The buffer is zeroed and read() is offered one byte less than its size, so a zero always
    // follows the data, as the string comparison needs.
    char buffer[32] = {0};
    file.openReadOnly();
    EXPECT_EQ(file.read(buffer, sizeof(buffer) - 1), 11);
    file.close();
    EXPECT_STREQ(buffer, "hello world");

    // The file is closed at this point, so chmod() and unlink() have to work from the stored name
    // and cannot use a descriptor.
    EXPECT_EQ(file.chmod(0600), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file.unlink(), 0);
    EXPECT_FALSE(file.exists());
    EXPECT_NE(messageOf([&] { file.openReadOnly(); }), "(nothing thrown)");
}

// ---- Folder

TEST(Folder, KeepsTheFolderPartOfAPath) {
    // The name is cut after its last slash, so "/tmp/a/b" gives "/tmp/a/" without asking whether b
    // is itself a folder. A path with no slash is kept whole, and one of 4096 characters is
    // refused and leaves the name empty.
    struct Case {
        std::string path;
        std::string name;
    } cases[] = {
        {"out/html/page.html", "out/html/"},
        {"out/html/", "out/html/"},
        {"/tmp/a/b", "/tmp/a/"},
        {"/page.html", "/"},
        {"page.html", "page.html"},
        {"", ""},
        {std::string(4095, 'd'), std::string(4095, 'd')},
        {std::string(4096, 'd'), ""},
    };
    for (const Case& c : cases) {
        Folder folder(c.path.c_str());
        // The label shows at most 40 characters, or a failure in the long cases would print
        // thousands.
        EXPECT_EQ(folder.getName(), c.name) << c.path.substr(0, 40);
    }
}

TEST(Folder, CreatesEveryMissingFolderWithProgressLines) {
    TempDir dir;
    // chdir changes the working directory of the whole process, so the relative paths are created
    // in a child and the tests that follow keep theirs.
    auto child = runInChild([&] {
        if (chdir(dir.path().c_str()) != 0) {
            // _exit leaves without running exit handlers or flushing stdio buffers inherited from
            // the parent; the status 2 then fails the check below.
            _exit(2);
        }
        // The name becomes "a/b/", so "a" and then "a/b" are made. c.txt is not created, which the
        // last line of the test confirms.
        Folder("a/b/c.txt").create(0777);
        // "a" and "a/b" are there by now and are only reported; "a/b/d" is the one new folder,
        // because the path ends in a slash.
        Folder("a/b/d/").create(0777);
        // Without a slash there is no folder to make: the call prints nothing, and the expected
        // output ends with the lines for "a/b/d".
        Folder("page.html").create(0777);
    });
    EXPECT_EQ(child.status, 0);
    // Each component prints its path first and its outcome second. The output is compared whole,
    // so a change of wording, spelling or order in Folder fails here.
    EXPECT_EQ(child.out, "a\nCreated a folder a\na/b\nCreated a folder a/b\n"
                         "a\nDir(a) alredy exists\na/b\nDir(a/b) alredy exists\na/b/d\nCreated a folder a/b/d\n");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/d"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a/b/c.txt"));
}

TEST(Folder, ALeadingSlashIsNotAComponent) {
    TempDir dir;
    Folder folder((dir.path() + "/x/").c_str());
    CapturedStdout out;
    folder.create(0777);
    std::string text = out.text();
    // rfind with position 0 can match only at the very start, which makes this a "does not start
    // with" test.
    EXPECT_EQ(text.rfind("/\n", 0), std::string::npos) << text; // never "/" alone
    // Searched for rather than compared whole, because the parents of the temporary folder print
    // lines too, and their number depends on where that folder lies.
    EXPECT_NE(text.find("Created a folder " + dir.path() + "/x\n"), std::string::npos) << text;
    EXPECT_TRUE(folder.exists());
}

TEST(Folder, AFailedMkdirPrintsAndThrows) {
    TempDir dir;
    // A plain file in the middle of the path makes mkdir fail with ENOTDIR. A failure built on
    // permissions would not work when the tests run as root.
    writeFile(dir / "file", "x");
    std::string path = dir / "file/sub/page.html";
    // The name is reduced to ".../file/sub/". The component "file" passes since something of that
    // name exists, so "file/sub" is the path that both the printed line and the exception must
    // give.
    Folder folder(path.c_str());
    EXPECT_TRUE(folder.exists()); // ENOTDIR counts as existing
    CapturedStdout out;
    std::string message = messageOf([&] { folder.create(0777); });
    std::string text = out.text();
    EXPECT_NE(text.find("failed to mkdir " + dir.path() + "/file/sub\n"), std::string::npos) << text;
    EXPECT_TRUE(isLocated(message, "create", "Failed to mkdir " + dir.path() + "/file/sub; Not a directory"))
        << message;
}

// ---- Directory, DirectoryScanner, DirEntryList

TEST(Directory, ReadsEveryEntryAndReportsAMissingOne) {
    TempDir dir;
    writeFile(dir / "one", "1");
    writeFile(dir / "two", "2");
    Directory directory(dir.path().c_str());
    // Before open() the result is the same null pointer that marks the end of the entries, so a
    // caller who forgets to open sees an empty directory and not an error.
    EXPECT_EQ(directory.read(), nullptr); // not open yet
    directory.open();
    std::vector<std::string> names;
    for (struct dirent* entry = directory.read(); entry != nullptr; entry = directory.read()) {
        // The name is copied into a string, because the entry that readdir returns may be
        // overwritten by the next read.
        names.push_back(entry->d_name);
    }
    directory.close();
    // The order of entries is up to the file system, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "one", "two"}));

    // The reason is told, and kept as the exception's errno.
    struct Case {
        std::string path;
        int error;
    } cases[] = {{"/nonexistent-velk-dir", ENOENT}, {dir / "one", ENOTDIR}};
    for (const Case& c : cases) {
        Directory failing(std::string_view(c.path));
        // Caught by hand instead of through messageOf, because the errno kept in the exception
        // object is checked as well as the text.
        try {
            failing.open();
            // Reached only if open() returns normally; without this line such a case would pass
            // unnoticed.
            ADD_FAILURE() << c.path;
        } catch (const VELK::Exception& e) {
            EXPECT_EQ(e.getErrno(), c.error);
            EXPECT_TRUE(isLocated(const_cast<VELK::Exception&>(e).toString(), "open",
                                  "Failed to open a dir(" + c.path + "): " + strerror(c.error)))
                << e.what();
        }
    }
}

// Gives each test a fresh folder holding an entry for every selection rule: folders with and
// without a dot in the name, a hidden folder, a plain file, a link to a folder and a link to
// nothing. scan() runs one pattern over it and returns the names in the scanner's own order, which
// the tests compare without sorting.
class DirectoryScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // "b.d" is made before "a.d" so that the order of creation cannot pass for alphabetical
        // order.
        for (const char* sub : {"b.d", "a.d", "plain", ".hidden.d"}) {
            std::filesystem::create_directory(dir / sub);
        }
        writeFile(dir / "file.txt", "x");
        // A relative link target is resolved from the folder holding the link, so this one leads
        // to the "a.d" beside it, while "nowhere" leads to nothing.
        std::filesystem::create_directory_symlink("a.d", dir / "link.d");
        std::filesystem::create_symlink("nowhere", dir / "dangling.d");
    }

    // A failed scan returns -1, the loop does not run and the result is empty, just as when
    // nothing matches. Tests that must tell the two apart call the scanner directly.
    std::vector<std::string> scan(const char* pattern) {
        DirectoryScanner scanner(dir.path().c_str());
        DirEntryList list;
        int n = scanner.scan(pattern, list);
        std::vector<std::string> names;
        for (int i = 0; i < n; i++) {
            names.push_back(list.getName(i));
        }
        return names;
    }

    TempDir dir;
};

TEST_F(DirectoryScannerTest, SelectsMatchingFoldersInAlphabeticalOrder) {
    // The patterns are shell globs: "*.*" asks for a dot in the name and so leaves "plain" out.
    // "*.txt" matches just file.txt, which is not a folder, hence the empty list.
    struct Case {
        const char* pattern;
        std::vector<std::string> names;
    } cases[] = {
        // files, dot names and dangling links are never selected; a link to a folder is
        {"*.*", {"a.d", "b.d", "link.d"}},
        {"*", {"a.d", "b.d", "link.d", "plain"}},
        {"[ab]*", {"a.d", "b.d"}},
        {"*.txt", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scan(c.pattern), c.names) << c.pattern;
    }
    // A null argument reads back the current value. The scanners made by scan() are gone by now,
    // so the value is kept in the class and not in an object. It is the pattern of the last case
    // above; putting another case at the end changes the expected text.
    EXPECT_STREQ(DirectoryScanner::setFilterPattern(nullptr), "*.txt");
    EXPECT_STREQ(DirectoryScanner::setBaseDirectory(nullptr), dir.path().c_str());
    EXPECT_TRUE(DirectoryScanner::skipDotDirectory(nullptr));
}

TEST_F(DirectoryScannerTest, NamesOutsideTheListReadAsEmpty) {
    DirectoryScanner scanner(dir.path().c_str());
    DirEntryList list;
    EXPECT_STREQ(list.getName(0), "");
    // The matches a.d, b.d, link.d and plain take indexes 0 to 3, so 4 and -1 are the nearest
    // indexes outside on either side.
    ASSERT_EQ(scanner.scan("*", list), 4);
    EXPECT_STREQ(list.getName(3), "plain");
    EXPECT_STREQ(list.getName(4), "");
    EXPECT_STREQ(list.getName(-1), "");
    // A second scan into the same list replaces the first one's entries.
    ASSERT_EQ(scanner.scan("b*", list), 1);
    EXPECT_STREQ(list.getName(0), "b.d");
    list.clear();
    EXPECT_STREQ(list.getName(0), "");
}

TEST(DirectoryScanner, AnUnreadableDirectoryGivesMinusOne) {
    DirectoryScanner scanner("/nonexistent-velk-dir");
    DirEntryList list;
    // -1 means the directory could not be read, as against 0 for no match. The list then has no
    // array at all, and getName() must cope with that too.
    EXPECT_EQ(scanner.scan("*", list), -1);
    EXPECT_EQ(list.namelist, nullptr);
    EXPECT_STREQ(list.getName(0), "");
}

TEST(DirectoryScanner, ListsEveryNetworkInterface) {
    const char* net = "/sys/class/net";
    if (!std::filesystem::is_directory(net)) {
        GTEST_SKIP() << "no " << net;
    }
    std::vector<std::string> expected;
    // Entries here are links to device folders. is_directory follows links, so the expected names
    // are chosen by the scanner's own rule: links to folders count, plain files do not.
    for (const auto& entry : std::filesystem::directory_iterator(net)) {
        if (std::filesystem::is_directory(entry.path())) {
            expected.push_back(entry.path().filename());
        }
    }
    std::sort(expected.begin(), expected.end());
    DirectoryScanner scanner(net);
    DirEntryList list;
    int n = scanner.scan("*", list);
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
        names.push_back(list.getName(i));
    }
    EXPECT_EQ(names, expected);
    // The loopback interface is there in every Linux network namespace; asking for it keeps two
    // empty lists from passing as equal.
    EXPECT_NE(std::find(names.begin(), names.end(), "lo"), names.end());
}

// ---- FileTreeWalker

TEST(FileTreeWalker, NamesEveryFileType) {
    // 99 and -1 lie on either side of the known types, so a lookup that does not check both bounds
    // would read outside its names.
    struct Case {
        int type;
        const char* name;
    } cases[] = {
        {FTW_F, "f"},   {FTW_D, "d"},     {FTW_DNR, "dnr"}, {FTW_NS, "ns"}, {FTW_SL, "sl"},
        {FTW_DP, "dp"}, {FTW_SLN, "sln"}, {99, "???"},      {-1, "???"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(FileTreeWalker::getFileType(c.type), c.name) << c.type;
    }
}

TEST(FileTreeWalker, WalksChildrenBeforeTheirFolderThenEnds) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    writeFile(dir / "sub/five", "12345");
    std::filesystem::create_symlink("five", dir / "sub/link");
    CapturedStdout out;
    // FTW_DEPTH reports a folder after its contents, and FTW_PHYS reports a link itself instead of
    // following it. 16 is the number of directories nftw may hold open at once.
    FileTreeWalker::getInstance((dir / "sub").c_str(), FTW_PHYS | FTW_DEPTH, 16)->start();
    std::string text = out.text();
    std::string sub = dir / "sub";
    // Directory order is the file system's; the folder comes last.
    EXPECT_NE(text.find("f          5 " + sub + "/five\n"), std::string::npos) << text;
    // The size of a link is the length of its target text, so "five" gives 4 although the file it
    // points to has 5 bytes.
    EXPECT_NE(text.find("sl         4 " + sub + "/link\n"), std::string::npos) << text;
    // The size of a folder differs between file systems, so any digits are accepted. The anchors
    // require its line to be the last one before "Finished".
    EXPECT_TRUE(std::regex_search(text, std::regex("\ndp +[0-9]+ " + sub + "\nFinished \n$"))) << text;
    // One line each for the file, the link, the folder and the end, so nothing else may be
    // printed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST(FileTreeWalker, AMissingRootThrowsAndTheInstanceIsGone) {
    FileTreeWalker* walker = FileTreeWalker::getInstance("/nonexistent-velk-dir", FTW_PHYS | FTW_DEPTH, 16);
    ASSERT_NE(walker, nullptr);
    // While a walker exists the arguments are ignored and the same pointer comes back, so the walk
    // below still starts from the first path.
    EXPECT_EQ(FileTreeWalker::getInstance("/elsewhere", 0, 1), walker); // one instance
    std::string message = messageOf([&] { walker->start(); });
    EXPECT_TRUE(isLocated(message, "start", "Failed to nftw:No such file or directory")) << message;
    // If the walker were still alive this call would return it, as the one above did. Null
    // therefore shows that the failed start() disposed of it, and the old pointer must not be used
    // again.
    EXPECT_EQ(FileTreeWalker::getInstance(nullptr, 0, 1), nullptr);

    CapturedStdout out;
    // With no instance there is nobody to hand the entry to, so a message is all that happens. The
    // 0 is what tells nftw to go on walking.
    EXPECT_EQ(FileTreeWalker::callback("/x", nullptr, FTW_F, nullptr), 0);
    EXPECT_EQ(out.text(), "FileTreeWalker is NULL\n");
}

// ---- FileSystemTable

TEST(FileSystemTable, DisplaysAnEntryInSevenLines) {
    // The fields of struct fstab are plain char pointers, which string literals do not convert to,
    // hence the arrays. The numbers 1 and 2 differ so that swapping the last two fields would
    // show.
    char spec[] = "UUID=1234", file[] = "/boot", type[] = "ext4", options[] = "defaults,noatime", kind[] = "rw";
    struct fstab entry = {spec, file, type, options, kind, 1, 2};
    FileSystemTable table;
    CapturedStdout out;
    table.display(&entry);
    EXPECT_EQ(out.text(), "Spec          UUID=1234\n"
                          "PathPrefix    /boot\n"
                          "VFSType       ext4\n"
                          "MountOptions  defaults,noatime\n"
                          "FSTABType     rw\n"
                          "DumpFrequency 1\n"
                          "PassNo        2\n");
}

TEST(FileSystemTable, ANameNotInTheTablePrintsNothing) {
    FileSystemTable table;
    CapturedStdout out;
    table.getSpec("/nonexistent-velk-device");
    table.getFile("/nonexistent-velk-mount");
    EXPECT_EQ(out.text(), "");
}

// ---- FileSystemStatistics, VFileSystemStatistics

TEST(FileSystemStatistics, ReportsBadPaths) {
    struct Case {
        // The object is built inside the callable because the constructor is what throws, and that
        // has to happen while messageOf is catching.
        std::function<void()> build;
        const char* function;
        const char* text;
    } cases[] = {
        {[] { FileSystemStatistics s(nullptr); }, "FileSystemStatistics", "Invalid argument. path is NULL"},
        {[] { FileSystemStatistics s("/nonexistent-velk"); }, "FileSystemStatistics",
         "Failed to statfs for /nonexistent-velk"},
        {[] { VFileSystemStatistics s(nullptr); }, "VFileSystemStatistics", "Invalid argument. path is NULL"},
        {[] { VFileSystemStatistics s("/nonexistent-velk"); }, "VFileSystemStatistics",
         "Failed to statvfs for /nonexistent-velk"},
    };
    for (const Case& c : cases) {
        std::string message = messageOf(c.build);
        EXPECT_TRUE(isLocated(message, c.function, c.text)) << message;
    }
}

TEST(FileSystemStatistics, PrintsTheFiguresOfTheCall) {
    // /proc has figures that do not move.
    struct statfs expected;
    ASSERT_EQ(statfs("/proc", &expected), 0);
    FileSystemStatistics statistics("/proc");
    CapturedStdout out;
    statistics.display();
    char text[2048];
    // The types of these fields differ between platforms; the casts bring them to what the format
    // specifiers expect.
    snprintf(text, sizeof(text),
             "FileSystemType                %d\n"
             "TransferBlockSize             %d\n"
             "TotalDataBlocks               %lu\n"
             "FreeBlocks                    %lu\n"
             "FreeBlocksToUnprivilegedUser  %lu\n"
             "TotalFileNodes                %lu\n"
             "FreeFileNodes                 %lu\n"
             "FileSystemID                  %d %d\n"
             "MaximumFilenamesLength        %d\n"
             "FragmentSize                  %d\n",
             static_cast<int>(expected.f_type), static_cast<int>(expected.f_bsize),
             static_cast<unsigned long>(expected.f_blocks), static_cast<unsigned long>(expected.f_bfree),
             static_cast<unsigned long>(expected.f_bavail), static_cast<unsigned long>(expected.f_files),
             static_cast<unsigned long>(expected.f_ffree), expected.f_fsid.__val[0], expected.f_fsid.__val[1],
             static_cast<int>(expected.f_namelen), static_cast<int>(expected.f_frsize));
    EXPECT_EQ(out.text(), text);
    EXPECT_EQ(static_cast<unsigned long>(statistics.getStatistics().f_type), 0x9fa0ul); // proc
}

TEST(VFileSystemStatistics, PrintsElevenLabelledFigures) {
    struct statvfs expected;
    ASSERT_EQ(statvfs("/proc", &expected), 0);
    VFileSystemStatistics statistics("/proc");
    CapturedStdout out;
    statistics.display();
    std::string text = out.text();
    // Four of the figures are checked by value below; this count at least makes sure that the
    // other seven lines are printed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
    EXPECT_NE(text.find("SystemBlockSize                " + std::to_string(expected.f_bsize) + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("FileSystemiD                   " + std::to_string(expected.f_fsid) + "\n"), std::string::npos);
    EXPECT_NE(text.find("FreeInodesForUnpriviledUsers   " + std::to_string(expected.f_favail) + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("MaxFileNameLength              " + std::to_string(expected.f_namemax) + "\n"),
              std::string::npos);
}

// ---- ProcCmdline, ProcDirectory

TEST(ProcCmdline, KeepsTheFirstWordOfTheFile) {
    TempDir dir;
    // The bytes are given with an explicit length, because a string built from a bare literal
    // would stop at the first zero, and zeros are what separate the arguments. The "sleep" literal
    // is written in two pieces: in "\0100" the compiler would read the octal escape \010 followed
    // by a 0.
    struct Case {
        std::string bytes;
        std::string word;
    } cases[] = {
        {std::string("sleep\0"
                     "100\0",
                     10),
         "sleep"},
        {std::string("/usr/bin/python3\0-c\0pass\0", 26), "/usr/bin/python3"},
        {std::string("nginx: worker process\0", 22), "nginx:"}, // a rewritten title: up to white space
        {"", ""},                                               // a kernel thread
        {std::string("\0second\0", 8), ""},                     // an empty first argument
        // A first word longer than the buffer is cut, never overflowed.
        {std::string(5000, 'w') + std::string("\0x\0", 3), std::string(4095, 'w')},
    };
    for (const Case& c : cases) {
        std::string path = dir / "cmdline";
        writeFile(path, c.bytes);
        // The constructor reads the file at once, which lets each case rewrite the same path. The
        // pid is only stored: 7 has nothing to do with the file that is read.
        ProcCmdline proc(7, path.c_str());
        EXPECT_EQ(proc.getCmdline(), c.word) << c.bytes.substr(0, 30);
        EXPECT_EQ(proc.getPid(), 7);
        EXPECT_STREQ(proc.getPath(), path.c_str());
    }
}

TEST(ProcCmdline, AMissingFileIsReportedAndLeavesTheWordEmpty) {
    // Capturing starts before the object is made, since it is the constructor that prints. The pid
    // is above the largest one Linux hands out, so the file cannot exist.
    CapturedStdout out;
    ProcCmdline proc(99999999, "/proc/99999999/cmdline");
    EXPECT_EQ(out.text(), "Failed to open a file /proc/99999999/cmdline\n");
    EXPECT_STREQ(proc.getCmdline(), "");
}

TEST(ProcCmdline, DisplaysWideAndComparesByPath) {
    TempDir dir;
    auto child = runInChild([&] {
        // A fresh stream: the test runner has made stdout byte-oriented.
        if (freopen(nullptr, "w", stdout) == nullptr) {
            _exit(2);
        }
        // The locale must be set before the stream turns wide, because the stream takes its
        // character encoding at that moment. Doing this in a child keeps the change away from the
        // other tests.
        setlocale(LC_ALL, "C.UTF-8");
        fwide(stdout, 1);
        ProcCmdline self(getpid(), "/proc/self/cmdline");
        self.display();
        ProcCmdline missing(5, "/nonexistent-velk/cmdline");
        missing.display();
        // Bytes that are not text are shown escaped and do not cut the line short.
        std::string path = dir / "cmdline";
        // The byte 0xff never occurs in UTF-8, so it cannot be converted. The display must spell
        // it as a backslash followed by xff and then carry on with "name".
        writeFile(path, std::string("bad\xff"
                                    "name\0",
                                    9));
        ProcCmdline bad(8, path.c_str());
        bad.display();
        // The file can be reused because the object above has already read it. The two bytes are
        // one accented letter in UTF-8 and must come out unchanged.
        writeFile(path, std::string("caf\xc3\xa9\0", 6));
        ProcCmdline utf8(9, path.c_str());
        utf8.display();
    });
    EXPECT_EQ(child.status, 0);
    // The word is this test program's own path, as started.
    EXPECT_TRUE(std::regex_match(child.out, std::regex("[0-9]+ \\S*unit-files\n"
                                                       "Failed to open a file /nonexistent-velk/cmdline\n"
                                                       "5 \n8 bad\\\\xffname\n9 caf\xc3\xa9\n")))
        << child.out;

    // a and a2 share a path but not a pid, so the 0 shows that the path alone decides. Comparing
    // with null also gives 0, so an equal result does not prove that there was another object.
    ProcCmdline a(1, "/proc/1/cmdline"), b(2, "/proc/2/cmdline"), a2(3, "/proc/1/cmdline");
    EXPECT_LT(a.compare(&b), 0);
    EXPECT_GT(b.compare(&a), 0);
    EXPECT_EQ(a.compare(&a2), 0);
    EXPECT_EQ(a.compare(nullptr), 0);
}

TEST(ProcDirectory, ListsEveryProcessFolder) {
    auto listing = [] {
        std::vector<int> pids;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
                pids.push_back(std::stoi(name));
            }
        }
        std::sort(pids.begin(), pids.end());
        return pids;
    };
    std::vector<int> before = listing();
    ProcDirectory proc;
    // With true the list owns the entries that getCmdlineList adds and deletes them when it goes
    // out of scope.
    LinkedListT<ProcCmdline> list(true);
    int count = proc.getCmdlineList(list);
    std::vector<int> after = listing();
    EXPECT_EQ(count, list.getLength());
    std::vector<int> pids;
    bool foundSelf = false;
    for (ListEntryT<ProcCmdline>* entry = list.getHead(); entry != nullptr; entry = entry->next) {
        ProcCmdline* p = entry->object;
        pids.push_back(p->getPid());
        EXPECT_EQ(std::string(p->getPath()), "/proc/" + std::to_string(p->getPid()) + "/cmdline");
        if (p->getPid() == getpid()) {
            foundSelf = true;
            // Searched for and not compared, because the word is the path as typed at the start
            // and may carry any folder in front.
            EXPECT_NE(std::string(p->getCmdline()).find("unit-files"), std::string::npos) << p->getCmdline();
        }
    }
    EXPECT_TRUE(foundSelf);
    EXPECT_NE(std::find(pids.begin(), pids.end(), 1), pids.end());
    // Processes come and go meanwhile; those there before and after are listed.
    std::vector<int> steady;
    // If the pids were 1, 10, 20 before and 1, 20, 30 after, only 1 and 20 have to be listed; 10
    // and 30 may or may not be. set_intersection and includes both need sorted input, which is why
    // the pids are sorted first.
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(steady));
    std::sort(pids.begin(), pids.end());
    EXPECT_TRUE(std::includes(pids.begin(), pids.end(), steady.begin(), steady.end()));
}
