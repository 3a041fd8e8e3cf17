// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/GenericNetlinkClient.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkAttributeValue.h>
#include <velk++/netlink/NetlinkMessageBuilder.h>
#include <velk++/netlink/NetlinkPolicy.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/ethtool_netlink.h>
#include <net/if.h>
#include <string>
#include <utility>
#include <vector>

namespace VELK {

/// The answer of one ethtool item: its value, or the kernel's errno (and
/// text) when the driver does not answer it (EOPNOTSUPP for most). A
/// failing item is reported here, never thrown, so the others still count.
/// \ingroup netlink
template <typename T> struct EthtoolItem {
    int error = 0;         ///< 0, or the kernel's errno
    std::string errorText; ///< the kernel's extended-acknowledgement text, if any
    T value{};             ///< the value, when error is 0
    /// True when the value is there.
    bool ok() const { return error == 0; }
};

/// Port, PHY address, MDI-X and transceiver of a link (PORT_*, ETH_TP_MDI_*, XCVR_*).
/// \ingroup netlink
struct EthtoolLinkInfo {
    uint8_t port = 0;        ///< PORT_TP, PORT_FIBRE, ..., PORT_OTHER
    uint8_t phyAddress = 0;  ///< the PHY address
    uint8_t mdix = 0;        ///< ETH_TP_MDI_* state
    uint8_t mdixControl = 0; ///< ETH_TP_MDI_* control
    uint8_t transceiver = 0; ///< XCVR_INTERNAL, XCVR_EXTERNAL
};

/// Speed, duplex and autonegotiation of a link.
/// \ingroup netlink
struct EthtoolLinkModes {
    bool autoneg = false;                                  ///< autonegotiation on
    uint32_t speed = static_cast<uint32_t>(SPEED_UNKNOWN); ///< Mb/s, SPEED_UNKNOWN when unknown
    uint8_t duplex = DUPLEX_UNKNOWN;                       ///< DUPLEX_HALF, DUPLEX_FULL, DUPLEX_UNKNOWN
};

/// Whether a link sees a carrier.
/// \ingroup netlink
struct EthtoolLinkState {
    bool link = false; ///< link detected
};

/// Channel counts: the maximum and the current number of each kind (0: none).
/// \ingroup netlink
struct EthtoolChannels {
    uint32_t rxMax = 0;       ///< the most receive channels
    uint32_t txMax = 0;       ///< the most transmit channels
    uint32_t otherMax = 0;    ///< the most other channels
    uint32_t combinedMax = 0; ///< the most combined channels
    uint32_t rx = 0;          ///< receive channels now
    uint32_t tx = 0;          ///< transmit channels now
    uint32_t other = 0;       ///< other channels now
    uint32_t combined = 0;    ///< combined channels now
};

/// Ring sizes: the maximum and the current size of each ring.
/// \ingroup netlink
struct EthtoolRings {
    uint32_t rxMax = 0;      ///< the largest receive ring
    uint32_t rxMiniMax = 0;  ///< the largest mini receive ring
    uint32_t rxJumboMax = 0; ///< the largest jumbo receive ring
    uint32_t txMax = 0;      ///< the largest transmit ring
    uint32_t rx = 0;         ///< the receive ring now
    uint32_t rxMini = 0;     ///< the mini receive ring now
    uint32_t rxJumbo = 0;    ///< the jumbo receive ring now
    uint32_t tx = 0;         ///< the transmit ring now
};

/// One device feature, by the kernel's name for it (string set ETH_SS_FEATURES).
/// \ingroup netlink
struct EthtoolFeature {
    std::string name;      ///< "tx-checksum-ipv4", ...
    bool hardware = false; ///< the driver can change it
    bool wanted = false;   ///< asked for
    bool active = false;   ///< in effect
    bool noChange = false; ///< never changed, whatever is asked
    /// Cannot be changed: what ethtool -k shows as "[fixed]".
    bool fixed() const { return noChange || !hardware; }
};

/// The interrupt coalescing parameters the driver gave, by name ("rx-usecs", ...).
/// \ingroup netlink
struct EthtoolCoalesce {
    std::vector<std::pair<std::string, uint32_t>> values; ///< in the kernel's attribute order
};

/// The ethtool generic netlink family: link settings, channels, features,
/// rings and coalescing of one link, named or by index.
///
///   GET request:  nlmsghdr | genlmsghdr | HEADER nest [ DEV_INDEX | DEV_NAME | FLAGS ]
///   GET reply:    nlmsghdr | genlmsghdr | HEADER nest | the item's attributes
///
/// Each item is asked on its own and answered as an `EthtoolItem`: a driver
/// that lacks one (EOPNOTSUPP) or a link that is gone (ENODEV) is reported
/// there. Bit sets are asked compact (ETHTOOL_FLAG_COMPACT_BITSETS); the
/// feature names come from the kernel's string set, read once per object.
///
/// \code
/// VELK::Ethtool ethtool;
/// auto channels = ethtool.channels("eth0");
/// if (channels.ok()) {
///     printf("rx %u of %u\n", channels.value.rx, channels.value.rxMax);
/// }
/// for (const VELK::EthtoolFeature& f : ethtool.features("eth0").value) {
///     printf("%s: %s%s\n", f.name.c_str(), f.active ? "on" : "off", f.fixed() ? " [fixed]" : "");
/// }
/// \endcode
///
/// Errors: the constructor throws when the family cannot be resolved; a
/// link name of IFNAMSIZ characters or more throws EINVAL; a reply that
/// cannot be read throws EINVAL. Ownership: owns its client. Thread-safety:
/// none; one user at a time.
/// \ingroup netlink
class Ethtool : public CommonObject {
public:
    /// A link by name or by index.
    struct Link {
        int index = 0;    ///< the index, when name is empty
        std::string name; ///< the name, when given
        /// A link by index.
        Link(int ifindex) : index(ifindex) {}
        /// A link by name.
        Link(const std::string& ifname) : name(ifname) {}
        /// A link by name.
        Link(const char* ifname) : name(ifname != nullptr ? ifname : "") {}
    };

