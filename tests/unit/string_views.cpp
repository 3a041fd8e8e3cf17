// SPDX-License-Identifier: MIT
// std::string_view in and std::string out beside the C-string interfaces.
#include "velk_gtest.h"

#include <velk++/AddressInfoList.h>
#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/File.h>
#include <velk++/Folder.h>
#include <velk++/InterfaceNameIndex.h>
#include <velk++/NameInfo.h>
#include <velk++/NetworkInterface.h>
#include <velk++/SockAddrInet6.h>
#include <velk++/SymbolicLink.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unistd.h>

using namespace VELK;

// The view ends at a space inside a longer literal and not at a NUL, so a constructor that ignored
// the length would produce "hello world".
TEST(StringViews, CharStringFromAViewAndBack) {
    std::string_view part = std::string_view("hello world").substr(0, 5);
    CharString text(part);
    EXPECT_STREQ(text.toString(), "hello");
    EXPECT_EQ(text.str(), "hello");
    // A default view has a null data pointer and length 0. Both accessors must then give empty
    // text, and getContents() must not return null.
    EXPECT_EQ(CharString(std::string_view()).str(), "");
    EXPECT_STREQ(CharString(std::string_view()).getContents(), "");
    EXPECT_EQ(CharString().str(), ""); // no text gives an empty string
}

TEST(StringViews, PathsAndNames) {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directory.
    std::string dir = std::filesystem::temp_directory_path().string() + "/velk-sv-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string path = dir + "/file.txt";
    File file{std::string_view(path)};
    EXPECT_EQ(file.getFilenameString(), path);
    Folder folder{std::string_view(path)};
    // Folder is given the path of a file and keeps the part up to and including the last slash, so
    // dir + "/file.txt" becomes dir + "/".
    EXPECT_EQ(folder.getNameString(), dir + "/");
    std::string link = dir + "/link";
    // The target is relative and file.txt is never created. Reading the link must therefore return
    // the stored text as it is, neither resolved nor checked for existence.
    ASSERT_EQ(symlink("file.txt", link.c_str()), 0);
    SymbolicLink symbolic{std::string_view(link)};
    EXPECT_EQ(symbolic.getPathString(), link);
    EXPECT_EQ(symbolic.readLinkString(), "file.txt");
    std::filesystem::remove_all(dir);
}

TEST(StringViews, AViewWithANulInsideIsRefused) {
    // The explicit length 8 takes in "/tmp/a", the NUL and "b". Without it the view would stop
    // after six characters and hold no NUL at all.
    std::string_view cut("/tmp/a\0b", 8);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"File", [&] { File f(cut); }},
        {"Folder", [&] { Folder f(cut); }},
        {"SymbolicLink", [&] { SymbolicLink s(cut); }},
        {"NetworkInterface", [&] { NetworkInterface n(std::string_view("lo\0x", 4)); }},
        {"SockAddrInet6", [&] { SockAddrInet6 a(std::string_view("::1\0", 4), 80); }},
    };
    // The name goes into each failure message, because the calls share one loop body and the line
    // number alone would not tell them apart.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getErrno(), EINVAL) << c.name;
        }
    }
}

TEST(StringViews, NetworkNamesAndAddresses) {
    InterfaceNameIndex names;
    EXPECT_EQ(names.index(std::string("lo")), 1);
    EXPECT_EQ(names.nameString(1), "lo");
    NetworkInterface lo(std::string("lo"));
    EXPECT_EQ(lo.getNameString(), "lo");
    SockAddrInet6 loopback(std::string_view("::1"), 8080);
    EXPECT_EQ(loopback.str(), "::1");
    EXPECT_EQ(loopback.getPort(), 8080);
    EXPECT_THROW(SockAddrInet6(std::string_view("not an address"), 1), Exception);
    // The numeric flags make the result the address and port as digits, so the expected texts do
    // not depend on a resolver or a services file.
    NameInfo info(loopback, NI_NUMERICHOST | NI_NUMERICSERV);
    EXPECT_EQ(info.getNodeNameString(), "::1");
    EXPECT_EQ(info.getServiceNameString(), "8080");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // With both numeric flags the lookup only parses its two strings and needs no name server.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    AddressInfoList list(std::string("127.0.0.1"), std::string("80"), &hints);
    EXPECT_EQ(list.getNodeString(), "127.0.0.1");
    EXPECT_EQ(list.getServiceString(), "80");
    EXPECT_GE(list.getCount(), 1);
}
