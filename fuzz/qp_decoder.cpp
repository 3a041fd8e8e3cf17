// SPDX-License-Identifier: MIT
// Quoted-printable text from outside through both decode forms, with both
// settings of underscoreToSpace.
#include "fuzz_support.h"

#include <velk++/Bytes.h>
#include <velk++/QPDecoder.h>

#include <cstring>

// Decodes one text three times and compares the results. The array form that keeps underscores is
// the reference; it is checked on its own first, because the later comparisons read plainLen bytes
// of it. The space-for-underscore form and the Bytes form must then agree with it.
static velkfuzz::Reach escapes("QPDecoder::decode an escape");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::Text<char> text(data, size);
    unsigned char* plain = nullptr;
    unsigned int plainLen = 0;
    VELK::QPDecoder keep(false);
    int count = keep.decode(text.get(), &plain, &plainLen);
    velkfuzz::check(plain != nullptr, "no array for a text");
    velkfuzz::check(count >= 0 && static_cast<unsigned>(count) == plainLen, "count and length differ");
    velkfuzz::check(plainLen <= text.size(), "more bytes than characters");
    // Reads one element past the count, so the array must hold plainLen + 1 bytes even for an
    // empty result.
    velkfuzz::check(plain[plainLen] == 0, "the bytes are not followed by a zero byte");
    // An '=' alone is not enough: the output must also shrink, as when the three characters =41
    // become one byte.
    if (strchr(text.get(), '=') != nullptr && plainLen < text.size()) {
        escapes.hit();
    }
    if (strchr(text.get(), '=') == nullptr) {
        velkfuzz::check(plainLen == text.size() && memcmp(plain, text.get(), plainLen) == 0,
                        "a text without escapes did not come back as it was");
    }

    // The same bytes, with every underscore of the text read as a space.
    unsigned char* spaced = nullptr;
    unsigned int spacedLen = 0;
    VELK::QPDecoder toSpace(true);
    toSpace.decode(text.get(), &spaced, &spacedLen);
    velkfuzz::check(spacedLen == plainLen, "underscoreToSpace changed the length");
    velkfuzz::check(strchr(text.get(), '_') != nullptr || memcmp(spaced, plain, plainLen) == 0,
                    "underscoreToSpace changed a text without underscores");

    // The seed shows what decode does to earlier content: an empty result leaves it, any other
    // replaces it instead of appending.
    unsigned char seed = 0x42;
    VELK::Bytes bytes(&seed, 1, ':');
    int bytesCount = keep.decode(text.get(), bytes);
    velkfuzz::check(bytesCount == count, "the Bytes form counts differently");
    if (count == 0) {
        velkfuzz::check(bytes.getSize() == 1 && bytes.getArray()[0] == seed, "an empty result changed the Bytes");
    } else {
        velkfuzz::check(bytes.getSize() == plainLen && memcmp(bytes.getArray(), plain, plainLen) == 0,
                        "the Bytes form holds other bytes");
    }
    // The array form leaves both arrays to the caller.
    delete[] plain;
    delete[] spaced;
    return 0;
}
