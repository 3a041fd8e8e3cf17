// SPDX-License-Identifier: MIT
// Copies a narrow and a wide string with the checked copy helpers and prints
// both copies on a wide-oriented standard output.
#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/StrDef.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/WcharString.h>

#include <clocale>
#include <cstdio>
#include <cwchar>

using namespace VELK;

int main() {
    VELK::tool::OutputCheck::install();
    try {
        setlocale(LC_ALL, "");
        fwide(stdout, 1);

        CharString string("Hello world", true);
        char buff[128] = {0};
        // The checked copy is not bounded, so the length is checked first.
        if (__strlen(string) < sizeof(buff)) {
            __strcpy(buff, string);
        }

        WcharString wstring(L"こんにちは、世界のみなさん！", true);
        wchar_t wbuff[128] = {0};
        if (__strlen(wstring) < sizeof(wbuff) / sizeof(wbuff[0])) {
            __strcpy(wbuff, wstring);
        }

        wprintf(L"buff=%s\n", buff);
        wprintf(L"wbuff=%ls\n", wbuff);
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