    /// Resolves the family on a client of its own.
    Ethtool() : family(client.family(ETHTOOL_GENL_NAME)) {}

    /// The link's port, PHY address, MDI-X and transceiver.
    EthtoolItem<EthtoolLinkInfo> linkInfo(const Link& link) {
        return get<EthtoolLinkInfo>(link, ETHTOOL_MSG_LINKINFO_GET, linkInfoPolicy(),
                                    [](const NetlinkAttributeTable& t, EthtoolLinkInfo& v) {
                                        v.port = t.u8(ETHTOOL_A_LINKINFO_PORT);
                                        v.phyAddress = t.u8(ETHTOOL_A_LINKINFO_PHYADDR);
                                        v.mdix = t.u8(ETHTOOL_A_LINKINFO_TP_MDIX);
                                        v.mdixControl = t.u8(ETHTOOL_A_LINKINFO_TP_MDIX_CTRL);
                                        v.transceiver = t.u8(ETHTOOL_A_LINKINFO_TRANSCEIVER);
                                    });
    }
    /// The link's speed, duplex and autonegotiation.
    EthtoolItem<EthtoolLinkModes> linkModes(const Link& link) {
        return get<EthtoolLinkModes>(link, ETHTOOL_MSG_LINKMODES_GET, linkModesPolicy(),
                                     [](const NetlinkAttributeTable& t, EthtoolLinkModes& v) {
                                         v.autoneg = t.u8(ETHTOOL_A_LINKMODES_AUTONEG) == AUTONEG_ENABLE;
                                         v.speed =
                                             t.u32(ETHTOOL_A_LINKMODES_SPEED, static_cast<uint32_t>(SPEED_UNKNOWN));
                                         v.duplex = t.u8(ETHTOOL_A_LINKMODES_DUPLEX, DUPLEX_UNKNOWN);
                                     });
    }
    /// Whether the link detects a carrier.
    EthtoolItem<EthtoolLinkState> linkState(const Link& link) {
        return get<EthtoolLinkState>(
            link, ETHTOOL_MSG_LINKSTATE_GET, linkStatePolicy(),
            [](const NetlinkAttributeTable& t, EthtoolLinkState& v) { v.link = t.u8(ETHTOOL_A_LINKSTATE_LINK) != 0; });
    }
    /// The link's channel counts.
    EthtoolItem<EthtoolChannels> channels(const Link& link) {
        return get<EthtoolChannels>(link, ETHTOOL_MSG_CHANNELS_GET, channelsPolicy(),
                                    [](const NetlinkAttributeTable& t, EthtoolChannels& v) {
                                        v.rxMax = t.u32(ETHTOOL_A_CHANNELS_RX_MAX);
                                        v.txMax = t.u32(ETHTOOL_A_CHANNELS_TX_MAX);
                                        v.otherMax = t.u32(ETHTOOL_A_CHANNELS_OTHER_MAX);
                                        v.combinedMax = t.u32(ETHTOOL_A_CHANNELS_COMBINED_MAX);
                                        v.rx = t.u32(ETHTOOL_A_CHANNELS_RX_COUNT);
                                        v.tx = t.u32(ETHTOOL_A_CHANNELS_TX_COUNT);
                                        v.other = t.u32(ETHTOOL_A_CHANNELS_OTHER_COUNT);
                                        v.combined = t.u32(ETHTOOL_A_CHANNELS_COMBINED_COUNT);
                                    });
    }
    /// The link's ring sizes.
    EthtoolItem<EthtoolRings> rings(const Link& link) {
        return get<EthtoolRings>(link, ETHTOOL_MSG_RINGS_GET, ringsPolicy(),
                                 [](const NetlinkAttributeTable& t, EthtoolRings& v) {
                                     v.rxMax = t.u32(ETHTOOL_A_RINGS_RX_MAX);
                                     v.rxMiniMax = t.u32(ETHTOOL_A_RINGS_RX_MINI_MAX);
                                     v.rxJumboMax = t.u32(ETHTOOL_A_RINGS_RX_JUMBO_MAX);
                                     v.txMax = t.u32(ETHTOOL_A_RINGS_TX_MAX);
                                     v.rx = t.u32(ETHTOOL_A_RINGS_RX);
                                     v.rxMini = t.u32(ETHTOOL_A_RINGS_RX_MINI);
                                     v.rxJumbo = t.u32(ETHTOOL_A_RINGS_RX_JUMBO);
                                     v.tx = t.u32(ETHTOOL_A_RINGS_TX);
                                 });
    }
    /// The link's coalescing parameters (those the driver gives).
    EthtoolItem<EthtoolCoalesce> coalesce(const Link& link) {
        return get<EthtoolCoalesce>(link, ETHTOOL_MSG_COALESCE_GET, coalescePolicy(),
                                    [](const NetlinkAttributeTable& t, EthtoolCoalesce& v) { readCoalesce(t, v); });
    }
    /// The link's features, in the kernel's bit order, by the kernel's names.
    EthtoolItem<std::vector<EthtoolFeature>> features(const Link& link) {
        EthtoolItem<std::vector<EthtoolFeature>> item;
        EthtoolItem<std::vector<std::string>> names = featureNames(link);
        if (!names.ok()) {
            item.error = names.error;
            item.errorText = names.errorText;
            return item;
        }
        EthtoolItem<std::vector<EthtoolFeature>> got =
            get<std::vector<EthtoolFeature>>(link, ETHTOOL_MSG_FEATURES_GET, featuresPolicy(),
                                             [&names](const NetlinkAttributeTable& t, std::vector<EthtoolFeature>& v) {
                                                 readFeatures(t, names.value, v);
                                             });
        return got;
    }

