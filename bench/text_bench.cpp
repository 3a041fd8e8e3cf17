// SPDX-License-Identifier: MIT
// Throughput of the quoted-printable codec and the HTML encoder on random
// bytes, on plain text and on text with many specials.
#include <velk++/HTMLEncoder.h>
#include <velk++/QPDecoder.h>
#include <velk++/QPEncoder.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace VELK;

namespace {

enum Input { RANDOM = 0, TEXT = 1 };

std::vector<unsigned char> input(Input kind, size_t size) {
    std::vector<unsigned char> bytes(size);
    std::mt19937 random(42);
    if (kind == RANDOM) {
        for (auto& b : bytes) {
            b = static_cast<unsigned char>(random());
        }
        return bytes;
    }
    static const char prose[] = "The quick brown fox jumps over the lazy dog; it = 3 < 4 & 'so' \"on\".\n";
    for (size_t i = 0; i < size; i++) {
        bytes[i] = static_cast<unsigned char>(prose[i % (sizeof(prose) - 1)]);
    }
    return bytes;
}

void QPEncode(benchmark::State& state) {
    const auto bytes = input(static_cast<Input>(state.range(0)), static_cast<size_t>(state.range(1)));
    QPEncoder encoder;
    for (auto _ : state) {
        char* text = nullptr;
        int n = encoder.encode(bytes.data(), static_cast<int>(bytes.size()), &text);
        benchmark::DoNotOptimize(n);
        delete[] text;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(QPEncode)->Args({RANDOM, 4096})->Args({RANDOM, 1 << 20})->Args({TEXT, 4096})->Args({TEXT, 1 << 20});

// Bytes per second are counted on the decoded side, so that encode and
// decode figures compare.
void QPDecode(benchmark::State& state) {
    const auto bytes = input(static_cast<Input>(state.range(0)), static_cast<size_t>(state.range(1)));
    QPEncoder encoder;
    char* text = nullptr;
    encoder.encode(bytes.data(), static_cast<int>(bytes.size()), &text);
    QPDecoder decoder(false);
    for (auto _ : state) {
        unsigned char* out = nullptr;
        unsigned int len = 0;
        decoder.decode(text, &out, &len);
        benchmark::DoNotOptimize(out);
        delete[] out;
    }
    delete[] text;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(QPDecode)->Args({RANDOM, 4096})->Args({RANDOM, 1 << 20})->Args({TEXT, 4096})->Args({TEXT, 1 << 20});

void HTMLEncode(benchmark::State& state) {
    auto bytes = input(TEXT, static_cast<size_t>(state.range(0)));
    std::string text(bytes.begin(), bytes.end());
    HTMLEncoder encoder;
    for (auto _ : state) {
        char* out = encoder.encode(text.c_str());
        benchmark::DoNotOptimize(out);
        delete[] out;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
// One line as the file encoder sees it, and a large text.
BENCHMARK(HTMLEncode)->Arg(80)->Arg(4095)->Arg(1 << 20);

} // namespace
