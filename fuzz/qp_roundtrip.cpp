// SPDX-License-Identifier: MIT
// Any bytes through QPEncoder and back through QPDecoder(false): the
// decoded bytes are the input, and the text keeps the line rules.
#include "fuzz_support.h"

#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/QPDecoder.h>
#include <velk++/QPEncoder.h>

#include <climits>
#include <cstring>

static velkfuzz::Reach escapes("QPEncoder::encode an escape");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT_MAX / 4) {
        return 0;
    }
    velkfuzz::Exact input(data, size);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(input.data());
    VELK::QPEncoder encoder;
    char* encoded = nullptr;
    int count = encoder.encode(size > 0 ? bytes : nullptr, static_cast<int>(size), &encoded);
    velkfuzz::check(encoded != nullptr, "no text for bytes");
    velkfuzz::check(count >= 0 && strlen(encoded) == static_cast<size_t>(count), "count and text length differ");

    // Printable ASCII, tab and line feed only; no line longer than 76.
    size_t line = 0;
    for (int i = 0; i < count; i++) {
        unsigned char c = static_cast<unsigned char>(encoded[i]);
        velkfuzz::check(c == '\n' || c == '\t' || (c >= 32 && c <= 126), "a character that is not text");
        line = c == '\n' ? 0 : line + 1;
        velkfuzz::check(line <= 76, "a line longer than 76 characters");
    }
    velkfuzz::check(count == 0 || encoded[count - 1] == '\n', "the text does not end a line");
    if (strchr(encoded, '=') != nullptr) {
        escapes.hit();
    }

    VELK::QPDecoder decoder(false);
    unsigned char* decoded = nullptr;
    unsigned int decodedLen = 0;
    decoder.decode(encoded, &decoded, &decodedLen);
    velkfuzz::check(decodedLen == size, "the round trip changed the length");
    velkfuzz::check(size == 0 || memcmp(decoded, bytes, size) == 0, "the round trip changed the bytes");

    // The Bytes and CharString form gives the same text.
    if (size > 0) {
        VELK::Bytes in(const_cast<unsigned char*>(bytes), size, ':');
        VELK::CharString text;
        int again = encoder.encode(in, text);
        velkfuzz::check(again == count && strcmp(text.toString(), encoded) == 0, "the Bytes form encodes differently");
    }
    delete[] encoded;
    delete[] decoded;
    return 0;
}