    /// The kernel's feature names (string set ETH_SS_FEATURES), read once.
    EthtoolItem<std::vector<std::string>> featureNames(const Link& link) {
        EthtoolItem<std::vector<std::string>> item;
        if (!featureStrings.empty()) {
            item.value = featureStrings;
            return item;
        }
        NetlinkMessageBuilder ask = request(link, ETHTOOL_MSG_STRSET_GET, 0);
        size_t sets = ask.beginNest(ETHTOOL_A_STRSET_STRINGSETS);
        size_t set = ask.beginNest(ETHTOOL_A_STRINGSETS_STRINGSET);
        ask.addU32(ETHTOOL_A_STRINGSET_ID, ETH_SS_FEATURES);
        ask.endNest(set);
        ask.endNest(sets);
        item = answer<std::vector<std::string>>(
            ask, stringSetPolicy(),
            [](const NetlinkAttributeTable& t, std::vector<std::string>& v) { readStrings(t, ETH_SS_FEATURES, v); });
        if (item.ok()) {
            featureStrings = item.value;
        }
        return item;
    }

    /// Reads the strings of string set id from a STRSET_GET reply's table into names (by index).
    static void readStrings(const NetlinkAttributeTable& table, uint32_t id, std::vector<std::string>& names) {
        table.eachNested(ETHTOOL_A_STRSET_STRINGSETS, stringSetOnePolicy(),
                         [&](uint16_t, const NetlinkAttributeTable& one) {
                             if (one.u32(ETHTOOL_A_STRINGSET_ID) != id) {
                                 return;
                             }
                             one.eachNested(ETHTOOL_A_STRINGSET_STRINGS, stringPolicy(),
                                            [&](uint16_t, const NetlinkAttributeTable& string) {
                                                putAt(names, string.u32(ETHTOOL_A_STRING_INDEX),
                                                      string.string(ETHTOOL_A_STRING_VALUE), "String");
                                            });
                         });
    }

