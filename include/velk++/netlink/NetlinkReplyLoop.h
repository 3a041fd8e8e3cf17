// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/DatagramBuffer.h>
#include <velk++/detail/WakeUp.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkMsg.h>
#include <velk++/netlink/NetlinkMsgError.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReply.h>
#include <velk++/Socket.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace VELK {

/// The receive loops every netlink program runs, written once.
///
///     runDump():        a dump answer; shows each data message until the done
///                       (or an error) message, wherever in a datagram it stands.
///     runMonitor():     notifications; the same walk, but a failed receive is
///                       reported and a datagram that cannot be viewed is skipped.
///     runAcknowledge(): the answer to a change request; prints the
///                       acknowledgement or the error.
///
/// The caller supplies what to do with one message: show(header) is called
/// with the view positioned on it. An Exception from show is displayed and
/// the rest of that datagram is not shown, but it is still searched for the
/// done message, so a dump always ends.
///
/// Every datagram is received whole, whatever its size (detail::DatagramBuffer);
/// one that still arrives cut is reported on standard error and what fits of
/// it is shown. Only the kernel's datagrams are taken: one that another
/// process sent to the socket's port is reported on standard error and
/// skipped. Each loop waits in poll(2) on the socket and on a private
/// wake-up eventfd, so stop() makes a run return at once, and honours the
/// socket's receive time-out (SO_RCVTIMEO) as a failed receive.
///
/// Ownership: the object owns its wake-up eventfd; the socket is the caller's
/// and must outlive the object. Errors: the constructor throws when no eventfd
/// can be made; send() and sendDump() throw when a request cannot go out; the
/// dump loop lets an Exception of the header view (an empty datagram) through.
/// Thread-safety: one thread runs a loop; stop() may be called from any thread
/// (and from a signal handler) at any time.
/// \ingroup netlink
class NetlinkReplyLoop : public CommonObject {
public:
    /// The receive size of the fixed reply records; the loops themselves grow as needed.
    static constexpr int BUFFER_SIZE = 4096;

    /// A loop over socket, with its own wake-up descriptor.
    explicit NetlinkReplyLoop(Socket& socket) : sock(socket), wake(std::nothrow) {
        if (wake.getFD() < 0) {
            sys::fail(wake.failure(), VELK_HERE, "Failed to create an eventfd: ");
        }
    }

    /// Not copyable: the wake-up descriptor has one owner.
    NetlinkReplyLoop(const NetlinkReplyLoop&) = delete;
    /// Not assignable, for the same reason.
    NetlinkReplyLoop& operator=(const NetlinkReplyLoop&) = delete;

    /// Makes a run in progress (or the next one) return at once. It stays stopped.
    void stop() { wake.ring(); }

    /// True once stop() has been called.
    bool stopped() { return wake.rung(); }

    /// Shows every message of a dump answer. True when a done or error message
    /// ended it, false when a receive failed or the loop was stopped.
    template <typename Show> bool runDump(Show show) { return run(show, false); }

    /// runDump() with the usual display: show<Msg, Attr>.
    template <typename Msg, typename Attr> bool runDump() { return runDump(&NetlinkReplyLoop::show<Msg, Attr>); }

    /// Shows notifications until a done or error message (true), a failed
    /// receive (reported on standard error, false) or stop() (false).
    template <typename Show> bool runMonitor(Show show) { return run(show, true); }

