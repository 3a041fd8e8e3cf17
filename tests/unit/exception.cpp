// SPDX-License-Identifier: MIT
// The exception type as a standard exception: what(), the kept errno, and
// the errno-keeping throw sites of the descriptor and socket classes.
#include "velk_gtest.h"

#include <velk++/EventDescriptor.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/Socket.h>
#include <velk++/SocketStream.h>
#include <velk++/TimerDescriptor.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/resource.h>

using namespace VELK;

namespace {

// The standard exception a call throws, with its text and kept errno.
struct Caught {
    bool thrown = false;
    std::string what;
    // Stays -1 when nothing was thrown and becomes -2 for a standard exception that is not an
    // Exception. Neither value can match a real errno or the 0 of an Exception built without one.
    int errnum = -1;
};

// Runs the call and turns its outcome into a value that the tests can compare. Only exceptions
// derived from std::exception are caught; any other type passes through to the test framework.
Caught caught(const std::function<void()>& call) {
    Caught result;
    try {
        call();
    } catch (const std::exception& e) {
        result.thrown = true;
        result.what = e.what();
        // The pointer form of the cast gives null on a mismatch instead of throwing, so a foreign
        // exception is still recorded with its text.
        auto velk = dynamic_cast<const Exception*>(&e);
        result.errnum = velk != nullptr ? velk->getErrno() : -2;
    }
    return result;
}

} // namespace

TEST(ExceptionAsStandard, WhatIsTheTextWithoutThePrefix) {
    Exception e("%s (%d) %s: %s", "file.h", 7, "call", "went wrong");
    EXPECT_STREQ(e.toString(), "Exception: file.h (7) call: went wrong");
    EXPECT_STREQ(e.what(), "file.h (7) call: went wrong");
    EXPECT_EQ(e.getErrno(), 0);
    // Reading through the base reference shows that a handler for std::exception gets the same
    // text.
    const std::exception& standard = e;
    EXPECT_STREQ(standard.what(), "file.h (7) call: went wrong");
}

TEST(ExceptionAsStandard, KeepsTheErrnoGiven) {
    Exception e(ENOSPC, "%s", "no room");
    EXPECT_EQ(e.getErrno(), ENOSPC);
    EXPECT_STREQ(e.what(), "no room");
    Exception copy(e);
    EXPECT_EQ(copy.getErrno(), ENOSPC);
    EXPECT_STREQ(copy.what(), "no room");
}

// The input is far longer than the bound of 2304 characters. The length equality then requires
// what() to end where toString() does, differing by just the 11 characters of the prefix.
TEST(ExceptionAsStandard, LongTextIsCutAndWhatStaysInside) {
    std::string longText(5000, 'x');
    Exception e("%s", longText.c_str());
    EXPECT_LT(strlen(e.toString()), 2048u + 256u);
    EXPECT_EQ(strlen(e.what()) + strlen("Exception: "), strlen(e.toString()));
}

// Each throw site after a failed system call keeps the errno it left.
TEST(ExceptionAsStandard, SystemFailuresAreCaughtAsStdExceptionWithErrno) {
    struct Case {
        const char* name;
        std::function<void()> call;
        int errnum;
        const char* text;
    };
    // Objects are built inside the lambdas, so a throwing constructor is also caught. The expected
    // text tells which step failed: "Failed to listen" can't be met by a failure to create the
    // socket.
    const Case cases[] = {
        {"timerfd_create", [] { TimerDescriptor bad(12345, 0); }, EINVAL, "Failed timerfd_create"},
        {"eventfd flags", [] { EventDescriptor bad(0, -1); }, EINVAL, "Failed eventfd"},
        {"listen on a datagram socket",
         [] {
             Socket udp(INET, DATAGRAM, 0);
             udp.listen();
         },
         EOPNOTSUPP, "Failed to listen"},
        {"shutdown unconnected",
         [] {
             SocketStream tcp(INET);
             tcp.shutdown(SHUT_RDWR);
         },
         ENOTCONN, "Failed to shutdown"},
        {"unknown option",
         [] {
             SocketStream tcp(INET);
             tcp.getOption(SOL_SOCKET, 12345);
         },
         ENOPROTOOPT, "Failed to getsockopt"},
        {"connect refused",
         [] {
             SocketStream tcp(INET);
             sockaddr_in nowhere{};
             nowhere.sin_family = AF_INET;
             nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             nowhere.sin_port = htons(1); // nothing listens on port 1 here
             tcp.connect(reinterpret_cast<sockaddr*>(&nowhere), sizeof(nowhere));
         },
         ECONNREFUSED, "Failed to connect"},
    };
    // A case that doesn't throw ends the whole test here, while a wrong errno or text lets the
    // later cases run.
    for (const Case& c : cases) {
        Caught got = caught(c.call);
        ASSERT_TRUE(got.thrown) << c.name;
        EXPECT_EQ(got.errnum, c.errnum) << c.name << ": " << got.what;
        // The text is used as a regular expression, so a new case must escape special characters.
        // The end is left open, so whatever follows the text is accepted.
        EXPECT_TRUE(std::regex_search(got.what, std::regex(std::string("^") + velktest::LOCATION + c.text)))
            << c.name << ": " << got.what;
    }
}

TEST(Exception, TextLeavesOutTheLocation) {
    struct Case {
        Exception thrown;
        const char* text;
    };
    // The second case has parentheses in the file name and a colon inside the message. In the
    // last, "x (1) y: " looks like a location but isn't at the start, so it must stay.
    const Case cases[] = {
        {Exception(EADDRINUSE, "%s (%d) %s: Failed to bind: %s", VELK_HERE, strerror(EADDRINUSE)),
         "Failed to bind: Address already in use"},
        {Exception("%s (%d) %s: Index:out of range, %d", "a (b).h", 12, "operator[]", 5), "Index:out of range, 5"},
        {Exception("Failed to substitue a string"), "Failed to substitue a string"},
        {Exception("cannot watch %s: %s", "x (1) y: z", "gone"), "cannot watch x (1) y: z: gone"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.thrown.text(), c.text);
        // A copy must yield the same text as its source.
        Exception copied = c.thrown;
        EXPECT_STREQ(copied.text(), c.text);
    }
}
