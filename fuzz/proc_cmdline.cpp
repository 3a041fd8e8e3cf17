// SPDX-License-Identifier: MIT
// The command-line file of a process, which its owner can fill with any
// bytes, through ProcCmdline's first-word read and its wide display.
#include "fuzz_support.h"
#include "memfile.h"

#include <velk++/ProcCmdline.h>

#include <clocale>
#include <cstring>
#include <cwchar>

static velkfuzz::Reach words("ProcCmdline::getCmdline a word");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool wide = [] {
        velkfuzz::quiet();
        setlocale(LC_ALL, "C.UTF-8");
        fwide(stdout, 1);
        return true;
    }();
    (void)wide;
    velkfuzz::MemFile file(data, size);
    if (!file.ok()) {
        return 0;
    }
    VELK::ProcCmdline cmdline(4242, file.name());
    const char* word = cmdline.getCmdline();
    velkfuzz::check(word != nullptr, "no word");
    size_t n = strlen(word);
    velkfuzz::check(n < static_cast<size_t>(VELK::ProcCmdline::WORD_SIZE), "a word longer than its buffer");
    velkfuzz::check(n <= size, "a word longer than the file");
    if (n > 0) {
        words.hit();
    }
    cmdline.display();
    fflush(stdout);
    return 0;
}