    /// Receives into reply until an error message (an acknowledgement is one
    /// with error 0) arrives and prints it. False when a receive failed or the
    /// loop was stopped. An answer cannot outgrow the record (it echoes only
    /// the request's header); one that did would be reported as cut.
    template <typename T, size_t N> bool runAcknowledge(NetlinkReply<T, N>& reply) {
        detail::DatagramBuffer buffer;
        for (;;) {
            if (!waitReadable()) {
                return false;
            }
            memset(&reply, 0, sizeof(reply));
            // The one receive path; the record takes what fits of the datagram.
            ssize_t n = buffer.receiveAny(sock.getSocket(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                return false;
            }
            if (buffer.foreignSender() != 0) {
                // Only the kernel answers a request: a forged "Success" is not one.
                reportForeign(1, buffer.foreignSender());
                continue;
            }
            memcpy(&reply, buffer.data(), buffer.size() < sizeof(reply) ? buffer.size() : sizeof(reply));
            n = static_cast<ssize_t>(buffer.length());
            size_t got = static_cast<size_t>(n) < sizeof(reply) ? static_cast<size_t>(n) : sizeof(reply);
            if (static_cast<size_t>(n) > sizeof(reply) || buffer.truncated()) {
                reportCut(got, static_cast<size_t>(n));
            }
            if (got >= NLMSG_HDRLEN) {
                // Bounded by what arrived, not by the length the message claims.
                NetlinkMsgHeader header(reinterpret_cast<const char*>(&reply), static_cast<int>(got));
                if (header.ok() && header.isError()) {
                    NetlinkMsgError error(header.errorMsg());
                    error.display();
                    fflush(stdout);
                    return true;
                }
            }
            fflush(stdout);
        }
    }

    /// A dump answer on socket, shown by show (see runDump()).
    template <typename Show> static bool dump(Socket& socket, Show show) {
        NetlinkReplyLoop loop(socket);
        return loop.runDump(show);
    }

    /// The usual dump: every message shown as show<Msg, Attr> shows it.
    template <typename Msg, typename Attr> static bool dump(Socket& socket) {
        return dump(socket, &NetlinkReplyLoop::show<Msg, Attr>);
    }

    /// Notifications on socket, shown by show (see runMonitor()).
    template <typename Show> static bool monitor(Socket& socket, Show show) {
        NetlinkReplyLoop loop(socket);
        return loop.runMonitor(show);
    }

    /// The acknowledgement of a change request (see runAcknowledge()).
    template <typename T, size_t N> static bool acknowledge(Socket& socket, NetlinkReply<T, N>& reply) {
        NetlinkReplyLoop loop(socket);
        return loop.runAcknowledge(reply);
    }

    /// Sends a whole request record in one call. A request that did not go
    /// out would leave the reply loop waiting for ever, so a failure throws.
    static int send(Socket& socket, const void* request, size_t length) {
        int sent = socket.send(static_cast<const char*>(request), static_cast<int>(length), 0);
        if (sent < 0) {
            sys::fail(errno, VELK_HERE, "Failed to send: ");
        }
        return sent;
    }

    /// Sends a dump request after readying the socket for large answers (see prime()).
    static int sendDump(Socket& socket, const void* request, size_t length) {
        prime(socket);
        return send(socket, request, length);
    }

    /// Makes the kernel build the dump datagrams of socket at their largest.
    ///
    /// The kernel sizes each dump datagram by the largest receive the socket
    /// has made (at most 32 KiB less overhead), and builds the first one while
    /// the request is being sent: on a socket that has never received, that is
    /// one page. Measured here: a route of 400 nexthops (6.8 KiB) that comes
    /// first in its table is then left out with every route after it, and the
    /// dump ends with a clean NLMSG_DONE (error 0); a link of 40 alternative
    /// names (5.8 KiB) behind a 4096-byte receive likewise. So the socket first
    /// receives the acknowledgement of an NLMSG_NOOP with a 32 KiB buffer;
    /// every datagram of the dump then holds messages of up to 32 KiB. (A
    /// single message larger than that is beyond any reader: the kernel drops
    /// it.) The acknowledgement is queued before the send returns; a socket
    /// that gets none within a second is left as it is.
    static void prime(Socket& socket) {
        nlmsghdr noop = {};
        noop.nlmsg_len = NLMSG_HDRLEN;
        noop.nlmsg_type = NLMSG_NOOP;
        noop.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        send(socket, &noop, sizeof(noop));
        pollfd entry = {socket.getSocket(), POLLIN, 0};
        if (sys::poll(&entry, 1, 1000) > 0) {
            detail::DatagramBuffer buffer;
            buffer.receive(socket.getSocket(), MSG_DONTWAIT);
        }
    }

    /// Parses every attribute of the message under header into msg.
    template <typename Msg, typename Attr> static void parse(NetlinkMsgHeader& header, Msg& msg) {
        Attr attr(header, msg);
        attr.walk();
    }

    /// The header, the family message with its attributes, an empty line.
    template <typename Msg, typename Attr> static void show(NetlinkMsgHeader& header) {
        header.display();
        Msg msg(header);
        parse<Msg, Attr>(header, msg);
        msg.display();
        printf("\n");
    }

    /// Walks the messages of one datagram, calling show for each data
    /// message. True when the datagram holds a done or error message; the
    /// messages behind it are not looked at.
    template <typename Show> static bool datagram(NetlinkMsgHeader& header, Show& show) {
        if (!header.ok()) {
            return false;
        }
        bool showing = true;
        for (bool more = true; more; more = header.next()) {
            if (header.isDone() || header.isError()) {
                return true;
            }
            if (!showing) {
                continue;
            }
            try {
                show(header);
            } catch (Exception& e) {
                e.display();
                showing = false;
            }
        }
        // next() stops on the done message and leaves the view on it.
        return header.ok() && header.isDone();
    }

private:
    // Waits until the socket has a datagram (true) or the loop is stopped,
    // the socket's receive time-out passes or poll fails (false, errno set).
    bool waitReadable() {
        const int fd = sock.getSocket();
        int timeout = receiveTimeout(fd);
        for (;;) {
            pollfd entries[2] = {{fd, POLLIN, 0}, {wake.getFD(), POLLIN, 0}};
            int ready = sys::poll(entries, 2, timeout);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return false;
            }
            if ((entries[1].revents & POLLIN) != 0) {
                errno = ECANCELED;
                return false;
            }
            if (ready == 0) {
                errno = EAGAIN;
                return false;
            }
            return true;
        }
    }

