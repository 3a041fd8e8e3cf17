// SPDX-License-Identifier: MIT
// Opens and closes COUNT times the files DIR/0 .. DIR/FILES-1 in turn, read
// only, and prints the seconds it took.
//
//   velk-bench-open-loop DIR FILES COUNT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <velk++/tool/ParseNumber.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "Usage: %s DIR FILES COUNT\n", argv[0]);
        return 2;
    }
    long files = 0;
    long count = 0;
    if (!VELK::tool::parseNumber(argv[2], files, 1L) || !VELK::tool::parseNumber(argv[3], count, 0L)) {
        fprintf(stderr, "FILES must be a number of at least 1, COUNT one of at least 0\n");
        return 2;
    }
    std::vector<std::string> paths;
    for (long i = 0; i < files; i++) {
        paths.push_back(std::string(argv[1]) + "/" + std::to_string(i));
    }
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; i++) {
        int fd = open(paths[static_cast<size_t>(i % files)].c_str(), O_RDONLY);
        if (fd < 0) {
            perror(paths[static_cast<size_t>(i % files)].c_str());
            return 1;
        }
        close(fd);
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%.6f\n", took);
    return 0;
}