    /// Reads a FEATURES_GET reply's four bit sets into features, named by names
    /// (bits without a name are left out).
    static void readFeatures(const NetlinkAttributeTable& table, const std::vector<std::string>& names,
                             std::vector<EthtoolFeature>& features) {
        std::vector<bool> sets[4];
        const uint16_t types[4] = {ETHTOOL_A_FEATURES_HW, ETHTOOL_A_FEATURES_WANTED, ETHTOOL_A_FEATURES_ACTIVE,
                                   ETHTOOL_A_FEATURES_NOCHANGE};
        size_t count = names.size();
        for (int i = 0; i < 4; i++) {
            sets[i] = readBitset(table.nested(types[i]));
            count = sets[i].size() > count ? sets[i].size() : count;
        }
        features.clear();
        for (size_t bit = 0; bit < count; bit++) {
            // A bit the kernel gives no name is no feature it has.
            if (bit >= names.size() || names[bit].empty()) {
                continue;
            }
            EthtoolFeature feature;
            feature.name = names[bit];
            bool* fields[4] = {&feature.hardware, &feature.wanted, &feature.active, &feature.noChange};
            for (int i = 0; i < 4; i++) {
                *fields[i] = bit < sets[i].size() && sets[i][bit];
            }
            features.push_back(feature);
        }
    }

    /// The values of one bit set, compact (SIZE and VALUE words) or listed (BITS).
    static std::vector<bool> readBitset(const NetlinkAttributeTable& set) {
        std::vector<bool> bits;
        if (set.has(ETHTOOL_A_BITSET_VALUE)) {
            uint32_t size = set.u32(ETHTOOL_A_BITSET_SIZE);
            NetlinkAttributeValue value = set.get(ETHTOOL_A_BITSET_VALUE);
            if ((static_cast<size_t>(size) + 31) / 32 * 4 > value.length()) {
                sys::reject(EINVAL, VELK_HERE, "A bit set of %u bits in %zu bytes", size, value.length());
            }
            bits.resize(size);
            for (uint32_t bit = 0; bit < size; bit++) {
                uint32_t word;
                memcpy(&word, value.payload() + bit / 32 * 4, sizeof(word));
                bits[bit] = ((word >> (bit % 32)) & 1) != 0;
            }
        } else if (set.has(ETHTOOL_A_BITSET_BITS)) {
            const bool listed = set.has(ETHTOOL_A_BITSET_NOMASK);
            set.eachNested(ETHTOOL_A_BITSET_BITS, bitPolicy(), [&](uint16_t, const NetlinkAttributeTable& bit) {
                putAt(bits, bit.u32(ETHTOOL_A_BITSET_BIT_INDEX), listed || bit.has(ETHTOOL_A_BITSET_BIT_VALUE), "Bit");
            });
        }
        return bits;
    }

    /// The coalescing values in table, named as the policy names them.
    static void readCoalesce(const NetlinkAttributeTable& table, EthtoolCoalesce& into) {
        const NetlinkPolicy& rows = coalescePolicy();
        for (size_t i = 0; i < rows.count; i++) {
            const NetlinkPolicyRow& row = rows.rows[i];
            if (row.ip == nullptr || !table.has(row.type)) {
                continue;
            }
            uint32_t value = row.kind == NetlinkAttributeValue::U8 ? table.u8(row.type) : table.u32(row.type);
            into.values.emplace_back(row.ip, value);
        }
    }

    /// The family as the controller described it.
    const GenericFamily& genericFamily() const { return family; }

    /// The most strings (and bits) a set is believed to hold.
    static constexpr uint32_t MAX_STRINGS = 65536;

    /// Puts value at index of a list the kernel numbers (strings, bits),
    /// growing it; an index past what a real set holds is refused (what names it).
    template <typename List, typename Value>
    static void putAt(List& list, uint32_t index, Value&& value, const char* what) {
        if (index >= MAX_STRINGS) {
            sys::reject(EINVAL, VELK_HERE, "%s index %u out of range", what, index);
        }
        if (list.size() <= index) {
            list.resize(index + 1);
        }
        list[index] = std::forward<Value>(value);
    }

    // The policy tables: the request header, then each reply's attributes.

