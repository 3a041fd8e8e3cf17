// SPDX-License-Identifier: MIT
// Hot paths of the foundation: the string buffer every name list and hex
// text is built in, the flag-name lookup every display calls, the hash table
// of the inode watcher and the tokenizer; and the containers filled with
// 10^4 to 10^6 entries, where a cost that grows faster than the count shows.
#include <velk++/ArrayT.h>
#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/HashTable.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/LinkedListT.h>
#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/Pair.h>
#include <velk++/StringBufferT.h>
#include <velk++/StringTokenizerT.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace VELK;

namespace {

// Character by character, as a hexadecimal byte string is built: the
// buffer starts at 1024 and grows by 128, copying its content each time,
// so up to 10^6 characters the fill is quadratic.
void StringBufferAppendChar(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        StringBufferT<char> buffer(1024, 128);
        for (int i = 0; i < count; i++) {
            buffer.append(static_cast<char>('a' + i % 26));
        }
        benchmark::DoNotOptimize(buffer.getBuffer());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(StringBufferAppendChar)->Arg(64)->Arg(1024)->Arg(16 << 10)->Arg(256 << 10)->Arg(1000000);

// Whole pieces, as flag names are joined.
void StringBufferAppendText(benchmark::State& state) {
    const int pieces = static_cast<int>(state.range(0));
    for (auto _ : state) {
        StringBufferT<char> buffer(1024, 128);
        for (int i = 0; i < pieces; i++) {
            buffer.append("NLM_F_REQUEST|");
        }
        benchmark::DoNotOptimize(buffer.getBuffer());
    }
    state.SetItemsProcessed(state.iterations() * pieces);
}
BENCHMARK(StringBufferAppendText)->Arg(4)->Arg(64)->Arg(4096);

void StringBufferAppendFormat(benchmark::State& state) {
    for (auto _ : state) {
        StringBufferT<char> buffer(1024, 128);
        for (int i = 0; i < 16; i++) {
            buffer.appendFormat("%02x:", i);
        }
        benchmark::DoNotOptimize(buffer.getBuffer());
    }
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(StringBufferAppendFormat);

const Pair<unsigned int, const char*> kFlags[] = {
    {0x1, "UP"},           {0x2, "BROADCAST"},    {0x4, "DEBUG"},      {0x8, "LOOPBACK"},     {0x10, "POINTOPOINT"},
    {0x20, "NOTRAILERS"},  {0x40, "RUNNING"},     {0x80, "NOARP"},     {0x100, "PROMISC"},    {0x400, "MASTER"},
    {0x800, "SLAVE"},      {0x1000, "MULTICAST"}, {0x2000, "PORTSEL"}, {0x4000, "AUTOMEDIA"}, {0x8000, "DYNAMIC"},
    {0x10000, "LOWER_UP"}, {0x20000, "DORMANT"},  {0x40000, "ECHO"},
};

// The flag word of a working Ethernet link, of a down link, and none.
void BitMatch(benchmark::State& state) {
    const unsigned int flags = static_cast<unsigned int>(state.range(0));
    for (auto _ : state) {
        KeyNamePairs<unsigned int> names(kFlags, sizeof(kFlags) / sizeof(kFlags[0]));
        CharString text = names.bitMatch(flags);
        benchmark::DoNotOptimize(text.getContents());
    }
}
BENCHMARK(BitMatch)->Arg(0x11043)->Arg(0x1002)->Arg(0);

// The two lookups a netlink header display makes per message.
void HeaderNames(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(NetlinkMsgHeader::getType(24));
        CharString flags = NetlinkMsgHeader::getFlags(0x2);
        benchmark::DoNotOptimize(flags.getContents());
    }
}
BENCHMARK(HeaderNames);

void LinkFlagNames(benchmark::State& state) {
    for (auto _ : state) {
        CharString flags = LinkLayerMsg::getFlags(0x11043);
        benchmark::DoNotOptimize(flags.getContents());
    }
}
BENCHMARK(LinkFlagNames);

void Match(benchmark::State& state) {
    const unsigned int key = static_cast<unsigned int>(state.range(0));
    for (auto _ : state) {
        KeyNamePairs<unsigned int> names(kFlags, sizeof(kFlags) / sizeof(kFlags[0]));
        benchmark::DoNotOptimize(names.match(key));
    }
}
BENCHMARK(Match)->Arg(0x1)->Arg(0x40000)->Arg(0x200);

// 13 buckets as the inode watcher uses, filled with `keys` watch numbers;
// every lookup hits, then every lookup misses.
void HashTableLookup(benchmark::State& state) {
    const unsigned long keys = static_cast<unsigned long>(state.range(0));
    const bool hit = state.range(1) != 0;
    HashTable table(13, true);
    for (unsigned long k = 1; k <= keys; k++) {
        table.add(k, new CharString("/some/watched/folder", true));
    }
    unsigned long k = 0;
    for (auto _ : state) {
        k = k % keys + 1;
        benchmark::DoNotOptimize(table.lookup(hit ? k : k + keys));
    }
}
BENCHMARK(HashTableLookup)->Args({2, 1})->Args({64, 1})->Args({1024, 1})->Args({64, 0});

void HashTableAdd(benchmark::State& state) {
    const unsigned long keys = static_cast<unsigned long>(state.range(0));
    for (auto _ : state) {
        HashTable table(13, false);
        for (unsigned long k = 1; k <= keys; k++) {
            table.add(k, nullptr);
        }
        benchmark::DoNotOptimize(table.lookup(1));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys));
}
BENCHMARK(HashTableAdd)->Arg(64)->Arg(1024);

// ---- Containers of 10^4 to 10^6 entries. Items per second that stay flat
// as the count grows mean a linear fill; falling tenfold per tenfold count
// means a quadratic one.

// A list filled at its tail, its length asked after every add (as a caller
// counting its progress would), then emptied.
void LinkedListFill(benchmark::State& state) {
    const int64_t count = state.range(0);
    for (auto _ : state) {
        LinkedListT<CharString> list(true);
        for (int64_t i = 0; i < count; i++) {
            list.add(nullptr);
            benchmark::DoNotOptimize(list.getLength());
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(LinkedListFill)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

// The hexadecimal text of a byte string, as made for every hardware address
// and binary attribute, here of up to a megabyte.
void BytesText(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> data(count);
    for (size_t i = 0; i < count; i++) {
        data[i] = static_cast<unsigned char>(i * 7);
    }
    for (auto _ : state) {
        Bytes bytes(data.data(), count, ':');
        benchmark::DoNotOptimize(bytes.toString());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BytesText)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);

// The growth steps the callers can observe stay as they are; these show
// what they cost. ArrayT grows by 100 elements and copies the whole array
// each time an index past its end is used: quadratic in the count. Given
// its final size first (second argument 1) the fill is linear.
void ArrayFill(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const bool resizedFirst = state.range(1) != 0;
    for (auto _ : state) {
        ArrayT<int> array;
        if (resizedFirst) {
            array.resize(count);
        }
        for (size_t i = 0; i < count; i++) {
            array[i] = static_cast<int>(i);
        }
        benchmark::DoNotOptimize(array.getArray());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(ArrayFill)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

// 10^4 and 3 * 10^4 keys in the inode watcher's 13 fixed buckets: every add
// walks its chain, about n / 13 nodes, so the fill is quadratic (10^5 keys
// take seconds).
void HashTableFill(benchmark::State& state) {
    const unsigned long keys = static_cast<unsigned long>(state.range(0));
    for (auto _ : state) {
        HashTable table(13, false);
        for (unsigned long k = 1; k <= keys; k++) {
            table.add(k, nullptr);
        }
        benchmark::DoNotOptimize(table.lookup(keys));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys));
}
BENCHMARK(HashTableFill)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

template <typename T> std::basic_string<T> widen(const std::string& text) {
    return std::basic_string<T>(text.begin(), text.end());
}

const std::string kSample = "France  USA  UK Austria China, Japan 03-1234-5678,  Hello_World";

// The sample line, and a 4 KiB line of words with a quoted group in each 64 bytes.
std::string longLine() {
    std::string line;
    while (line.size() < 4096) {
        line += "alpha beta,\"gamma delta\"\tepsilon, zeta eta theta iota kappa lambda ";
    }
    return line;
}

template <typename T> void Tokenize(benchmark::State& state) {
    const std::basic_string<T> text = widen<T>(state.range(0) == 0 ? kSample : longLine());
    T token[256];
    int64_t tokens = 0;
    for (auto _ : state) {
        StringTokenizerT<T> tokenizer(text.c_str());
        while (tokenizer.hasMoreToken()) {
            tokenizer.getToken(token, 256);
            benchmark::DoNotOptimize(token[0]);
            tokens++;
        }
    }
    state.SetItemsProcessed(tokens);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size() * sizeof(T)));
}
BENCHMARK(Tokenize<char>)->Arg(0)->Arg(1);
BENCHMARK(Tokenize<wchar_t>)->Arg(0)->Arg(1);

} // namespace
