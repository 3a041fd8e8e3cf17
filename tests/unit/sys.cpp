// SPDX-License-Identifier: MIT
// The kernel boundary: the fault seam makes each wrapped call a class makes
// fail, and the failure names the throw site, the caller's function and the
// errno the call left.
// ctest-labels: kernel
#include "velk_gtest.h"

#include <velk++/ChildProcess.h>
#include <velk++/EventDescriptor.h>
#include <velk++/EventLoop.h>
#include <velk++/File.h>
#include <velk++/FileAccessWatcher.h>
#include <velk++/InodeWatcher.h>
#include <velk++/netlink/NetlinkMonitorSocket.h>
#include <velk++/netlink/NetlinkRouteSocket.h>
#include <velk++/Signal.h>
#include <velk++/SignalDescriptor.h>
#include <velk++/Socket.h>
#include <velk++/sys/System.h>
#include <velk++/TcpServer.h>
#include <velk++/Thread.h>
#include <velk++/TimerDescriptor.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <vector>

using namespace VELK;
using sys::Call;
using sys::Faults;

namespace {

// Plans are process-wide: every test leaves none behind.
class SysFaults : public ::testing::Test {
protected:
    // TearDown also runs after a failed ASSERT has left the test body early, so a plan that was
    // not used up cannot make calls fail in the next test.
    void TearDown() override { Faults::clear(); }
};

// The thrown flag is separate from errnum because an Exception may carry errno 0, as sys::reject
// shows below.
struct Failure {
    bool thrown = false;
    int errnum = 0;
    std::string what;
};

// Only Exception is caught here. Another exception type passes through to the test framework and
// is reported there, and is not mistaken for the expected failure.
Failure failureOf(const std::function<void()>& action) {
    Failure result;
    try {
        action();
    } catch (const Exception& e) {
        result.thrown = true;
        result.errnum = e.getErrno();
        result.what = e.what();
    }
    return result;
}

// The source line a located message names, read from the tree the test was
// built from; "" when the file cannot be read.
std::string sourceLine(const std::string& file, int line) {
    // Without VELK_SOURCE_DIR the file is looked up relative to the current directory, so the
    // tests must then be started from the source root.
    const char* root = getenv("VELK_SOURCE_DIR");
    std::ifstream in(std::string(root != nullptr ? root : ".") + "/" + file);
    std::string text;
    // Counting starts at 1 to match __LINE__. A number past the end of the file falls through to
    // the empty string as well.
    for (int i = 1; std::getline(in, text); i++) {
        if (i == line) {
            return text;
        }
    }
    return "";
}

// The message is "file (line) function: text" (with strerror(err) when
// systemText) and the line it names spells its own location, next to the
// text it throws: the throw site, not a helper's line.
void expectLocated(const Failure& got, int err, const std::string& function, const std::string& text,
                   bool systemText = true) {
    // A failed ASSERT returns from this helper only. The caller goes on, so the table test still
    // reaches its remaining rows.
    ASSERT_TRUE(got.thrown);
    EXPECT_EQ(got.errnum, err) << got.what;
    std::smatch m;
    // The groups are the file, the line, the function and the text. The path must be a header
    // below include/velk++, so a location in the test itself does not match.
    std::regex located("^(include/velk\\+\\+/[A-Za-z0-9_/]+\\.h) \\(([0-9]+)\\) ([A-Za-z0-9_]+): (.*)$");
    ASSERT_TRUE(std::regex_match(got.what, m, located)) << got.what;
    EXPECT_EQ(m[3].str(), function) << got.what;
    // rfind with position 0 can only match at the start, which makes this a prefix test: details
    // may follow the expected text but not precede it.
    EXPECT_EQ(m[4].str().rfind(text, 0), 0u) << got.what;
    if (systemText) {
        EXPECT_NE(m[4].str().find(sys::errorText(err)), std::string::npos) << got.what;
    }
    int line = std::stoi(m[2].str());
    std::string here = sourceLine(m[1].str(), line);
    // The named line must contain one of the two location spellings. A number that was off by one
    // or taken from a helper would usually land on a line without them.
    EXPECT_TRUE(here.find("VELK_HERE") != std::string::npos || here.find("__LINE__") != std::string::npos)
        << got.what << " names: " << here;
    // The next line is joined on because a throw may be wrapped, with the location on one line and
    // the message on the following one.
    std::string site = here + sourceLine(m[1].str(), line + 1);
    // A site that hands its own location to a helper (File's opens) holds no text.
    if (here.find("__func__") == std::string::npos) {
        // Source code holds the format and not the values filled in, so the text is cut before the
        // first "(" or "=". "Failed to open a file(/etc/hostname); " is searched as "Failed to
        // open a file". A text with neither character is searched whole.
        std::string quoted = text.substr(0, text.find_first_of("(="));
        EXPECT_NE(site.find(quoted), std::string::npos) << got.what << " names: " << site;
    }
}

// An RTM_GETLINK dump request, so the kernel leaves a datagram to receive.
void requestLinks(NetlinkRouteSocket& socket) {
    // Netlink expects the link message directly behind the header, so both sit in one struct and
    // its size serves as the message length.
    struct {
        nlmsghdr header;
        ifinfomsg link;
    } request = {};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.link.ifi_family = AF_UNSPEC;
    socket.send(&request, sizeof(request));
    // Waiting up to 30 seconds for the reply ensures that a datagram is queued on return, so a
    // following receive has something to read.
    pollfd ready = {socket.descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1);
}

// The port stays 0, which lets the kernel choose a free one, so a bind cannot collide with a
// service on the machine.
sockaddr_in anyPort() {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One case of the table: err is both the errno that is injected for call and the one expected in
// the Exception. The text is a prefix of the message, and systemText is false where the message
// carries no strerror text.
struct Row {
    const char* name;
    Call call;
    int err;
    const char* function;
    const char* text;
    bool needsRoot;
    std::function<void()> action;
    bool systemText = true;
};

} // namespace

TEST_F(SysFaults, EachWrappedCallFailsAtItsThrowSite) {
    // Static storage lets the lambda below use the array without a capture.
    static char watched[] = "/tmp";
    // The function column names the method that throws, which may differ from the one the action
    // calls: a SignalDescriptor constructor fails in "update", and a TcpServer constructor in
    // "listen".
    const std::vector<Row> rows = {
        {"socket", Call::socket, EMFILE, "Socket", "Failed to create a socket: address_family=2", false,
         [] { Socket s(INET, STREAM, 0); }, false},
        {"bind", Call::bind, EADDRINUSE, "bind", "Failed to bind: ", false,
         [] {
             Socket s(INET, DATAGRAM, 0);
             sockaddr_in address = anyPort();
             s.bind(reinterpret_cast<sockaddr*>(&address), sizeof(address));
         }},
        {"listen", Call::listen, EADDRINUSE, "listen", "Failed to listen: ", false,
         [] {
             Socket s(INET, STREAM, 0);
             s.listen();
         }},
        {"setsockopt", Call::setsockopt, ENOPROTOOPT, "setOption", "Failed to setsockopt: ", false,
         [] {
             Socket s(INET, STREAM, 0);
             s.setOption(SOL_SOCKET, SO_REUSEADDR, 1);
         }},
        {"open", Call::open, EACCES, "openReadOnly", "Failed to open a file(/etc/hostname); ", false,
         [] {
             File f("/etc/hostname");
             f.openReadOnly();
         }},
        {"epoll_ctl", Call::epoll_ctl, ENOMEM, "control", "Failed epoll_ctl: ", false, [] { EventLoop loop; }},
        {"inotify_add_watch", Call::inotify_add_watch, ENOSPC, "addWatch", "Failed to inotify_add_watch: ", false,
         [] {
             InodeWatcher w;
             w.addWatch(watched, IN_CREATE);
         }},
        {"fanotify_mark", Call::fanotify_mark, ENODEV, "FileAccessWatcher", "Failed to fanotify_mark: ", true,
         [] { FileAccessWatcher w("/tmp"); }},
        {"recvmsg", Call::recvmsg, ENOMEM, "readReady", "Failed to receive: ", false,
         [] {
             NetlinkMonitorSocket monitor(std::vector<unsigned>{});
             // The loop has already armed recvmsg for this row. The plan is lifted while the
             // request is sent and its reply arrives.
             Faults::clear(); // the request itself goes through
             requestLinks(monitor.routeSocket());
             // The plan is armed again only now, so the receive inside readReady is the call that
             // fails.
             Faults::inject(Call::recvmsg, ENOMEM);
             monitor.readReady([](const NetlinkEvent&) {});
         }},
        {"send", Call::send, ENOBUFS, "send", "Failed to send: ", false,
         [] {
             NetlinkRouteSocket socket;
             // A bare header is enough of a message here, because the injected fault decides the
             // result of the send.
             nlmsghdr header = {};
             header.nlmsg_len = sizeof(header);
             socket.send(&header, sizeof(header));
         }},
        {"timerfd_create", Call::timerfd_create, EMFILE, "TimerDescriptor", "Failed timerfd_create :", false,
         [] { TimerDescriptor t(CLOCK_MONOTONIC, 0); }},
        {"eventfd", Call::eventfd, EMFILE, "EventDescriptor", "Failed eventfd :", false, [] { EventDescriptor e; }},
        {"eventfd of a wake-up", Call::eventfd, ENFILE, "FileAccessWatcher", "Failed eventfd :", false,
         [] { FileAccessWatcher w("/tmp"); }},
        {"signalfd", Call::signalfd, ENOMEM, "update", "Failed signalfd: ", false,
         [] { SignalDescriptor s({SIGUSR1}); }},
        {"signalfd of a Signal", Call::signalfd, EMFILE, "Signal", "Failed to signalfd: ", false,
         [] { Signal s(SIGUSR2); }},
        {"bind of a TcpServer", Call::bind, EADDRINUSE, "listen", "Failed to bind: ", false,
         [] {
             EventLoop loop;
             TcpServer server(loop, 0);
         }},
        {"fork", Call::fork, EAGAIN, "start", "Failed to fork: ", false,
         [] {
             EventLoop loop;
             // The command "true" is a harmless one that exits at once, should the child ever get
             // to run it.
             ChildProcess child(loop, {"true"});
             child.start();
         }},
        // The child takes the plan and reports the errno back before exec.
        {"execvp", Call::execvp, EACCES, "start", "Failed to execvp: ", false,
         [] {
             EventLoop loop;
             ChildProcess child(loop, {"true"});
             child.start();
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A run without root is recorded as a failure and not skipped silently, and the loop
        // continues with the rows that need no privilege.
        if (row.needsRoot && geteuid() != 0) {
            ADD_FAILURE() << "needs root (fanotify)";
            continue;
        }
        Faults::inject(row.call, row.err);
        Failure got = failureOf(row.action);
        // The plan is cleared before the checks and before the next row. A plan that the action
        // did not use up would otherwise hit a later call.
        Faults::clear();
        expectLocated(got, row.err, row.function, row.text, row.systemText);
    }
}

TEST_F(SysFaults, APlanLastsForItsCountThenCallsRunAgain) {
    // The third argument is the number of calls that fail. The pending count goes from 2 to 0 over
    // the next two calls, and the third call reaches the kernel.
    Faults::inject(Call::eventfd, EMFILE, 2);
    EXPECT_EQ(Faults::pending(Call::eventfd), 2);
    EXPECT_EQ(sys::eventfd(0, EFD_CLOEXEC), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(sys::eventfd(0, EFD_CLOEXEC), -1);
    EXPECT_EQ(Faults::pending(Call::eventfd), 0);
    FileDescriptor made(sys::eventfd(0, EFD_CLOEXEC));
    EXPECT_GE(made.getFD(), 0);
    // Another call's plan does not touch this one.
    Faults::inject(Call::timerfd_create, EMFILE);
    // A plan belongs to one call: eventfd succeeds while the timerfd_create plan stays at 1, which
    // is also the count when none is given.
    FileDescriptor again(sys::eventfd(0, EFD_CLOEXEC));
    EXPECT_GE(again.getFD(), 0);
    EXPECT_EQ(Faults::pending(Call::timerfd_create), 1);
}

TEST_F(SysFaults, AShortReadMovesFewerBytes) {
    int ends[2];
    ASSERT_EQ(sys::pipe2(ends, O_CLOEXEC), 0);
    FileDescriptor in(ends[0]), out(ends[1]);
    char bytes[8] = "1234567";
    // The array holds seven digits and their terminating NUL, so eight bytes enter the pipe.
    ASSERT_EQ(sys::write(out.getFD(), bytes, sizeof(bytes)), 8);
    // The next read is limited to 3 bytes and returns "123". The five bytes left over are "4567"
    // and the NUL, which the second read appends behind them.
    Faults::shorten(Call::read, 3);
    char got[8] = {};
    EXPECT_EQ(sys::read(in.getFD(), got, sizeof(got)), 3);
    EXPECT_EQ(sys::read(in.getFD(), got + 3, sizeof(got)), 5);
    EXPECT_STREQ(got, "1234567");
}

TEST_F(SysFaults, ACounterReadCutShortIsReported) {
    // A non-blocking counter makes a read of an empty counter fail at once, so a mistake in this
    // test cannot hang it.
    EventDescriptor counter(0, EFD_NONBLOCK | EFD_CLOEXEC);
    uint64_t one = 1;
    ASSERT_EQ(sys::write(counter.getFD(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    Faults::shorten(Call::read, 3);
    // The kernel refuses a counter read of less than 8 bytes.
    Failure got = failureOf([&] { counter.readValue(nullptr); });
    expectLocated(got, EINVAL, "readCounter", "Failed to read: ");
    uint64_t value = 0;
    // The refused read took nothing out of the counter. The 1 written above is still there, and is
    // both returned and handed to the callback.
    EXPECT_EQ(counter.readValue([&](uint64_t v) { value = v; }), 1u);
    EXPECT_EQ(value, 1u);
}

TEST_F(SysFaults, ReturnCodeCallsFailWithTheirCode) {
    struct Idle : Thread {
        void run() override {}
    } idle;
    // pthread_create returns its error code and does not set errno, so the Exception has to take
    // the code from the return value.
    Faults::inject(Call::pthread_create, EAGAIN);
    Failure got = failureOf([&] { idle.start(); });
    ASSERT_TRUE(got.thrown);
    EXPECT_EQ(got.errnum, EAGAIN);
    // The pattern is anchored at both ends, so no system error text may follow "thread.".
    EXPECT_TRUE(std::regex_search(got.what,
                                  std::regex(std::string("^") + velktest::LOCATION + "Failed to create a thread\\.$")))
        << got.what;
}

TEST(SysErrors, FailAndRejectBuildTheLocatedText) {
    int line = 0;
    try {
        // The comma operator keeps the assignment and the throwing call on one source line, so
        // line holds the same number as the location in the message.
        line = __LINE__, sys::fail(ENOENT, VELK_HERE, "Failed to open %s: ", "x");
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "tests/unit/sys.cpp (" + std::to_string(line) +
                                             ") TestBody: Failed to open x: No such file or directory");
        EXPECT_EQ(e.getErrno(), ENOENT);
    }
    try {
        // With errno 0 the message ends after the given text, whereas fail above appended the
        // system's text for ENOENT.
        line = __LINE__, sys::reject(0, VELK_HERE, "Invalid argument");
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "tests/unit/sys.cpp (" + std::to_string(line) + ") TestBody: Invalid argument");
        EXPECT_EQ(e.getErrno(), 0);
    }
    // A text longer than an Exception holds is cut where the Exception cuts it.
    std::string longText(3000, 'a');
    try {
        sys::reject(0, "f.h", 1, "g", "%s", longText.c_str());
    } catch (Exception& e) {
        // The prefix "Exception: " is 11 characters and the kept message 2047, together 2058. The
        // location "f.h (1) g: " counts towards the 2047, so fewer of the letters survive.
        EXPECT_EQ(std::string(e.toString()).size(), sizeof("Exception: ") - 1 + 2047);
    }
}
