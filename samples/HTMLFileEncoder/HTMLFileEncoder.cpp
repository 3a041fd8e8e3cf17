// SPDX-License-Identifier: MIT
// Converts a text file into an HTML fragment file: special characters and
// spaces as entities, tabs expanded, a <br> after every line. Missing
// folders of the output path are created.
#include <velk++/HTMLFileEncoder.h>
#include <velk++/tool/Usage.h>

#include <cstdio>

using namespace VELK;

static const char USAGE[] = "Usage:%s htmlFilePath encFilePath\n";

int main(int argc, char* argv[]) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, USAGE);
    if (argc != 3) {
        tool::Usage::print(USAGE, argv[0]);
        return -1;
    }
    HTMLFileEncoder encoder(true, true);
    if (encoder.encode(argv[1], argv[2])) {
        printf("HTMLFileEncoder.OK\n");
    }
    return 0;
}
