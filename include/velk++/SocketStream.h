// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Socket.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace VELK {

/// A stream (TCP) socket with an owned work buffer. Connecting, sending and
/// receiving are the Socket operations; a server listens, then accepts
/// connected SocketStream objects.
///
/// Ownership: owns its descriptor and its 8192-byte buffer; a move hands both
/// on (the source has neither afterwards). Errors: as Socket; receiveReady()
/// throws "Failed to recv" keeping errno. Thread-safety: one object is used
/// by one thread at a time.
/// \ingroup sockets
class SocketStream : public Socket {
public:
    /// The size of the work buffer.
    static constexpr int BUFFER_SIZE = 8192;

    /// A new stream socket of family.
    explicit SocketStream(ADDRESS_FAMILY family) : Socket(family, STREAM, 0), buffer(new char[BUFFER_SIZE]) {}

    /// Takes over a connected stream descriptor of family (one accept(2) gave).
    SocketStream(int descriptor, int family) : Socket(descriptor, family, STREAM, 0), buffer(new char[BUFFER_SIZE]) {}

    /// Takes the descriptor and buffer of other.
    SocketStream(SocketStream&& other) noexcept
        : Socket(std::move(other)), buffer(std::exchange(other.buffer, nullptr)) {}

    /// Closes what is held, then takes the descriptor and buffer of other.
    SocketStream& operator=(SocketStream&& other) noexcept {
        if (this != &other) {
            Socket::operator=(std::move(other));
            delete[] buffer;
            buffer = std::exchange(other.buffer, nullptr);
        }
        return *this;
    }

    /// Releases the buffer; the Socket part closes the descriptor.
    ~SocketStream() override { delete[] buffer; }

    /// The work buffer (null after a move).
    char* getBuffer() { return buffer; }
    /// The size of the work buffer.
    int getBufferSize() { return BUFFER_SIZE; }

    /// Accepts one pending connection; throws "Failed to accept" when none
    /// can be taken (EAGAIN included, see getErrno()).
    SocketStream accept(SockAddr* peer = nullptr, int flags = SOCK_CLOEXEC) {
        int accepted = acceptDescriptor(peer, flags);
        if (accepted == -1) {
            sys::fail(EAGAIN, VELK_HERE, "Failed to accept: ");
        }
        return SocketStream(accepted, address_family);
    }

    /// Accepts one pending connection, non-blocking by default; nothing when
    /// none is pending; throws "Failed to accept" on other failures (EMFILE).
    /// Never waits: a blocking listener is made non-blocking first (another
    /// process or a reset can take the connection between a poll and the
    /// accept, so a look first would not do), and accept() on it then throws
    /// EAGAIN instead of waiting.
    std::optional<SocketStream> acceptReady(SockAddr* peer = nullptr, int flags = SOCK_NONBLOCK | SOCK_CLOEXEC) {
        if (!isNonBlocking()) {
            setNonBlocking();
        }
        int accepted = acceptDescriptor(peer, flags);
        if (accepted == -1) {
            return std::nullopt;
        }
        return SocketStream(accepted, address_family);
    }

    /// How many bytes receiveReady() asks recv(2) for at a time by default.
    static constexpr size_t READY_SIZE = 65536;
    /// How many reads one receiveReady() makes at most by default, so that
    /// one busy peer does not keep a loop from the others.
    static constexpr int READY_READS = 16;

    /// Receives what is ready, up to size bytes a read, until the socket is
    /// drained (a read comes back short), the stream ends or reads reads were
    /// made; each piece is handed to onData. Returns the bytes received (an
    /// end of the stream after data is returned by the next call), 0 at the
    /// end of the stream, -1 when nothing is ready on a non-blocking socket;
    /// throws "Failed to recv" otherwise, after handing on what came before.
    /// Reads into a buffer of its own, not the work buffer. Prints nothing.
    long receiveReady(const std::function<void(std::string_view data)>& onData, size_t size = READY_SIZE,
                      int reads = READY_READS) {
        int descriptor = getSocket();
        assert(size > 0 && reads > 0);
        Scratch scratch(size);
        long total = 0;
        bool ended = false;
        for (int read = 0; read < reads; read++) {
            ssize_t got;
            do {
                got = sys::recv(descriptor, scratch.data, size, 0);
            } while (got == -1 && errno == EINTR);
            if (got == -1) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                sys::fail(errno, VELK_HERE, "Failed to recv: ");
            }
            if (got == 0) {
                ended = true;
                break;
            }
            total += static_cast<long>(got);
            if (onData) {
                onData(std::string_view(scratch.data, static_cast<size_t>(got)));
            }
            if (static_cast<size_t>(got) < size) {
                return total; // drained: asking again would only return EAGAIN
            }
        }
        if (total > 0) {
            return total;
        }
        return ended ? 0 : -1;
    }

protected:
    /// The owned work buffer.
    char* buffer;

private:
    // The read buffer of receiveReady(): one per thread, kept between calls;
    // a call made from inside onData gets one of its own.
    struct Scratch {
        explicit Scratch(size_t size) {
            Slot& slot = local();
            if (slot.busy) {
                own.reset(new char[size]);
                data = own.get();
                return;
            }
            if (slot.size < size) {
                slot.bytes.reset(new char[size]);
                slot.size = size;
            }
            slot.busy = true;
            held = &slot;
            data = slot.bytes.get();
        }
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        ~Scratch() {
            if (held) {
                held->busy = false;
            }
        }

        /// The buffer of one thread.
        struct Slot {
            std::unique_ptr<char[]> bytes; ///< the bytes
            size_t size = 0;               ///< how many
            bool busy = false;             ///< lent to a call that is running
        };
        static Slot& local() {
            thread_local Slot slot;
            return slot;
        }

        char* data = nullptr;
        Slot* held = nullptr;
        std::unique_ptr<char[]> own;
    };
};

} // namespace VELK