    // SO_RCVTIMEO in milliseconds for poll, -1 for none.
    static int receiveTimeout(int fd) {
        timeval wait = {};
        socklen_t size = sizeof(wait);
        if (sys::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, &size) != 0 ||
            (wait.tv_sec == 0 && wait.tv_usec == 0)) {
            return -1;
        }
        long long ms = static_cast<long long>(wait.tv_sec) * 1000 + (wait.tv_usec + 999) / 1000;
        return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
    }

    static void reportCut(size_t kept, size_t length) {
        fprintf(stderr, "recv: datagram truncated: %zu of %zu bytes received\n", kept, length);
    }

    static void reportForeign(size_t count, uint32_t port) {
        fprintf(stderr, "recv: ignored %zu datagram%s not sent by the kernel (from port %u)\n", count,
                count == 1 ? "" : "s", static_cast<unsigned>(port));
    }

    template <typename Show> bool run(Show& show, bool notifications) {
        detail::DatagramBuffer buffer;
        for (;;) {
            bool ready = waitReadable();
            if (!ready && errno == ECANCELED) {
                return false;
            }
            ssize_t n = ready ? buffer.receive(sock.getSocket(), MSG_DONTWAIT) : -1;
            if (size_t skipped = buffer.takeForeign()) {
                reportForeign(skipped, buffer.lastForeignPort());
            }
            if (n < 0) {
                if (ready && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                }
                if (notifications) {
                    fprintf(stderr, "recv: %s\n", sys::errorText(errno));
                }
                return false;
            }
            if (buffer.truncated()) {
                reportCut(buffer.size(), buffer.length());
            }
            if (buffer.size() > 0 && buffer.size() < NLMSG_HDRLEN) {
                // No whole header, so no message to show or to end on. (An
                // empty datagram still makes the view throw.)
                continue;
            }
            bool ended = false;
            if (notifications) {
                try {
                    NetlinkMsgHeader header(buffer.data(), static_cast<int>(buffer.size()));
                    ended = datagram(header, show);
                } catch (Exception& e) {
                    e.display();
                }
            } else {
                NetlinkMsgHeader header(buffer.data(), static_cast<int>(buffer.size()));
                ended = datagram(header, show);
            }
            fflush(stdout);
            if (ended) {
                return true;
            }
        }
    }

    Socket& sock;
    detail::WakeUp wake;
};

} // namespace VELK
