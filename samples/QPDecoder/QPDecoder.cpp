// SPDX-License-Identifier: MIT
// Encodes a fixed block of 128 bytes to quoted-printable text and decodes it
// back in both ways QPDecoder offers, dumping the bytes each time.
#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/QPDecoder.h>
#include <velk++/QPEncoder.h>
#include <velk++/tool/OutputCheck.h>

#include <cstdio>

using namespace VELK;

int main() {
    VELK::tool::OutputCheck::install();
    unsigned char block[128];
    for (int i = 0; i < 128; i++) {
        block[i] = static_cast<unsigned char>(((i + 1) * (i + 2) * (i + 3)) & 0x7F);
    }
    printf("Original bytes len=%d\n", static_cast<int>(sizeof(block)));
    Bytes::dump(block, sizeof(block));

    Bytes bytes(block, sizeof(block), ':');
    CharString text;
    QPEncoder encoder;
    encoder.encode(bytes, text);
    printf("Encoded=[%s]\n", text.getContents());

    char* encoded = nullptr;
    encoder.encode(block, sizeof(block), &encoded);
    printf("Encoded2=[%s]\n", encoded);

    QPDecoder decoder(true);
    unsigned char* decoded = nullptr;
    unsigned int decodedLen = 0;
    decoder.decode(encoded, &decoded, &decodedLen);
    printf("Decoded declen=%d\n", static_cast<int>(decodedLen));
    Bytes::dump(decoded, decodedLen);

    // Starts empty; the decoder hands it the decoded array.
    unsigned char none = 0;
    Bytes decodedBytes(&none, 1, ':');
    decodedBytes.clear();
    decoder.decode(encoded, decodedBytes);
    printf("Decoded2 declen=%d\n", static_cast<int>(decodedBytes.getSize()));
    Bytes::dump(decodedBytes.getArray(), decodedBytes.getSize());

    delete[] encoded;
    delete[] decoded;
    return 0;
}
