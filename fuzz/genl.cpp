// SPDX-License-Identifier: MIT
// A generic netlink datagram (controller, ethtool and taskstats answers)
// through the monitors' delivery and every reader of the family tables: a
// family the controller table reads is written back as a controller
// message, which must read as the same family; ethtool's string sets, bit
// sets and features stay within their bounds.
#include "netlink_support.h"

#include <velk++/Exception.h>
#include <velk++/netlink/Ethtool.h>
#include <velk++/netlink/GenericNetlinkClient.h>
#include <velk++/netlink/NetlinkMessageBuilder.h>
#include <velk++/netlink/TaskStats.h>

#include <linux/ethtool.h>
#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <string>
#include <vector>

namespace {

// The controller message a family is read from.
VELK::NetlinkMessageBuilder written(const VELK::GenericFamily& family) {
    VELK::NetlinkMessageBuilder m = VELK::GenericNetlinkClient::message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, 2);
    m.addU16(CTRL_ATTR_FAMILY_ID, family.id).addString(CTRL_ATTR_FAMILY_NAME, family.name);
    m.addU32(CTRL_ATTR_VERSION, family.version).addU32(CTRL_ATTR_HDRSIZE, family.headerSize);
    m.addU32(CTRL_ATTR_MAXATTR, family.maxAttribute);
    // Each nest is closed with the value its own beginNest returned, the inner ones before the
    // outer. A family without operations still gets this nest, just empty.
    size_t ops = m.beginNest(CTRL_ATTR_OPS);
    // Entries of a list have no type of their own, so their position serves as attribute type: 1,
    // 2, 3 and so on. The count starts again at 1 for the groups.
    uint16_t n = 1;
    for (const VELK::GenericOperation& op : family.operations) {
        size_t one = m.beginNest(n++);
        m.addU32(CTRL_ATTR_OP_ID, op.id).addU32(CTRL_ATTR_OP_FLAGS, op.flags);
        m.endNest(one);
    }
    m.endNest(ops);
    size_t groups = m.beginNest(CTRL_ATTR_MCAST_GROUPS);
    n = 1;
    for (const VELK::GenericGroup& group : family.groups) {
        size_t one = m.beginNest(n++);
        m.addString(CTRL_ATTR_MCAST_GRP_NAME, group.name).addU32(CTRL_ATTR_MCAST_GRP_ID, group.id);
        m.endNest(one);
    }
    m.endNest(groups);
    return m;
}

// Where a name holds a NUL, the written text ends there: compare what can be said.
bool sayable(const VELK::GenericFamily& family) {
    // Only the group names and the family name are looked at, since operations are written as
    // plain numbers.
    for (const VELK::GenericGroup& group : family.groups) {
        if (group.name.find('\0') != std::string::npos) {
            return false;
        }
    }
    return family.name.find('\0') == std::string::npos;
}

// Only the first read may throw quietly, because arbitrary bytes need not describe a family. The
// write and the second read stand outside the try, so an exception there is not swallowed here:
// what was accepted once must be accepted again.
void controller(const VELK::GenericMessage& message) {
    VELK::GenericFamily family;
    try {
        family = VELK::GenericFamily(message);
    } catch (const VELK::Exception&) {
        return;
    }
    velkfuzz::reached();
    if (sayable(family)) {
        VELK::NetlinkMessageBuilder again = written(family);
        velkfuzz::check(VELK::GenericFamily(again.data(), again.size()) == family, "a family reads back as another");
    }
}

// Refused messages end here without a finding. In an accepted policy, each row's type must have a
// name, so a type number taken from the message may not give a null pointer.
void policy(const VELK::GenericMessage& message) {
    VELK::GenericPolicy read;
    try {
        VELK::GenericNetlinkClient::readPolicy(message, read);
    } catch (const VELK::Exception&) {
        return;
    }
    velkfuzz::reached();
    for (const VELK::GenericAttributePolicy& row : read.attributes) {
        velkfuzz::check(VELK::GenericAttributePolicy::typeName(row.type) != nullptr, "a type without a name");
    }
}

// The string set and the features are read from the same message in separate try blocks, so a
// refused string set does not keep the feature reader from running.
void ethtool(const VELK::GenericMessage& message) {
    std::vector<std::string> names;
    try {
        VELK::Ethtool::readStrings(message.table(VELK::Ethtool::stringSetPolicy()), ETH_SS_FEATURES, names);
        velkfuzz::reached();
    } catch (const VELK::Exception&) {
    }
    // Standing after the catch, this also holds for names left behind by a read that threw
    // halfway.
    velkfuzz::check(names.size() <= VELK::Ethtool::MAX_STRINGS, "more strings than a set holds");
    if (names.empty()) {
        names = {"a", "", "b"};
    }
    try {
        std::vector<VELK::EthtoolFeature> features;
        VELK::Ethtool::readFeatures(message.table(VELK::Ethtool::featuresPolicy()), names, features);
        velkfuzz::reached();
        velkfuzz::check(features.size() <= names.size(), "a feature without a name");
        for (const VELK::EthtoolFeature& f : features) {
            velkfuzz::check(!f.name.empty(), "an empty feature name");
        }
    } catch (const VELK::Exception&) {
    }
    // No result is compared here; the readers only have to return or throw a VELK::Exception. A
    // throw skips the reads after it.
    try {
        VELK::EthtoolCoalesce coalesce;
        VELK::Ethtool::readCoalesce(message.table(VELK::Ethtool::coalescePolicy()), coalesce);
        message.table(VELK::Ethtool::channelsPolicy());
        message.table(VELK::Ethtool::linkModesPolicy()).nested(ETHTOOL_A_LINKMODES_OURS);
    } catch (const VELK::Exception&) {
    }
}

void accounting(const VELK::GenericMessage& message) {
    try {
        // A failed check aborts instead of throwing, so the catch below cannot hide it.
        VELK::TaskStatsRecord::fromMessage(message, [](const VELK::TaskStatsRecord& record) {
            velkfuzz::check(record.size >= VELK::TaskStatsRecord::MINIMUM, "a struct shorter than believed");
            velkfuzz::reached();
        });
    } catch (const VELK::Exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::input();
    velkfuzz::Exact exact(data, size);
    VELK::GenericNetlinkClient::deliver(exact.data(), exact.size(), false, [](const VELK::GenericEvent& event) {
        // A loss notice ends here, before its message is used. Any other message goes to all four
        // readers, whatever family it claims.
        if (event.lost()) {
            return;
        }
        controller(event.message);
        policy(event.message);
        ethtool(event.message);
        accounting(event.message);
    });
    return 0;
}
