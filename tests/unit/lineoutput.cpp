// SPDX-License-Identifier: MIT
// Lines written from an event loop: a reader that does not read never holds
// the loop, back-pressure and drops are said, failures are reported.
#include "velk_gtest.h"

#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/LineOutput.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace VELK;
using namespace std::chrono_literals;

namespace {

// A pipe or socket pair whose writing end is blocking (as a program's
// standard output is), with the reading end non-blocking for the test.
struct Channel : velktest::Ends {
    explicit Channel(bool socket) {
        int ends[2];
        int made = socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : pipe2(ends, O_CLOEXEC);
        if (made == 0) {
            read = ends[0];
            write = ends[1];
            fcntl(read, F_SETFL, fcntl(read, F_GETFL) | O_NONBLOCK);
        }
    }
    // Fills the channel to the last byte without making its writing end
    // non-blocking: a socket with MSG_DONTWAIT, a pipe through a description
    // of its own.
    size_t fill() {
        size_t total = 0;
        char block[512] = {};
        int pipeEnd = open(("/proc/self/fd/" + std::to_string(write)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        for (;;) {
            ssize_t put = pipeEnd >= 0 ? ::write(pipeEnd, block, sizeof(block))
                                       : ::send(write, block, sizeof(block), MSG_DONTWAIT);
            if (put <= 0) {
                break;
            }
            total += static_cast<size_t>(put);
        }
        if (pipeEnd >= 0) {
            ::close(pipeEnd);
        }
        return total;
    }
    // Everything readable now.
    std::string take() {
        std::string got;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(read, buffer, sizeof(buffer))) > 0) {
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
};

// Reads until output has nothing queued, then writes "after" (which must be
// kept, now that there is room) and reads that too.
std::string drainThenAfter(Channel& channel, LineOutput& output) {
    std::string got;
    while (output.waiting() > 0) {
        got += channel.take();
        output.flush();
    }
    EXPECT_TRUE(output.write("after"));
    output.flush();
    return got + channel.take();
}

// Drops the fill bytes (NULs) from what was read.
std::string text(const std::string& got) {
    std::string out;
    for (char c : got) {
        if (c != '\0') {
            out += c;
        }
    }
    return out;
}

// Stops the loop after a generous bound, so that a test that goes wrong ends.
void guard(EventLoop& loop, std::chrono::milliseconds bound = 10s) {
    loop.after(bound, [&loop](uint64_t) {
        ADD_FAILURE() << "the loop was not stopped in time";
        loop.stop();
    });
}

class LineOutputKinds : public ::testing::TestWithParam<bool> {};

// Lines queue behind a full channel while the loop goes on; once the reader
// reads, every line arrives whole and in order.
TEST_P(LineOutputKinds, AFullChannelHoldsTheLinesNotTheLoop) {
    Channel channel(GetParam());
    ASSERT_GE(channel.write, 0);
    int flagsBefore = fcntl(channel.write, F_GETFL);
    EventLoop loop;
    LineOutput output(loop, channel.write);
    EXPECT_EQ(fcntl(channel.write, F_GETFL), flagsBefore) << "the shared flags were changed";
    ASSERT_GT(channel.fill(), 0u);

    std::string expected;
    for (int i = 0; i < 2000; i++) {
        std::string line = "line " + std::to_string(i) + std::string(40, 'x');
        EXPECT_TRUE(output.write(line));
        expected += line + "\n";
    }
    auto started = std::chrono::steady_clock::now();
    output.flush();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "flush waited for the reader";
    EXPECT_GT(output.waiting(), 0u);

    // The reader comes back only after a while; the loop keeps dispatching.
    std::string got;
    int ticks = 0;
    loop.every(5ms, [&](uint64_t) {
        if (++ticks > 3) {
            got += channel.take();
        }
        if (output.waiting() == 0 && text(got).size() == expected.size()) {
            loop.stop();
        }
    });
    guard(loop);
    loop.run();
    EXPECT_EQ(text(got), expected);
    EXPECT_TRUE(output.finish(0));
    EXPECT_FALSE(output.failed());
}

INSTANTIATE_TEST_SUITE_P(PipeAndSocket, LineOutputKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Socket" : "Pipe"; });

TEST(LineOutput, BusyAtTheHighWaterAndDrainedUnderHalfOfIt) {
    Channel channel(false);
    EventLoop loop;
    LineOutput output(loop, channel.write, 4096);
    channel.fill();
    int drained = 0;
    output.onDrained([&] { drained++; });
    while (!output.busy()) {
        output.write(std::string(100, 'b'));
    }
    output.flush();
    EXPECT_TRUE(output.busy());
    EXPECT_EQ(drained, 0);
    loop.every(2ms, [&](uint64_t) {
        channel.take();
        if (drained > 0 && output.waiting() == 0) {
            loop.stop();
        }
    });
    guard(loop);
    loop.run();
    EXPECT_EQ(drained, 1);
    EXPECT_FALSE(output.busy());
}

TEST(LineOutput, PastTheLimitLinesAreDroppedAndTheCountComesFirstWhenRoomIsBack) {
    Channel channel(false);
    EventLoop loop;
    LineOutput output(loop, channel.write, 100, 200);
    channel.fill();
    output.setDroppedLine([](uint64_t count) { return "lost " + std::to_string(count); });
    int kept = 0;
    int dropped = 0;
    for (int i = 0; i < 50; i++) {
        (output.write("0123456789") ? kept : dropped)++;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_LE(output.waiting(), 200u);
    // Room again: the next line is preceded by the count.
    std::string got = drainThenAfter(channel, output);
    std::string lines = text(got);
    EXPECT_NE(lines.find("lost " + std::to_string(dropped) + "\nafter\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.size(), static_cast<size_t>(kept) * 11 + ("lost " + std::to_string(dropped) + "\nafter\n").size());
}

TEST(LineOutput, ALineInPiecesIsKeptOrDroppedWhole) {
    Channel channel(false);
    EventLoop loop;
    LineOutput output(loop, channel.write, 100, 200);
    channel.fill();
    output.setDroppedLine([](uint64_t count) { return "lost " + std::to_string(count); });
    // Begun under the limit: every piece is kept, past the limit too.
    EXPECT_TRUE(output.part("begun "));
    for (int i = 0; i < 30; i++) {
        EXPECT_TRUE(output.part("0123456789"));
    }
    EXPECT_TRUE(output.write(" end"));
    // Begun past the limit: dropped whole, counted once.
    EXPECT_FALSE(output.part("late "));
    EXPECT_FALSE(output.part("0123456789"));
    EXPECT_FALSE(output.write(" end"));
    std::string got = drainThenAfter(channel, output);
    std::string whole = "begun ";
    for (int i = 0; i < 30; i++) {
        whole += "0123456789";
    }
    EXPECT_EQ(text(got), whole + " end\nlost 1\nafter\n");
}

TEST(LineOutput, FinishReportsWhatAStalledReaderNeverTookAndFails) {
    Channel channel(false);
    EventLoop loop;
    LineOutput output(loop, channel.write);
    channel.fill();
    for (int i = 0; i < 10; i++) {
        output.write("never read");
    }
    output.flush();
    testing::internal::CaptureStderr();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(output.finish(20));
    auto took = std::chrono::steady_clock::now() - started;
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_LT(took, 2s);
    EXPECT_NE(said.find("output blocked: 10 lines not written"), std::string::npos) << said;
    EXPECT_TRUE(output.failed());
    EXPECT_FALSE(output.write("more"));
}

// An exception that leaves the loop destroys the output with lines queued:
// they still go out, or are said to be lost.
TEST(LineOutput, DestroyedWithLinesQueuedWritesOrReportsThem) {
    Channel channel(false);
    {
        EventLoop loop;
        LineOutput output(loop, channel.write);
        output.write("kept");
    }
    EXPECT_EQ(channel.take(), "kept\n");
    channel.fill();
    testing::internal::CaptureStderr();
    {
        EventLoop loop;
        LineOutput output(loop, channel.write);
        output.write("lost");
        output.write("lost too");
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("output blocked: 2 lines not written"), std::string::npos) << said;
}

TEST(LineOutput, AWriteErrorIsSaidOnceAndHandedToTheCallback) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGPIPE, &ignore, &before);
    {
        Channel channel(false);
        EventLoop loop;
        LineOutput output(loop, channel.write);
        int reason = 0;
        output.onFailure([&](int error) { reason = error; });
        channel.closeRead();
        testing::internal::CaptureStderr();
        output.write("to nobody");
        output.flush();
        output.write("again");
        output.flush();
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reason, EPIPE);
        EXPECT_TRUE(output.failed());
        EXPECT_NE(said.find("write error: " + std::string(strerror(EPIPE))), std::string::npos) << said;
        EXPECT_EQ(said.find("write error", said.find("write error") + 1), std::string::npos) << "said twice: " << said;
        EXPECT_FALSE(output.finish(0));
    }
    sigaction(SIGPIPE, &before, nullptr);
}

// SIGPIPE ignored for the test's life, as LineOutput's programs have it.
struct NoSigpipe {
    struct sigaction before {};
    NoSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &before);
    }
    ~NoSigpipe() { sigaction(SIGPIPE, &before, nullptr); }
};

// The reader goes: by default the loop stops at once (with lines waiting or
// none, on a pipe; with lines waiting, on a socket) and finish() fails;
// stopOnFailure(false) keeps the loop going until its own end.
TEST(LineOutput, AGoneReaderStopsTheLoopUnlessAskedOtherwise) {
    NoSigpipe quiet;
    struct Case {
        const char* name;
        bool socket;
        bool queued; // lines wait in a full channel when the reader goes
        bool stops;
    } cases[] = {
        {"pipe, nothing queued", false, false, true},
        {"pipe, lines queued", false, true, true},
        {"socket, lines queued", true, true, true},
        {"pipe, nothing queued, asked to go on", false, false, false},
        {"pipe, lines queued, asked to go on", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Channel channel(c.socket);
        EventLoop loop;
        LineOutput output(loop, channel.write);
        int reason = 0;
        output.onFailure([&](int error) { reason = error; });
        if (!c.stops) {
            output.stopOnFailure(false);
        }
        if (c.queued) {
            channel.fill();
            output.write("waits");
            output.flush();
            ASSERT_GT(output.waiting(), 0u);
        }
        // Asked to go on, the loop is ended here once the failure is in.
        bool ownEnd = false;
        EventLoop::Registration end = loop.timer(1ms, 1ms, [&](uint64_t) {
            if (reason != 0 && !c.stops) {
                ownEnd = true;
                loop.stop();
            }
        });
        EventLoop::Registration bound = loop.timer(10s, 0ms, [&](uint64_t) {
            ADD_FAILURE() << "the loop was not stopped in time";
            loop.stop();
        });
        channel.closeRead();
        testing::internal::CaptureStderr();
        loop.run();
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ownEnd, !c.stops);
        EXPECT_EQ(reason, EPIPE);
        EXPECT_TRUE(output.failed());
        EXPECT_FALSE(output.write("dropped"));
        EXPECT_NE(said.find("write error: " + std::string(strerror(EPIPE))), std::string::npos) << said;
        EXPECT_FALSE(output.finish(0));
    }
}

// The output is destroyed from its own callbacks, from the loop and from a
// flush() (ASan sees any touch of it afterwards).
TEST(LineOutput, DestroyedFromItsOwnCallbacks) {
    NoSigpipe quiet;
    enum Callback { FAILURE_ON_THE_LOOP, FAILURE_IN_FLUSH, DRAINED };
    for (Callback callback : {FAILURE_ON_THE_LOOP, FAILURE_IN_FLUSH, DRAINED}) {
        SCOPED_TRACE(callback);
        Channel channel(false);
        EventLoop loop;
        auto output = std::make_unique<LineOutput>(loop, channel.write, 64);
        bool called = false;
        auto destroy = [&, keep = std::string(100, 'k')] {
            output.reset();
            called = keep.size() == 100;
            loop.stop();
        };
        output->onFailure([destroy](int) { destroy(); });
        output->onDrained([destroy] { destroy(); });
        EventLoop::Registration bound = loop.timer(10s, 0ms, [&](uint64_t) {
            ADD_FAILURE() << "not destroyed in time";
            loop.stop();
        });
        EventLoop::Registration reader;
        testing::internal::CaptureStderr();
        if (callback == DRAINED) {
            channel.fill();
            for (int i = 0; i < 10; i++) {
                output->write("a line of twenty....");
            }
            output->flush();
            ASSERT_TRUE(output->busy());
            reader = loop.timer(1ms, 1ms, [&](uint64_t) { channel.take(); });
            loop.run();
        } else if (callback == FAILURE_IN_FLUSH) {
            channel.closeRead();
            output->write("to nobody");
            output->flush();
        } else {
            channel.closeRead();
            loop.run();
        }
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(called);
        EXPECT_FALSE(output);
    }
}

TEST(LineOutput, ARegularFileIsWrittenDirectly) {
    char path[] = "/tmp/velk-lineoutput-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    {
        EventLoop loop;
        LineOutput output(loop, fd);
        output.write("one");
        output.write("two");
        output.flush();
        EXPECT_EQ(output.waiting(), 0u);
        EXPECT_TRUE(output.finish(0));
    }
    char got[16] = {};
    EXPECT_EQ(pread(fd, got, sizeof(got) - 1, 0), 8);
    EXPECT_STREQ(got, "one\ntwo\n");
    close(fd);
}

TEST(LineOutput, AClosedDescriptorIsRefused) {
    EventLoop loop;
    EXPECT_THROW(LineOutput(loop, 1000), Exception);
}

} // namespace
