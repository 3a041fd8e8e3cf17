// SPDX-License-Identifier: MIT
// Prints what the ethtool family tells of one link as one JSON document:
// link information, link modes, link state, channels, rings, coalescing and
// features. An item the driver does not answer is given as its error.
#include <velk++/Exception.h>
#include <velk++/netlink/Ethtool.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Json.h>
#include <velk++/tool/OutputCheck.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace VELK;

namespace {

// The item's members, or its error when the driver did not answer.
template <typename T, typename Write>
void item(tool::JsonWriter& json, const char* name, const EthtoolItem<T>& got, const Write& write) {
    // The object is opened before the result is looked at, so every item appears in the document,
    // whether with values or with its error.
    json.beginObject(name);
    if (got.ok()) {
        write(got.value);
    } else {
        json.text("error", sys::errorText(got.error));
        // The extra message is optional: "error" is there for each failed item, "message" only
        // when the answer came with a text.
        if (!got.errorText.empty()) {
            json.text("message", got.errorText);
        }
    }
    json.end();
}

} // namespace

// Queries the link item by item and gathers the answers in one string, which is written at the
// end. A failed item is recorded by item() and the rest go on; an exception or a missing link ends
// the program with status 1 and no document.
int main(int argc, char** argv) {
    tool::OutputCheck::install();
    tool::OutputCheck::reportBrokenPipe();
    // An empty name is refused along with a wrong number of arguments.
    if (argc != 2 || argv[1][0] == '\0') {
        fprintf(stderr,
                "Usage: %s IFNAME\nPrints the link's ethtool settings, channels, rings, coalescing and "
                "features as one JSON document.\n",
                argv[0]);
        return 2;
    }
    try {
        Ethtool ethtool;
        const Ethtool::Link link(argv[1]);
        // Asked ahead of the other items to find out whether the link exists at all. ENODEV ends
        // the program here, as the same error would otherwise be repeated in each item; any other
        // error is kept and shown under "linkstate".
        auto state = ethtool.linkState(link);
        if (!state.ok() && state.error == ENODEV) {
            fprintf(stderr, "demo-ethtool: %s: %s\n", tool::escapeText(argv[1]).c_str(), sys::errorText(ENODEV));
            return 1;
        }
        // Nothing reaches stdout while this is being filled, so an exception on the way does not
        // leave half a document there.
        std::string out;
        tool::JsonWriter json(out);
        json.beginObject().text("ifname", argv[1]);
        item(json, "linkinfo", ethtool.linkInfo(link), [&](const EthtoolLinkInfo& v) {
            json.number("port", v.port).number("phyad", v.phyAddress).number("mdix", v.mdix);
            json.number("mdix-ctrl", v.mdixControl).number("transceiver", v.transceiver);
        });
        item(json, "linkmodes", ethtool.linkModes(link), [&](const EthtoolLinkModes& v) {
            json.boolean("autoneg", v.autoneg);
            // SPEED_UNKNOWN is -1, while the speed is unsigned. The cast turns it into 4294967295,
            // which would otherwise be printed as a real speed; null is given instead.
            if (v.speed == static_cast<uint32_t>(SPEED_UNKNOWN)) {
                json.null("speed");
            } else {
                json.number("speed", v.speed);
            }
            // Any value other than full or half falls through to "unknown".
            json.text("duplex", v.duplex == DUPLEX_FULL ? "full" : v.duplex == DUPLEX_HALF ? "half" : "unknown");
        });
        // Uses the answer fetched above and does not ask a second time.
        item(json, "linkstate", state, [&](const EthtoolLinkState& v) { json.boolean("link", v.link); });
        item(json, "channels", ethtool.channels(link), [&](const EthtoolChannels& v) {
            json.number("rx-max", v.rxMax).number("tx-max", v.txMax).number("other-max", v.otherMax);
            json.number("combined-max", v.combinedMax).number("rx", v.rx).number("tx", v.tx);
            json.number("other", v.other).number("combined", v.combined);
        });
        item(json, "rings", ethtool.rings(link), [&](const EthtoolRings& v) {
            json.number("rx-max", v.rxMax).number("rx-mini-max", v.rxMiniMax).number("rx-jumbo-max", v.rxJumboMax);
            json.number("tx-max", v.txMax).number("rx", v.rx).number("rx-mini", v.rxMini);
            json.number("rx-jumbo", v.rxJumbo).number("tx", v.tx);
        });
        item(json, "coalesce", ethtool.coalesce(link), [&](const EthtoolCoalesce& v) {
            // The names come with the values, so the members depend on what was answered and no
            // list is kept here.
            for (const auto& value : v.values) {
                json.number(value.first.c_str(), value.second);
            }
        });
        item(json, "features", ethtool.features(link), [&](const std::vector<EthtoolFeature>& v) {
            for (const EthtoolFeature& f : v) {
                // Each feature becomes an object under its own name, and end() closes it before
                // the next one is opened.
                json.beginObject(f.name.c_str())
                    .boolean("hw", f.hardware)
                    .boolean("wanted", f.wanted)
                    .boolean("active", f.active)
                    .boolean("nochange", f.noChange)
                    .boolean("fixed", f.fixed())
                    .end();
            }
        });
        out = json.done();
        out += '\n';
        // A short write gives status 1, so a caller can tell a cut document from a whole one.
        if (fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
            return 1;
        }
    } catch (const Exception& e) {
        fprintf(stderr, "%s: %s\n", "demo-ethtool", e.text());
        return 1;
    }
    return 0;
}
