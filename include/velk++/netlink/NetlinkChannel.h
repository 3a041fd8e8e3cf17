// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkAnswerEnd.h>
#include <velk++/NetlinkSocket.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/RecordWalker.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <linux/netlink.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

namespace VELK {

/// What a netlink client needs of its socket: send a request, receive one
/// whole datagram, know its port id. The real one is `NetlinkRouteSocket`;
/// a test puts a stand-in in its place to script what the kernel answers.
///
/// On top of those, the two ways every netlink reader takes what arrives,
/// written once: answer() collects the answer to one request (sequence and
/// port checked, NLM_F_DUMP_INTR seen, the end's errno and extended-ack text
/// read), readReady() and deliver() hand on notifications with every loss
/// (an overrun, a cut datagram, a message that cannot be read) reported.
///
/// Error contract of implementations: send() throws `Exception` when the
/// request did not go out whole; receive() returns -1 with errno set.
/// Thread-safety: none; one user at a time.
/// \ingroup netlink
class NetlinkChannel : public CommonObject {
public:
    /// Sends one request record whole; throws otherwise.
    virtual void send(const void* bytes, size_t length) = 0;
    /// Receives one whole datagram (flags as for recv, e.g. MSG_DONTWAIT);
    /// its length, or -1 with errno set.
    virtual ssize_t receive(int flags) = 0;
    /// The bytes of the last datagram received.
    virtual const char* data() const = 0;
    /// True when the last datagram still arrived cut.
    virtual bool truncated() const = 0;
    /// The socket's port id (the kernel answers to it).
    virtual uint32_t portId() const = 0;
    /// The descriptor to watch for readable, -1 when there is none (a stand-in).
    virtual int descriptor() const { return -1; }

    /// One message as the walk of a datagram lends it.
    using Record = sys::RecordWalker<sys::NetlinkMessageRecord>::Record;
    /// What answer() hands a data message to: false when it cannot read it.
    using AnswerCallback = std::function<bool(const Record&)>;

    /// Receives the answers to request seq, sent from this port, until its
    /// NLMSG_DONE or NLMSG_ERROR: the errno that ends it (0 for success),
    /// with the kernel's extended-acknowledgement text in text (emptied
    /// first). Each data message goes to each, when set; NLM_F_DUMP_INTR on
    /// one sets *interrupted. Throws for a failed receive, and when the
    /// kernel reported success, for a cut or malformed answer or one each
    /// could not read; the first exception from each reaches the caller once
    /// the answer is drained, so the socket stays in step.
    int answer(uint32_t seq, std::string& text, const AnswerCallback& each = AnswerCallback(),
               bool* interrupted = nullptr) {
        text.clear();
        int failure = 0;
        std::exception_ptr thrown;
        for (;;) {
            ssize_t n = receive(0);
            if (n < 0) {
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && descriptor() >= 0) {
                    // A non-blocking socket: wait for the answer.
                    pollfd entry = {descriptor(), POLLIN, 0};
                    if (sys::poll(&entry, 1, -1) >= 0 || errno == EINTR) {
                        continue;
                    }
                }
                int saved = errno;
                sys::fail(saved, VELK_HERE, "Failed to receive: ");
            }
            if (truncated() && failure == 0) {
                failure = EMSGSIZE;
            }
            bool ended = false;
            int error = 0;
            Walker walker(data(), static_cast<size_t>(n));
            walker.each([&](const Record& record) {
                const nlmsghdr& header = record.header;
                // Answers to an earlier request, or to another socket, are not ours.
                if (header.nlmsg_seq != seq || header.nlmsg_pid != portId()) {
                    return true;
                }
                if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
                    error = NetlinkAnswerEnd::read(record.bytes, header, text);
                    ended = true;
                    return false;
                }
                if (header.nlmsg_type == NLMSG_NOOP || !each) {
                    return true;
                }
                if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0 && interrupted != nullptr) {
                    *interrupted = true;
                }
                // After a failure the rest is drained unread.
                if (!thrown) {
                    try {
                        if (!each(record) && failure == 0) {
                            failure = EBADMSG;
                        }
                    } catch (...) {
                        thrown = std::current_exception();
                    }
                }
                return true;
            });
            if (walker.malformed() && failure == 0) {
                failure = EBADMSG;
            }
            if (ended) {
                if (thrown) {
                    std::rethrow_exception(thrown);
                }
                if (error == 0 && failure != 0) {
                    sys::reject(failure, VELK_HERE, "An answer arrived %s", failure == EMSGSIZE ? "cut" : "malformed");
                }
                return error;
            }
        }
    }

    /// Reads what is waiting without blocking, at most maxDatagrams
    /// datagrams: each goes to datagram(bytes, length, cut), an overrun of
    /// the socket (ENOBUFS) to overrun(). The number of datagrams read, an
    /// overrun counting as one; any other failed receive throws.
    template <typename Datagram, typename Overrun>
    size_t readReady(size_t maxDatagrams, Datagram&& datagram, Overrun&& overrun) {
        return NetlinkSocket::readReady([this] { return receive(MSG_DONTWAIT); }, maxDatagrams,
                                        [&](ssize_t n) {
                                            datagram(data(), static_cast<size_t>(n), truncated());
                                            return true;
                                        },
                                        [&] {
                                            overrun();
                                            return true;
                                        });
    }

    /// Hands each data message of one datagram (NOOP, DONE and ERROR carry
    /// none) to message(record), which returns false for one it cannot read.
    /// A cut datagram, such a message and a walk stopped by a malformed
    /// length each go to lost(errno): EMSGSIZE, EINVAL, EINVAL. Everything
    /// is handed on even after a call threw; the first exception then
    /// reaches the caller.
    template <typename Message, typename Lost>
    static void deliver(const char* bytes, size_t size, bool cut, Message&& message, Lost&& lost) {
        std::exception_ptr failure;
        auto guard = [&failure](auto&& call) {
            try {
                call();
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        };
        if (cut) {
            guard([&] { lost(EMSGSIZE); });
        }
        Walker walker(bytes, size);
        walker.each([&](const Record& record) {
            const __u16 type = record.header.nlmsg_type;
            if (type == NLMSG_NOOP || type == NLMSG_DONE || type == NLMSG_ERROR) {
                return;
            }
            guard([&] {
                if (!message(record)) {
                    lost(EINVAL);
                }
            });
        });
        if (walker.malformed()) {
            guard([&] { lost(EINVAL); });
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

private:
    using Walker = sys::RecordWalker<sys::NetlinkMessageRecord>;
};

} // namespace VELK
