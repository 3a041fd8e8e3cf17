// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Socket.h>

namespace VELK {

// A stream (TCP) socket with an owned work buffer. Connecting, sending and
// receiving are the Socket operations.
class SocketStream : public Socket {
public:
    static constexpr int BUFFER_SIZE = 8192;

    explicit SocketStream(ADDRESS_FAMILY family) : Socket(family, STREAM, 0), buffer(new char[BUFFER_SIZE]) {}

    ~SocketStream() override { delete[] buffer; }

    char* getBuffer() { return buffer; }
    int getBufferSize() { return BUFFER_SIZE; }

protected:
    char* buffer;
};

} // namespace VELK