    /// ETHTOOL_A_HEADER_*.
    static const NetlinkPolicy& headerPolicy() {
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_HEADER_DEV_INDEX, "ETHTOOL_A_HEADER_DEV_INDEX", NetlinkAttributeValue::U32, "ifindex"),
            R::typed(ETHTOOL_A_HEADER_DEV_NAME, "ETHTOOL_A_HEADER_DEV_NAME", NetlinkAttributeValue::STRING, "ifname"),
            R::typed(ETHTOOL_A_HEADER_FLAGS, "ETHTOOL_A_HEADER_FLAGS", NetlinkAttributeValue::U32, nullptr),
        };
        static constexpr NetlinkPolicy header("ETHTOOL_A_HEADER", rows);
        return header;
    }
    /// ETHTOOL_A_BITSET_*.
    static const NetlinkPolicy& bitsetPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_BITSET_NOMASK, "ETHTOOL_A_BITSET_NOMASK", K::FLAG, nullptr),
            R::typed(ETHTOOL_A_BITSET_SIZE, "ETHTOOL_A_BITSET_SIZE", K::U32, nullptr),
            R::typed(ETHTOOL_A_BITSET_BITS, "ETHTOOL_A_BITSET_BITS", K::NEST, nullptr),
            R::typed(ETHTOOL_A_BITSET_VALUE, "ETHTOOL_A_BITSET_VALUE", K::BINARY, nullptr),
            R::typed(ETHTOOL_A_BITSET_MASK, "ETHTOOL_A_BITSET_MASK", K::BINARY, nullptr),
        };
        static constexpr NetlinkPolicy bitset("ETHTOOL_A_BITSET", rows);
        return bitset;
    }
    /// ETHTOOL_A_BITSET_BIT_* (one bit of a listed set).
    static const NetlinkPolicy& bitPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_BITSET_BIT_INDEX, "ETHTOOL_A_BITSET_BIT_INDEX", K::U32, nullptr),
            R::typed(ETHTOOL_A_BITSET_BIT_NAME, "ETHTOOL_A_BITSET_BIT_NAME", K::STRING, nullptr),
            R::typed(ETHTOOL_A_BITSET_BIT_VALUE, "ETHTOOL_A_BITSET_BIT_VALUE", K::FLAG, nullptr),
        };
        static constexpr NetlinkPolicy bit("ETHTOOL_A_BITSET_BIT", rows);
        return bit;
    }
    /// ETHTOOL_A_STRSET_*.
    static const NetlinkPolicy& stringSetPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_STRSET_HEADER, "ETHTOOL_A_STRSET_HEADER", K::NEST, nullptr, 0, &headerPolicy),
            R::typed(ETHTOOL_A_STRSET_STRINGSETS, "ETHTOOL_A_STRSET_STRINGSETS", K::NEST, nullptr),
            R::typed(ETHTOOL_A_STRSET_COUNTS_ONLY, "ETHTOOL_A_STRSET_COUNTS_ONLY", K::FLAG, nullptr),
        };
        static constexpr NetlinkPolicy strset("ETHTOOL_A_STRSET", rows);
        return strset;
    }
    /// ETHTOOL_A_STRINGSET_* (one set).
    static const NetlinkPolicy& stringSetOnePolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_STRINGSET_ID, "ETHTOOL_A_STRINGSET_ID", K::U32, nullptr),
            R::typed(ETHTOOL_A_STRINGSET_COUNT, "ETHTOOL_A_STRINGSET_COUNT", K::U32, nullptr),
            R::typed(ETHTOOL_A_STRINGSET_STRINGS, "ETHTOOL_A_STRINGSET_STRINGS", K::NEST, nullptr),
        };
        static constexpr NetlinkPolicy set("ETHTOOL_A_STRINGSET", rows);
        return set;
    }
    /// ETHTOOL_A_STRING_* (one string).
    static const NetlinkPolicy& stringPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_STRING_INDEX, "ETHTOOL_A_STRING_INDEX", K::U32, nullptr),
            R::typed(ETHTOOL_A_STRING_VALUE, "ETHTOOL_A_STRING_VALUE", K::STRING, nullptr),
        };
        static constexpr NetlinkPolicy string("ETHTOOL_A_STRING", rows);
        return string;
    }
    /// ETHTOOL_A_LINKINFO_*.
    static const NetlinkPolicy& linkInfoPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_LINKINFO_HEADER, "ETHTOOL_A_LINKINFO_HEADER", K::NEST, nullptr, 0, &headerPolicy),
            R::typed(ETHTOOL_A_LINKINFO_PORT, "ETHTOOL_A_LINKINFO_PORT", K::U8, "port"),
            R::typed(ETHTOOL_A_LINKINFO_PHYADDR, "ETHTOOL_A_LINKINFO_PHYADDR", K::U8, "phyad"),
            R::typed(ETHTOOL_A_LINKINFO_TP_MDIX, "ETHTOOL_A_LINKINFO_TP_MDIX", K::U8, "mdix"),
            R::typed(ETHTOOL_A_LINKINFO_TP_MDIX_CTRL, "ETHTOOL_A_LINKINFO_TP_MDIX_CTRL", K::U8, "mdix-ctrl"),
            R::typed(ETHTOOL_A_LINKINFO_TRANSCEIVER, "ETHTOOL_A_LINKINFO_TRANSCEIVER", K::U8, "transceiver"),
        };
        static constexpr NetlinkPolicy info("ETHTOOL_A_LINKINFO", rows);
        return info;
    }
    /// ETHTOOL_A_LINKMODES_* (the ones read).
    static const NetlinkPolicy& linkModesPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_LINKMODES_HEADER, "ETHTOOL_A_LINKMODES_HEADER", K::NEST, nullptr, 0, &headerPolicy),
            R::typed(ETHTOOL_A_LINKMODES_AUTONEG, "ETHTOOL_A_LINKMODES_AUTONEG", K::U8, "autoneg"),
            R::typed(ETHTOOL_A_LINKMODES_OURS, "ETHTOOL_A_LINKMODES_OURS", K::NEST, nullptr, 0, &bitsetPolicy),
            R::typed(ETHTOOL_A_LINKMODES_PEER, "ETHTOOL_A_LINKMODES_PEER", K::NEST, nullptr, 0, &bitsetPolicy),
            R::typed(ETHTOOL_A_LINKMODES_SPEED, "ETHTOOL_A_LINKMODES_SPEED", K::U32, "speed"),
            R::typed(ETHTOOL_A_LINKMODES_DUPLEX, "ETHTOOL_A_LINKMODES_DUPLEX", K::U8, "duplex"),
        };
        static constexpr NetlinkPolicy modes("ETHTOOL_A_LINKMODES", rows);
        return modes;
    }
    /// ETHTOOL_A_LINKSTATE_* (the ones read).
    static const NetlinkPolicy& linkStatePolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_LINKSTATE_HEADER, "ETHTOOL_A_LINKSTATE_HEADER", K::NEST, nullptr, 0, &headerPolicy),
            R::typed(ETHTOOL_A_LINKSTATE_LINK, "ETHTOOL_A_LINKSTATE_LINK", K::U8, "link"),
        };
        static constexpr NetlinkPolicy state("ETHTOOL_A_LINKSTATE", rows);
        return state;
    }
    /// ETHTOOL_A_FEATURES_*.
    static const NetlinkPolicy& featuresPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_FEATURES_HEADER, "ETHTOOL_A_FEATURES_HEADER", K::NEST, nullptr, 0, &headerPolicy),
            R::typed(ETHTOOL_A_FEATURES_HW, "ETHTOOL_A_FEATURES_HW", K::NEST, "hw", 0, &bitsetPolicy),
            R::typed(ETHTOOL_A_FEATURES_WANTED, "ETHTOOL_A_FEATURES_WANTED", K::NEST, "wanted", 0, &bitsetPolicy),
            R::typed(ETHTOOL_A_FEATURES_ACTIVE, "ETHTOOL_A_FEATURES_ACTIVE", K::NEST, "active", 0, &bitsetPolicy),
            R::typed(ETHTOOL_A_FEATURES_NOCHANGE, "ETHTOOL_A_FEATURES_NOCHANGE", K::NEST, "nochange", 0, &bitsetPolicy),
        };
        static constexpr NetlinkPolicy features("ETHTOOL_A_FEATURES", rows);
        return features;
    }
    /// ETHTOOL_A_CHANNELS_*.
    static const NetlinkPolicy& channelsPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_CHANNELS_HEADER, "ETHTOOL_A_CHANNELS_HEADER", K::NEST, nullptr, 0, &headerPolicy),
            R::typed(ETHTOOL_A_CHANNELS_RX_MAX, "ETHTOOL_A_CHANNELS_RX_MAX", K::U32, "rx-max"),
            R::typed(ETHTOOL_A_CHANNELS_TX_MAX, "ETHTOOL_A_CHANNELS_TX_MAX", K::U32, "tx-max"),
            R::typed(ETHTOOL_A_CHANNELS_OTHER_MAX, "ETHTOOL_A_CHANNELS_OTHER_MAX", K::U32, "other-max"),
            R::typed(ETHTOOL_A_CHANNELS_COMBINED_MAX, "ETHTOOL_A_CHANNELS_COMBINED_MAX", K::U32, "combined-max"),
            R::typed(ETHTOOL_A_CHANNELS_RX_COUNT, "ETHTOOL_A_CHANNELS_RX_COUNT", K::U32, "rx"),
            R::typed(ETHTOOL_A_CHANNELS_TX_COUNT, "ETHTOOL_A_CHANNELS_TX_COUNT", K::U32, "tx"),
            R::typed(ETHTOOL_A_CHANNELS_OTHER_COUNT, "ETHTOOL_A_CHANNELS_OTHER_COUNT", K::U32, "other"),
            R::typed(ETHTOOL_A_CHANNELS_COMBINED_COUNT, "ETHTOOL_A_CHANNELS_COMBINED_COUNT", K::U32, "combined"),
        };
        static constexpr NetlinkPolicy channels("ETHTOOL_A_CHANNELS", rows);
        return channels;
    }
    /// ETHTOOL_A_RINGS_* (the sizes).
    static const NetlinkPolicy& ringsPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_RINGS_HEADER, "ETHTOOL_A_RINGS_HEADER", K::NEST, nullptr, 0, &headerPolicy),
            R::typed(ETHTOOL_A_RINGS_RX_MAX, "ETHTOOL_A_RINGS_RX_MAX", K::U32, "rx-max"),
            R::typed(ETHTOOL_A_RINGS_RX_MINI_MAX, "ETHTOOL_A_RINGS_RX_MINI_MAX", K::U32, "rx-mini-max"),
            R::typed(ETHTOOL_A_RINGS_RX_JUMBO_MAX, "ETHTOOL_A_RINGS_RX_JUMBO_MAX", K::U32, "rx-jumbo-max"),
            R::typed(ETHTOOL_A_RINGS_TX_MAX, "ETHTOOL_A_RINGS_TX_MAX", K::U32, "tx-max"),
            R::typed(ETHTOOL_A_RINGS_RX, "ETHTOOL_A_RINGS_RX", K::U32, "rx"),
            R::typed(ETHTOOL_A_RINGS_RX_MINI, "ETHTOOL_A_RINGS_RX_MINI", K::U32, "rx-mini"),
            R::typed(ETHTOOL_A_RINGS_RX_JUMBO, "ETHTOOL_A_RINGS_RX_JUMBO", K::U32, "rx-jumbo"),
            R::typed(ETHTOOL_A_RINGS_TX, "ETHTOOL_A_RINGS_TX", K::U32, "tx"),
        };
        static constexpr NetlinkPolicy rings("ETHTOOL_A_RINGS", rows);
        return rings;
    }
    /// ETHTOOL_A_COALESCE_* (the `ip` column is the name a value is given under).
    static const NetlinkPolicy& coalescePolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(ETHTOOL_A_COALESCE_HEADER, "ETHTOOL_A_COALESCE_HEADER", K::NEST, nullptr, 0, &headerPolicy),
            R::typed(ETHTOOL_A_COALESCE_RX_USECS, "ETHTOOL_A_COALESCE_RX_USECS", K::U32, "rx-usecs"),
            R::typed(ETHTOOL_A_COALESCE_RX_MAX_FRAMES, "ETHTOOL_A_COALESCE_RX_MAX_FRAMES", K::U32, "rx-frames"),
            R::typed(ETHTOOL_A_COALESCE_RX_USECS_IRQ, "ETHTOOL_A_COALESCE_RX_USECS_IRQ", K::U32, "rx-usecs-irq"),
            R::typed(ETHTOOL_A_COALESCE_RX_MAX_FRAMES_IRQ, "ETHTOOL_A_COALESCE_RX_MAX_FRAMES_IRQ", K::U32,
                     "rx-frames-irq"),
            R::typed(ETHTOOL_A_COALESCE_TX_USECS, "ETHTOOL_A_COALESCE_TX_USECS", K::U32, "tx-usecs"),
            R::typed(ETHTOOL_A_COALESCE_TX_MAX_FRAMES, "ETHTOOL_A_COALESCE_TX_MAX_FRAMES", K::U32, "tx-frames"),
            R::typed(ETHTOOL_A_COALESCE_TX_USECS_IRQ, "ETHTOOL_A_COALESCE_TX_USECS_IRQ", K::U32, "tx-usecs-irq"),
            R::typed(ETHTOOL_A_COALESCE_TX_MAX_FRAMES_IRQ, "ETHTOOL_A_COALESCE_TX_MAX_FRAMES_IRQ", K::U32,
                     "tx-frames-irq"),
            R::typed(ETHTOOL_A_COALESCE_STATS_BLOCK_USECS, "ETHTOOL_A_COALESCE_STATS_BLOCK_USECS", K::U32,
                     "stats-block-usecs"),
            R::typed(ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX, "ETHTOOL_A_COALESCE_USE_ADAPTIVE_RX", K::U8, "adaptive-rx"),
            R::typed(ETHTOOL_A_COALESCE_USE_ADAPTIVE_TX, "ETHTOOL_A_COALESCE_USE_ADAPTIVE_TX", K::U8, "adaptive-tx"),
            R::typed(ETHTOOL_A_COALESCE_PKT_RATE_LOW, "ETHTOOL_A_COALESCE_PKT_RATE_LOW", K::U32, "pkt-rate-low"),
            R::typed(ETHTOOL_A_COALESCE_RX_USECS_LOW, "ETHTOOL_A_COALESCE_RX_USECS_LOW", K::U32, "rx-usecs-low"),
            R::typed(ETHTOOL_A_COALESCE_RX_MAX_FRAMES_LOW, "ETHTOOL_A_COALESCE_RX_MAX_FRAMES_LOW", K::U32,
                     "rx-frame-low"),
            R::typed(ETHTOOL_A_COALESCE_TX_USECS_LOW, "ETHTOOL_A_COALESCE_TX_USECS_LOW", K::U32, "tx-usecs-low"),
            R::typed(ETHTOOL_A_COALESCE_TX_MAX_FRAMES_LOW, "ETHTOOL_A_COALESCE_TX_MAX_FRAMES_LOW", K::U32,
                     "tx-frame-low"),
            R::typed(ETHTOOL_A_COALESCE_PKT_RATE_HIGH, "ETHTOOL_A_COALESCE_PKT_RATE_HIGH", K::U32, "pkt-rate-high"),
            R::typed(ETHTOOL_A_COALESCE_RX_USECS_HIGH, "ETHTOOL_A_COALESCE_RX_USECS_HIGH", K::U32, "rx-usecs-high"),
            R::typed(ETHTOOL_A_COALESCE_RX_MAX_FRAMES_HIGH, "ETHTOOL_A_COALESCE_RX_MAX_FRAMES_HIGH", K::U32,
                     "rx-frame-high"),
            R::typed(ETHTOOL_A_COALESCE_TX_USECS_HIGH, "ETHTOOL_A_COALESCE_TX_USECS_HIGH", K::U32, "tx-usecs-high"),
            R::typed(ETHTOOL_A_COALESCE_TX_MAX_FRAMES_HIGH, "ETHTOOL_A_COALESCE_TX_MAX_FRAMES_HIGH", K::U32,
                     "tx-frame-high"),
            R::typed(ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL, "ETHTOOL_A_COALESCE_RATE_SAMPLE_INTERVAL", K::U32,
                     "sample-interval"),
            R::typed(ETHTOOL_A_COALESCE_USE_CQE_MODE_TX, "ETHTOOL_A_COALESCE_USE_CQE_MODE_TX", K::U8, "cqe-mode-tx"),
            R::typed(ETHTOOL_A_COALESCE_USE_CQE_MODE_RX, "ETHTOOL_A_COALESCE_USE_CQE_MODE_RX", K::U8, "cqe-mode-rx"),
        };
        static constexpr NetlinkPolicy coalesce("ETHTOOL_A_COALESCE", rows);
        return coalesce;
    }

    /// The GET request of command for link, with ETHTOOL_A_HEADER_FLAGS flags
    /// (the header is attribute 1 of every request). Throws EINVAL for a name
    /// the kernel cannot hold.
    NetlinkMessageBuilder request(const Link& link, uint8_t command, uint32_t flags) const {
        NetlinkMessageBuilder message = GenericNetlinkClient::message(family, command);
        size_t header = message.beginNest(1);
        if (link.name.empty() && link.index <= 0) {
            sys::reject(EINVAL, VELK_HERE, "No link has index %d", link.index);
        }
        if (!link.name.empty()) {
            if (link.name.size() >= IFNAMSIZ || link.name.find('\0') != std::string::npos) {
                sys::reject(EINVAL, VELK_HERE, "Link \"%s\": a name is 1 to %d characters",
                            tool::escapeText(link.name).c_str(), IFNAMSIZ - 1);
            }
            message.addString(ETHTOOL_A_HEADER_DEV_NAME, link.name);
        } else {
            message.addU32(ETHTOOL_A_HEADER_DEV_INDEX, static_cast<uint32_t>(link.index));
        }
        if (flags != 0) {
            message.addU32(ETHTOOL_A_HEADER_FLAGS, flags);
        }
        message.endNest(header);
        return message;
    }

private:
    template <typename T, typename Read>
    EthtoolItem<T> get(const Link& link, uint8_t command, const NetlinkPolicy& policy, const Read& read) {
        return answer<T>(request(link, command, ETHTOOL_FLAG_COMPACT_BITSETS), policy, read);
    }

    // Sends ask; each reply is read against policy into the item's value.
    template <typename T, typename Read>
    EthtoolItem<T> answer(const NetlinkMessageBuilder& ask, const NetlinkPolicy& policy, const Read& read) {
        EthtoolItem<T> item;
        item.error = client.request(ask, [&](const GenericMessage& answer) { read(answer.table(policy), item.value); });
        item.errorText = client.lastErrorText();
        return item;
    }

    GenericNetlinkClient client;
    GenericFamily family;
    std::vector<std::string> featureStrings;
};

} // namespace VELK
