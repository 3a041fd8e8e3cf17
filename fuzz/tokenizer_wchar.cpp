// SPDX-License-Identifier: MIT
// StringTokenizerT<wchar_t> over any wide text (four input bytes a
// character, any value) and any token buffer size.
#include "tokenizer_support.h"

#include <cwchar>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::tokenize<wchar_t>(data, size);
    return 0;
}
