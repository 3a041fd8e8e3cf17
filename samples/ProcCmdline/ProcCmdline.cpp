// SPDX-License-Identifier: MIT
// Lists every process under /proc with the first word of its command line
// (empty for kernel threads), in the order /proc lists them.
#include <velk++/Exception.h>
#include <velk++/LinkedListT.h>
#include <velk++/ProcCmdline.h>
#include <velk++/ProcDirectory.h>
#include <velk++/tool/OutputCheck.h>

#include <clocale>
#include <cstdio>
#include <cwchar>

using namespace VELK;

int main() {
    VELK::tool::OutputCheck::install();
    setlocale(LC_ALL, "");
    fwide(stdout, 1);
    try {
        ProcDirectory proc;
        LinkedListT<ProcCmdline> list(true);
        proc.getCmdlineList(list);
        list.display();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
