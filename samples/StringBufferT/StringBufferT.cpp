// SPDX-License-Identifier: MIT
// Builds one narrow and one wide sentence piece by piece in string buffers
// and prints both on a wide-oriented standard output.
#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/MbStringBuffer.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/WcharString.h>
#include <velk++/WcStringBuffer.h>

#include <clocale>
#include <cstdio>
#include <cwchar>

using namespace VELK;

int main() {
    VELK::tool::OutputCheck::install();
    try {
        setlocale(LC_ALL, "");
        fwide(stdout, 1);

        MbStringBuffer mb(1024, 128);
        mb.append("これは実験的かつ初歩的な");
        mb.append(" Linux向けクラスライブラリvelk++");
        mb.append(" Version: ");
        mb.appendFormat("%f", 2.102);
        mb.append("です");
        CharString narrow(mb.getBuffer(), true);
        narrow.display();

        WcStringBuffer wc(1024, 128);
        wc.append(L"これは");
        wc.append(L" VELK StringBuffer クラス");
        wc.append(L" Version: ");
        wc.appendFormat(L"%d", 2);
        wc.append(L"です");
        WcharString wide(wc.getBuffer(), true);
        wide.display();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
