// SPDX-License-Identifier: MIT
// Times one quoted-printable encode or decode of a whole file in memory and
// prints the seconds it took; the file is read before the clock starts.
//
//   velk-bench-qp-throughput encode BYTES [TEXT-OUT]
//   velk-bench-qp-throughput decode TEXT [BYTES-OUT]
#include <velk++/QPDecoder.h>
#include <velk++/QPEncoder.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Reads in binary so that no byte is translated; a path that cannot be opened gives an empty
// vector, just as an empty file does.
std::vector<char> slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The steady clock never steps back, so a change of the system time cannot distort the figure.
double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is compared only when it exists.
    if (argc < 3 || (strcmp(argv[1], "encode") != 0 && strcmp(argv[1], "decode") != 0)) {
        fprintf(stderr, "Usage: %s encode BYTES [TEXT-OUT] | decode TEXT [BYTES-OUT]\n", argv[0]);
        return 2;
    }
    std::vector<char> input = slurp(argv[2]);
    if (strcmp(argv[1], "encode") == 0) {
        VELK::QPEncoder encoder;
        char* text = nullptr;
        auto start = std::chrono::steady_clock::now();
        int n =
            encoder.encode(reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()), &text);
        // Taken before the optional write, so that disk time stays out of the figure.
        double took = seconds(start);
        if (argc > 3) {
            FILE* out = fopen(argv[3], "wb");
            if (out == nullptr || fwrite(text, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
                perror(argv[3]);
                return 1;
            }
            fclose(out);
        }
        // The encoder leaves the array to its caller, to be released with delete[].
        delete[] text;
        printf("%.6f %zu %d\n", took, input.size(), n);
        return 0;
    }
    // decode gets a pointer and no length, so the text needs a terminator; it is added before
    // data() is taken, as growing the vector may move its content.
    input.push_back('\0');
    VELK::QPDecoder decoder(false);
    unsigned char* bytes = nullptr;
    unsigned int len = 0;
    auto start = std::chrono::steady_clock::now();
    decoder.decode(input.data(), &bytes, &len);
    double took = seconds(start);
    if (argc > 3) {
        FILE* out = fopen(argv[3], "wb");
        if (out == nullptr || fwrite(bytes, 1, len, out) != len) {
            perror(argv[3]);
            return 1;
        }
        fclose(out);
    }
    delete[] bytes;
    // Leaves out the added terminator: a text file of 100 bytes makes a vector of 101 and prints
    // 100.
    printf("%.6f %zu %u\n", took, input.size() - 1, len);
    return 0;
}
