// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkMsgError.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReply.h>
#include <velk++/Socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>

namespace VELK {

// The receive loops every netlink program runs, written once.
//
// dump():        a dump answer; shows each data message until the done (or
//                an error) message, wherever in a datagram it stands.
// monitor():     notifications; the same walk, but a failed receive is
//                reported and a datagram that cannot be viewed is skipped.
// acknowledge(): the answer to a change request; prints the acknowledgement
//                or the error.
//
// The caller supplies what to do with one message: show(header) is called
// with the view positioned on it. An Exception from show is displayed and
// the rest of that datagram is not shown, but it is still searched for the
// done message, so a dump always ends.
class NetlinkReplyLoop : public CommonObject {
public:
    static constexpr int BUFFER_SIZE = 4096;

    // True when a done or error message ended the loop, false when a
    // receive failed. An empty datagram throws from the header view.
    template <typename Show> static bool dump(Socket& socket, Show show) { return run(socket, show, false); }

    // The usual dump: every message shown as show<Msg, Attr> shows it.
    template <typename Msg, typename Attr> static bool dump(Socket& socket) {
        return dump(socket, &NetlinkReplyLoop::show<Msg, Attr>);
    }

    template <typename Show> static bool monitor(Socket& socket, Show show) { return run(socket, show, true); }

    // Sends a whole request record in one call. A request that did not go
    // out would leave the reply loop waiting for ever, so a failure throws.
    static int send(Socket& socket, const void* request, size_t length) {
        int sent = socket.send(static_cast<const char*>(request), static_cast<int>(length), 0);
        if (sent < 0) {
            throw Exception("%s (%d) %s: Failed to send: %s", VELK_HERE, strerror(errno));
        }
        return sent;
    }

    // Parses every attribute of the message under header into msg.
    template <typename Msg, typename Attr> static void parse(NetlinkMsgHeader& header, Msg& msg) {
        Attr attr(header, msg);
        attr.walk();
    }

    // The header, the family message with its attributes, an empty line.
    template <typename Msg, typename Attr> static void show(NetlinkMsgHeader& header) {
        header.display();
        Msg msg(header.data());
        parse<Msg, Attr>(header, msg);
        msg.display();
        printf("\n");
    }

    // Walks the messages of one datagram, calling show for each data
    // message. True when the datagram holds a done or error message; the
    // messages behind it are not looked at.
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

    // Receives into reply until an error message (an acknowledgement is one
    // with error 0) arrives and prints it. False when a receive failed.
    template <typename T, size_t N> static bool acknowledge(Socket& socket, NetlinkReply<T, N>& reply) {
        for (;;) {
            memset(&reply, 0, sizeof(reply));
            int n = socket.recv(reinterpret_cast<char*>(&reply), static_cast<int>(sizeof(reply)), 0);
            if (n < 0) {
                return false;
            }
            // Bounded by what arrived, not by the length the message claims.
            NetlinkMsgHeader header(reinterpret_cast<const char*>(&reply), n);
            if (header.ok() && header.isError()) {
                NetlinkMsgError error(header.errorMsg());
                error.display();
                fflush(stdout);
                return true;
            }
            fflush(stdout);
        }
    }

private:
    template <typename Show> static bool run(Socket& socket, Show& show, bool notifications) {
        for (;;) {
            alignas(nlmsghdr) char buffer[BUFFER_SIZE];
            memset(buffer, 0, sizeof(buffer));
            int n = socket.recv(buffer, BUFFER_SIZE, 0);
            if (n < 0) {
                if (notifications) {
                    perror("recv");
                }
                return false;
            }
            bool ended = false;
            if (notifications) {
                try {
                    NetlinkMsgHeader header(buffer, n);
                    ended = datagram(header, show);
                } catch (Exception& e) {
                    e.display();
                }
            } else {
                NetlinkMsgHeader header(buffer, n);
                ended = datagram(header, show);
            }
            fflush(stdout);
            if (ended) {
                return true;
            }
        }
    }
};

} // namespace VELK
