// SPDX-License-Identifier: MIT
// demo-client: one client thread connects a stream socket to port 8080 of
// the local host, sends ten numbered greetings one second apart and prints
// whatever comes back.

#include <velk++/Exception.h>
#include <velk++/SockAddrInet.h>
#include <velk++/SocketStream.h>
#include <velk++/Thread.h>
#include <velk++/tool/OutputCheck.h>

#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace VELK;

class ClientThread : public Thread {
public:
    static constexpr int TURNS = 10;
    static constexpr int BUFFER_SIZE = 1024;

    explicit ClientThread(SockAddrInet& address) : stream(INET), address(address) {}

    void run() override {
        try {
            stream.connect(address);
            char buffer[BUFFER_SIZE];
            for (int turn = 0; turn < TURNS; turn++) {
                if (stream.isWritable()) {
                    int length = snprintf(buffer, sizeof(buffer), "PID=%d Hello world %d", getpid(), turn);
                    // A peer that has gone away makes this fail with EPIPE
                    // instead of killing the process with SIGPIPE.
                    stream.send(buffer, length, MSG_NOSIGNAL);
                }
                sleep(1);
                if (stream.isReadable()) {
                    int received = stream.recv(buffer, BUFFER_SIZE - 1, 0);
                    if (received > 0) {
                        buffer[received] = 0;
                        printf("Recv=%s\n", buffer);
                    } else if (received == 0) {
                        // The server closed the connection.
                        stream.close();
                        return;
                    }
                }
            }
        } catch (Exception& e) {
            e.display();
        }
    }

private:
    SocketStream stream;
    SockAddrInet address;
};

int main() {
    VELK::tool::OutputCheck::install();
    // Each line reaches a pipe reader as soon as it is printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    try {
        SockAddrInet address("localhost", 8080);
        ClientThread client(address);
        client.start();
        client.wait();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
