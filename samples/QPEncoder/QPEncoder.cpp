// SPDX-License-Identifier: MIT
// Encodes a fixed block of 128 bytes to quoted-printable text, once through
// a Bytes object and once through the raw array call, and prints both.
#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/QPEncoder.h>
#include <velk++/tool/OutputCheck.h>

#include <cstdio>

using namespace VELK;

int main() {
    VELK::tool::OutputCheck::install();
    // A mix of escapes, one literal line feed (byte 44) and soft breaks.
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
    delete[] encoded;
    return 0;
}
