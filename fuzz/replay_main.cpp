// SPDX-License-Identifier: MIT
// Runs LLVMFuzzerTestOneInput once on every file named on the command line
// or found below a folder named there, so that a corpus replays as an
// ordinary test in a build without libFuzzer. Options starting with '-'
// (libFuzzer's, such as -runs=0) are ignored, so both builds take the same
// command line. The replay fails when a reach mark of the target (see
// fuzz_support.h) was hit by no input: the corpus no longer gets there.
#include "fuzz_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the file's size, so a read past it is a real overrun.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-') {
            continue;
        }
        std::error_code error;
        std::filesystem::path path(arg);
        if (std::filesystem::is_directory(path, error)) {
            for (auto it = std::filesystem::recursive_directory_iterator(path, error);
                 !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
                if (it->is_regular_file(error)) {
                    files.push_back(it->path());
                }
            }
        } else if (std::filesystem::is_regular_file(path, error)) {
            files.push_back(path);
        } else {
            fprintf(stderr, "replay: no such file or folder: %s\n", arg.c_str());
            return 1;
        }
        if (error) {
            fprintf(stderr, "replay: cannot walk %s: %s\n", arg.c_str(), error.message().c_str());
            return 1;
        }
    }
    std::sort(files.begin(), files.end());
    // libFuzzer always tries the empty input first; so does the replay.
    LLVMFuzzerTestOneInput(nullptr, 0);
    size_t done = 0;
    for (const auto& file : files) {
        if (!replay(file)) {
            return 1;
        }
        done++;
    }
    fprintf(stderr, "replay: %zu inputs run\n", done);
    // VELK_FUZZ_REACH=1 lists every mark with its hits at exit.
    size_t missed = velkfuzz::Reach::report(stderr, false);
    if (missed > 0) {
        fprintf(stderr, "replay: %zu reach mark%s never hit: the corpus no longer gets there\n", missed,
                missed == 1 ? "" : "s");
        return 1;
    }
    return 0;
}
