// SPDX-License-Identifier: MIT
// Lists the kernel's generic netlink families as JSON lines: id, name,
// version, header size, highest attribute, operations (id and flags) and
// multicast groups (name and id), in the controller's order.
#include <velk++/Exception.h>
#include <velk++/netlink/GenericNetlinkClient.h>
#include <velk++/tool/Json.h>
#include <velk++/tool/OutputCheck.h>

#include <cstdio>
#include <string>

using namespace VELK;

// Fetches the families through one GenericNetlinkClient and builds a single JSON line for each in
// a local string, which goes to stdout in one fwrite. Any argument ends the program with status 2;
// an Exception or a short write ends it with status 1, leaving the remaining families unprinted.
int main(int argc, char** argv) {
    tool::OutputCheck::install();
    tool::OutputCheck::reportBrokenPipe();
    if (argc != 1) {
        fprintf(stderr, "Usage: %s\nPrints every generic netlink family as one JSON line.\n", argv[0]);
        return 2;
    }
    try {
        GenericNetlinkClient client;
        for (const GenericFamily& family : client.families()) {
            std::string line;
            tool::JsonWriter json(line);
            json.beginObject()
                .number("id", family.id)
                .text("name", family.name)
                .number("version", family.version)
                .number("hdrsize", family.headerSize)
                .number("maxattr", family.maxAttribute);
            json.beginArray("ops");
            for (const GenericOperation& op : family.operations) {
                json.beginObject().number("id", op.id).number("flags", op.flags).end();
            }
            // The end() calls must pair up: those inside the loops close one element's object,
            // while this one closes the "ops" array, so that "groups" becomes its sibling and not
            // its child.
            json.end().beginArray("groups");
            for (const GenericGroup& group : family.groups) {
                json.beginObject().text("name", group.name).number("id", group.id).end();
            }
            json.end();
            line = json.done();
            line += '\n';
            // stdout may be buffered, so a short count can surface some families after the output
            // stopped taking data.
            if (fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
                return 1;
            }
        }
    } catch (const Exception& e) {
        fprintf(stderr, "%s: %s\n", "demo-genl-families", e.text());
        return 1;
    }
    return 0;
}
