// SPDX-License-Identifier: MIT
// Splits a narrow and a wide sentence into tokens and prints each token.
#include <velk++/Exception.h>
#include <velk++/StringTokenizerT.h>
#include <velk++/tool/OutputCheck.h>

#include <clocale>
#include <cstdio>
#include <cwchar>

using namespace VELK;

int main() {
    VELK::tool::OutputCheck::install();
    try {
        // Comes before fwide because a stream takes its wide-character conversion from the locale
        // in force when it becomes wide-oriented.
        setlocale(LC_ALL, "");
        fwide(stdout, 1);

        StringTokenizerT<char> tokenizer("France  USA  UK Austria China, Japan 03-1234-5678,  Hello_World");
        char token[256];
        while (tokenizer.hasMoreToken()) {
            tokenizer.getToken(token, sizeof(token));
            // In a wide format, %s still takes a narrow string and converts it through the locale.
            wprintf(L"Token=[%s]\n", token);
        }

        StringTokenizerT<wchar_t> wtokenizer(L"This, is, your, destiny.");
        wchar_t wtoken[256];
        while (wtokenizer.hasMoreToken()) {
            // The size passed counts elements, 256 here; sizeof(wtoken) alone would give 1024 with
            // a four-byte wchar_t.
            wtokenizer.getToken(wtoken, sizeof(wtoken) / sizeof(wtoken[0]));
            wprintf(L"WToken=[%ls]\n", wtoken);
        }
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
