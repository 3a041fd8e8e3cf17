// SPDX-License-Identifier: MIT
// StringTokenizerT<char> over any text and any token buffer size.
#include "tokenizer_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::tokenize<char>(data, size);
    return 0;
}
