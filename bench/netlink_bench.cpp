// SPDX-License-Identifier: MIT
// Walking one real dump datagram per family (captured in a namespace by
// bench/capture-netlink.py): the header walk alone, the parse of every
// message's attributes, and the parse with the display the dump programs
// print (to /dev/null).
#include <velk++/netlink/LinkLayerAttribute.h>
#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#if __has_include(<velk++/netlink/RoutingTableAttribute.h>)
#include <velk++/netlink/RoutingTableAttribute.h>
#include <velk++/netlink/RoutingTableMsg.h>
#define VELK_BENCH_ROUTE 1
#endif
#if __has_include(<velk++/netlink/InterfaceAddrAttribute.h>)
#include <velk++/netlink/InterfaceAddrAttribute.h>
#include <velk++/netlink/InterfaceAddrMsg.h>
#define VELK_BENCH_ADDRESS 1
#endif
#if __has_include(<velk++/netlink/NeighbourDiscoveryAttribute.h>)
#include <velk++/netlink/NeighbourDiscoveryAttribute.h>
#include <velk++/netlink/NeighbourDiscoveryMsg.h>
#define VELK_BENCH_NEIGHBOUR 1
#endif
#if __has_include(<velk++/netlink/TrafficControlAttribute.h>)
#include <velk++/netlink/TrafficControlAttribute.h>
#include <velk++/netlink/TrafficControlMsg.h>
#define VELK_BENCH_QDISC 1
#endif

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using namespace VELK;

namespace {

// One datagram, in a buffer aligned as a receive buffer is.
class Datagram {
public:
    explicit Datagram(const char* name) {
        std::string path = std::string(VELK_BENCH_DATA) + "/" + name + ".bin";
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty() || bytes.size() > sizeof(buffer)) {
            throw std::runtime_error("no datagram in " + path);
        }
        std::copy(bytes.begin(), bytes.end(), buffer);
        length = static_cast<int>(bytes.size());
    }
    const char* data() const { return buffer; }
    int size() const { return length; }

private:
    alignas(nlmsghdr) char buffer[NetlinkReplyLoop::BUFFER_SIZE];
    int length = 0;
};

// Standard output goes to /dev/null while a display benchmark runs.
class Quiet {
public:
    Quiet() {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~Quiet() {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }

private:
    int saved;
};

// Calls each(header) for every data message of the datagram, as the
// dump loop visits them; returns the count.
template <typename Each> int forEachMessage(const Datagram& d, Each each) {
    NetlinkMsgHeader header(d.data(), d.size());
    int messages = 0;
    for (bool more = header.ok(); more; more = header.next()) {
        if (header.isDone() || header.isError()) {
            break;
        }
        each(header);
        messages++;
    }
    return messages;
}

void HeaderWalk(benchmark::State& state) {
    Datagram d("route");
    int64_t messages = 0;
    for (auto _ : state) {
        messages += forEachMessage(d, [](NetlinkMsgHeader& h) { benchmark::DoNotOptimize(h.type()); });
    }
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(state.iterations() * d.size());
}
BENCHMARK(HeaderWalk);

template <typename Msg, typename Attr> void Parse(benchmark::State& state, const char* name) {
    Datagram d(name);
    int64_t messages = 0;
    for (auto _ : state) {
        messages += forEachMessage(d, [](NetlinkMsgHeader& h) {
            Msg msg(h.data());
            NetlinkReplyLoop::parse<Msg, Attr>(h, msg);
            benchmark::DoNotOptimize(msg.getAttribute(1));
        });
    }
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(state.iterations() * d.size());
}

template <typename Msg, typename Attr> void Display(benchmark::State& state, const char* name) {
    Datagram d(name);
    void (*volatile show)(NetlinkMsgHeader&) = &NetlinkReplyLoop::show<Msg, Attr>;
    Quiet quiet;
    int64_t messages = 0;
    for (auto _ : state) {
        // Through the pointer the dump loop is given, as in the programs.
        messages += forEachMessage(d, show);
        fflush(stdout);
    }
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(state.iterations() * d.size());
}

// One Parse and one Display benchmark per family, named after it.
#define VELK_FAMILY_BENCH(family, Msg, Attr)                                                                           \
    void Parse_##family(benchmark::State& state) { Parse<Msg, Attr>(state, #family); }                                 \
    void Display_##family(benchmark::State& state) { Display<Msg, Attr>(state, #family); }                             \
    BENCHMARK(Parse_##family);                                                                                         \
    BENCHMARK(Display_##family)

VELK_FAMILY_BENCH(link, LinkLayerMsg, LinkLayerAttribute);
#ifdef VELK_BENCH_ROUTE
VELK_FAMILY_BENCH(route, RoutingTableMsg, RoutingTableAttribute);
#endif
#ifdef VELK_BENCH_ADDRESS
VELK_FAMILY_BENCH(address, InterfaceAddrMsg, InterfaceAddrAttribute);
#endif
#ifdef VELK_BENCH_NEIGHBOUR
VELK_FAMILY_BENCH(neighbour, NeighbourDiscoveryMsg, NeighbourDiscoveryAttribute);
#endif
#ifdef VELK_BENCH_QDISC
VELK_FAMILY_BENCH(qdisc, TrafficControlMsg, TrafficControlAttribute);
#endif
#undef VELK_FAMILY_BENCH

} // namespace
