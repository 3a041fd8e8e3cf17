// SPDX-License-Identifier: MIT
// demo-if-address-list: every interface address of the system with its
// name, flags and netmask.

#include <velk++/Exception.h>
#include <velk++/IfAddressList.h>
#include <velk++/tool/OutputCheck.h>

#include <clocale>

using namespace VELK;

int main() {
    VELK::tool::OutputCheck::install();
    setlocale(LC_ALL, "");
    try {
        IfAddressList addresses;
        addresses.display();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
