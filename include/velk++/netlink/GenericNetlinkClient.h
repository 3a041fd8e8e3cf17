// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkAnswerEnd.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkAttributeValue.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/netlink/NetlinkMessageBuilder.h>
#include <velk++/netlink/NetlinkPolicy.h>
#include <velk++/netlink/NetlinkRouteSocket.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/System.h>
#include <velk++/tool/Escape.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace VELK {

/// One generic netlink message, lent from the bytes it was read from.
///
///   nlmsghdr | genlmsghdr (cmd, version) | family header | attr | attr | ...
///            |<------- GENL_HDRLEN ---->|<-headerSize->|<--- walked --->|
///
/// The bytes belong to whoever received them and must outlive the view.
/// A plain value.
/// \ingroup netlink
struct GenericMessage {
    uint16_t family = 0;         ///< the family id (nlmsg_type)
    uint16_t flags = 0;          ///< the NLM_F_* flags
    uint32_t sequence = 0;       ///< the sequence number (0 for a notification)
    uint8_t command = 0;         ///< the family's command
    uint8_t version = 0;         ///< the family's version as the sender gave it
    const char* bytes = nullptr; ///< the whole message
    size_t length = 0;           ///< its length, cut to what arrived

    /// Reads the message at data (available bytes). False when it cannot
    /// hold a netlink and a generic header.
    static bool read(const char* data, size_t available, GenericMessage& into) {
        if (data == nullptr || available < NLMSG_HDRLEN + GENL_HDRLEN) {
            return false;
        }
        nlmsghdr header;
        memcpy(&header, data, sizeof(header));
        size_t length = header.nlmsg_len < available ? header.nlmsg_len : available;
        if (length < NLMSG_HDRLEN + GENL_HDRLEN) {
            return false;
        }
        genlmsghdr generic;
        memcpy(&generic, data + NLMSG_HDRLEN, sizeof(generic));
        into.family = header.nlmsg_type;
        into.flags = header.nlmsg_flags;
        into.sequence = header.nlmsg_seq;
        into.command = generic.cmd;
        into.version = generic.version;
        into.bytes = data;
        into.length = length;
        return true;
    }

    /// The bytes behind the generic header (and a family header of fixed bytes).
    const char* attributes(size_t fixed = 0) const {
        size_t skip = NLMSG_HDRLEN + GENL_HDRLEN + NLMSG_ALIGN(fixed);
        return skip <= length ? bytes + skip : bytes + length;
    }
    /// How many bytes attributes(fixed) holds.
    size_t attributesLength(size_t fixed = 0) const {
        size_t skip = NLMSG_HDRLEN + GENL_HDRLEN + NLMSG_ALIGN(fixed);
        return skip <= length ? length - skip : 0;
    }
    /// The attributes read against policy (throws EINVAL when one is too short).
    NetlinkAttributeTable table(const NetlinkPolicy& policy, size_t fixed = 0) const {
        return NetlinkAttributeTable(policy, attributes(fixed), attributesLength(fixed));
    }
};

/// What a generic netlink monitor hands on: a message, or the report that
/// messages were lost (an overrun, a cut datagram, a message that cannot
/// be read). A plain value; the message's bytes are lent for the call.
/// \ingroup netlink
struct GenericEvent {
    GenericMessage message; ///< the message (when not lost())
    int lostError = 0;      ///< ENOBUFS, EMSGSIZE or EINVAL when messages were lost; 0 otherwise

    /// True when this reports lost messages rather than carrying one.
    bool lost() const { return lostError != 0; }
};

/// One operation of a family: its command and CAP/GENL_* flags.
/// \ingroup netlink
struct GenericOperation {
    uint32_t id = 0;    ///< the command
    uint32_t flags = 0; ///< GENL_ADMIN_PERM, GENL_CMD_CAP_DO, GENL_CMD_CAP_DUMP, ...
    /// Same id and flags.
    bool operator==(const GenericOperation& other) const { return id == other.id && flags == other.flags; }
};

/// One multicast group of a family.
/// \ingroup netlink
struct GenericGroup {
    std::string name; ///< the group's name ("notify", "monitor", ...)
    uint32_t id = 0;  ///< the group number to join
    /// Same name and id.
    bool operator==(const GenericGroup& other) const { return name == other.name && id == other.id; }
};

/// A generic netlink family as the controller describes it.
///
/// Read from a controller message (CTRL_CMD_NEWFAMILY) through the policy
/// tables below: the family's attributes, the nested operations
/// (CTRL_ATTR_OPS: one nest per operation) and groups (CTRL_ATTR_MCAST_GROUPS).
/// Errors: the parsing constructor throws `Exception` (EINVAL) when the
/// message is not a controller message or an attribute is too short.
/// Thread-safety: a plain value.
/// \ingroup netlink
class GenericFamily : public CommonObject {
public:
    uint16_t id = 0;                          ///< the family id (the message type to send)
    std::string name;                         ///< its name
    uint32_t version = 0;                     ///< its version
    uint32_t headerSize = 0;                  ///< bytes of its own header behind the generic one
    uint32_t maxAttribute = 0;                ///< its highest attribute type
    std::vector<GenericOperation> operations; ///< its operations, in the controller's order
    std::vector<GenericGroup> groups;         ///< its multicast groups

    /// An empty family.
    GenericFamily() = default;

    /// The family in a controller message (message, available bytes).
    GenericFamily(const char* message, size_t available) {
        GenericMessage view;
        if (!GenericMessage::read(message, available, view)) {
            sys::reject(EINVAL, VELK_HERE, "Not a generic netlink message");
        }
        readFrom(view);
    }
    /// The family in a controller message already read.
    explicit GenericFamily(const GenericMessage& view) { readFrom(view); }

    /// The controller's family attributes (CTRL_ATTR_*).
    static const NetlinkPolicy& policy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(CTRL_ATTR_FAMILY_ID, "CTRL_ATTR_FAMILY_ID", K::U16, "id"),
            R::typed(CTRL_ATTR_FAMILY_NAME, "CTRL_ATTR_FAMILY_NAME", K::STRING, "name"),
            R::typed(CTRL_ATTR_VERSION, "CTRL_ATTR_VERSION", K::U32, "version"),
            R::typed(CTRL_ATTR_HDRSIZE, "CTRL_ATTR_HDRSIZE", K::U32, "hdrsize"),
            R::typed(CTRL_ATTR_MAXATTR, "CTRL_ATTR_MAXATTR", K::U32, "maxattr"),
            R::typed(CTRL_ATTR_OPS, "CTRL_ATTR_OPS", K::NEST, "ops"),
            R::typed(CTRL_ATTR_MCAST_GROUPS, "CTRL_ATTR_MCAST_GROUPS", K::NEST, "groups"),
            R::typed(CTRL_ATTR_POLICY, "CTRL_ATTR_POLICY", K::NEST, nullptr),
            R::typed(CTRL_ATTR_OP_POLICY, "CTRL_ATTR_OP_POLICY", K::NEST, nullptr),
            R::typed(CTRL_ATTR_OP, "CTRL_ATTR_OP", K::U32, nullptr),
        };
        static constexpr NetlinkPolicy family("genl controller", rows);
        return family;
    }
    /// The attributes of one operation (inside each nest of CTRL_ATTR_OPS).
    static const NetlinkPolicy& operationPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(CTRL_ATTR_OP_ID, "CTRL_ATTR_OP_ID", K::U32, "id"),
            R::typed(CTRL_ATTR_OP_FLAGS, "CTRL_ATTR_OP_FLAGS", K::U32, "flags"),
        };
        static constexpr NetlinkPolicy operation("CTRL_ATTR_OPS", rows);
        return operation;
    }
    /// The attributes of one group (inside each nest of CTRL_ATTR_MCAST_GROUPS).
    static const NetlinkPolicy& groupPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(CTRL_ATTR_MCAST_GRP_NAME, "CTRL_ATTR_MCAST_GRP_NAME", K::STRING, "name"),
            R::typed(CTRL_ATTR_MCAST_GRP_ID, "CTRL_ATTR_MCAST_GRP_ID", K::U32, "id"),
        };
        static constexpr NetlinkPolicy group("CTRL_ATTR_MCAST_GROUPS", rows);
        return group;
    }

    /// The id of the group called group; throws ENOENT naming both when there is none.
    uint32_t groupId(const std::string& group) const {
        for (const GenericGroup& each : groups) {
            if (each.name == group) {
                return each.id;
            }
        }
        sys::reject(ENOENT, VELK_HERE, "Generic netlink family \"%s\" has no group \"%s\"",
                    tool::escapeText(name).c_str(), tool::escapeText(group).c_str());
    }

    /// True when the family has an operation with command id.
    bool hasOperation(uint32_t command) const {
        for (const GenericOperation& each : operations) {
            if (each.id == command) {
                return true;
            }
        }
        return false;
    }

    /// Same in every field.
    bool operator==(const GenericFamily& other) const {
        return id == other.id && name == other.name && version == other.version && headerSize == other.headerSize &&
               maxAttribute == other.maxAttribute && operations == other.operations && groups == other.groups;
    }

private:
    void readFrom(const GenericMessage& view) {
        NetlinkAttributeTable table = view.table(policy());
        if (!table.has(CTRL_ATTR_FAMILY_ID) || !table.has(CTRL_ATTR_FAMILY_NAME)) {
            sys::reject(EINVAL, VELK_HERE, "A controller message without a family id and name");
        }
        id = table.u16(CTRL_ATTR_FAMILY_ID);
        name = table.string(CTRL_ATTR_FAMILY_NAME);
        version = table.u32(CTRL_ATTR_VERSION);
        headerSize = table.u32(CTRL_ATTR_HDRSIZE);
        maxAttribute = table.u32(CTRL_ATTR_MAXATTR);
        // Each list is a nest of nests numbered 1, 2, ...; the numbers carry nothing.
        table.eachNested(CTRL_ATTR_OPS, operationPolicy(), [this](uint16_t, const NetlinkAttributeTable& op) {
            operations.push_back({op.u32(CTRL_ATTR_OP_ID), op.u32(CTRL_ATTR_OP_FLAGS)});
        });
        table.eachNested(CTRL_ATTR_MCAST_GROUPS, groupPolicy(), [this](uint16_t, const NetlinkAttributeTable& group) {
            groups.push_back({group.string(CTRL_ATTR_MCAST_GRP_NAME), group.u32(CTRL_ATTR_MCAST_GRP_ID)});
        });
    }
};

/// One attribute of a family's policy as the kernel validates it
/// (CTRL_CMD_GETPOLICY): which policy, which attribute, its NL_ATTR_TYPE_*
/// and the bounds the kernel gave (those it did not give stay 0).
/// \ingroup netlink
struct GenericAttributePolicy {
    uint32_t policy = 0;        ///< the policy's index (0 is the family's top level)
    uint16_t attribute = 0;     ///< the attribute type
    uint32_t type = 0;          ///< NL_ATTR_TYPE_*
    int64_t minSigned = 0;      ///< NL_POLICY_TYPE_ATTR_MIN_VALUE_S
    int64_t maxSigned = 0;      ///< NL_POLICY_TYPE_ATTR_MAX_VALUE_S
    uint64_t minUnsigned = 0;   ///< NL_POLICY_TYPE_ATTR_MIN_VALUE_U
    uint64_t maxUnsigned = 0;   ///< NL_POLICY_TYPE_ATTR_MAX_VALUE_U
    uint32_t minLength = 0;     ///< NL_POLICY_TYPE_ATTR_MIN_LENGTH
    uint32_t maxLength = 0;     ///< NL_POLICY_TYPE_ATTR_MAX_LENGTH
    uint32_t nestedPolicy = 0;  ///< NL_POLICY_TYPE_ATTR_POLICY_IDX (nests)
    uint32_t nestedMaxType = 0; ///< NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE
    uint64_t mask = 0;          ///< NL_POLICY_TYPE_ATTR_MASK or _BITFIELD32_MASK

    /// The kernel's name of an NL_ATTR_TYPE_* ("u32", "nested", ...), "unknown" past the list.
    static const char* typeName(uint32_t type) {
        static const char* const names[] = {"invalid",    "flag",   "u8",           "u16",        "u32",    "u64",
                                            "s8",         "s16",    "s32",          "s64",        "binary", "string",
                                            "nul-string", "nested", "nested-array", "bitfield32", "sint",   "uint"};
        return type < sizeof(names) / sizeof(names[0]) ? names[type] : "unknown";
    }
};

/// A family's attribute policies: every policy's attributes, and which
/// policy each operation's request (do) and dump is checked against.
/// \ingroup netlink
struct GenericPolicy {
    std::vector<GenericAttributePolicy> attributes; ///< every attribute of every policy
    /// Per command: the policy index of its do request and of its dump (-1: none).
    std::map<uint32_t, std::pair<int64_t, int64_t>> operations;
};

/// Requests and dumps over one generic netlink socket, with the families
/// resolved by name through the controller and cached.
///
/// `family(name)` asks the controller once and keeps the answer. The cache
/// follows the controller's "notify" group, checked before use: a second
/// socket joined to it is drained (without waiting) at each lookup, so a
/// family that went away or came back is seen by the next lookup; after an
/// overrun of that socket the whole cache is dropped. A caller with an event
/// loop may watch `notifyDescriptor()` and call `refresh()` to follow at once.
///
/// \code
/// VELK::GenericNetlinkClient client;
/// const VELK::GenericFamily& ethtool = client.family("ethtool");
/// printf("%s is %u, version %u\n", ethtool.name.c_str(), ethtool.id, ethtool.version);
/// for (const VELK::GenericFamily& each : client.families()) {
///     printf("%s\n", each.name.c_str());
/// }
/// \endcode
///
/// Errors throw `Exception` with the errno: ENOENT naming an unknown family,
/// EINVAL for a name the kernel cannot hold (empty, or GENL_NAMSIZ
/// characters and more), the kernel's error of a request or dump with its
/// extended-acknowledgement text, a failed send or receive, a cut or
/// malformed answer. An exception from a callback reaches the caller after
/// the answer has been drained, so the socket stays usable.
/// Ownership: owns its sockets. Thread-safety: none; one user at a time.
/// \ingroup netlink
class GenericNetlinkClient : public CommonObject {
public:
    /// What a request or dump hands each answer to.
    using Callback = std::function<void(const GenericMessage&)>;
    /// What readReady() hands each unsolicited message (or loss) to.
    using EventCallback = std::function<void(const GenericEvent&)>;

    /// A client on a new generic netlink socket; non-blocking when asked
    /// (for a monitor), with a receive buffer of rcvbuf bytes when not 0.
    explicit GenericNetlinkClient(bool nonBlocking = false, int rcvbuf = 0)
        : channel(new NetlinkRouteSocket({}, nonBlocking, rcvbuf, NETLINK_GENERIC)) {}
    /// A client on the given channel (a stand-in in tests).
    explicit GenericNetlinkClient(std::unique_ptr<NetlinkChannel> use) : channel(std::move(use)) {
        if (!channel) {
            sys::reject(EINVAL, VELK_HERE, "No channel");
        }
    }

    /// A request to family for command (version: the family's), flags NLM_F_*.
    static NetlinkMessageBuilder message(uint16_t family, uint8_t command, uint8_t version, uint16_t flags = 0) {
        NetlinkMessageBuilder request(family, flags);
        genlmsghdr generic = {};
        generic.cmd = command;
        generic.version = version;
        request.payload(generic);
        return request;
    }
    /// A request to a resolved family.
    static NetlinkMessageBuilder message(const GenericFamily& family, uint8_t command, uint16_t flags = 0) {
        return message(family.id, command, static_cast<uint8_t>(family.version), flags);
    }

    /// Sends request (a do request) and hands each answer to callback; 0 or
    /// the kernel's errno (the text in lastErrorText()). Throws only when the
    /// request cannot be sent or its answer not received.
    int request(NetlinkMessageBuilder request, const Callback& callback = Callback()) {
        request.addFlags(NLM_F_ACK);
        return exchange(request, callback);
    }

    /// Sends request as a dump and hands each answer to callback; 0 or the kernel's errno.
    int tryDump(NetlinkMessageBuilder request, const Callback& callback) {
        request.addFlags(NLM_F_DUMP);
        return exchange(request, callback);
    }

    using CommonObject::dump;

    /// Sends request as a dump and hands each answer to callback; throws the kernel's error.
    void dump(NetlinkMessageBuilder request, const Callback& callback) {
        if (int error = tryDump(std::move(request), callback)) {
            sys::reject(error, VELK_HERE, "The kernel refused the dump: %s%s%s", sys::errorText(error),
                        errorText.empty() ? "" : ": ", tool::escapeText(errorText).c_str());
        }
    }

    /// The kernel's extended-acknowledgement text of the last answer ("" when it gave none).
    const std::string& lastErrorText() const { return errorText; }

    /// The family called name, from the cache or the controller (see the
    /// class). The reference is valid until the next lookup, families() or
    /// refresh(), which may drop the entry: keep a copy to hold it longer.
    const GenericFamily& family(const std::string& name) {
        checkName(name);
        refresh();
        auto found = cache.find(name);
        if (found != cache.end()) {
            return found->second;
        }
        NetlinkMessageBuilder ask = message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 2);
        ask.addString(CTRL_ATTR_FAMILY_NAME, name);
        GenericFamily got;
        bool answered = false;
        int error = request(ask, [&](const GenericMessage& answer) {
            got = GenericFamily(answer);
            answered = true;
        });
        if (error == ENOENT) {
            sys::reject(ENOENT, VELK_HERE, "No generic netlink family \"%s\"", tool::escapeText(name).c_str());
        }
        if (error != 0 || !answered) {
            error = error != 0 ? error : EBADMSG;
            sys::reject(error, VELK_HERE, "Generic netlink family \"%s\": %s%s%s", tool::escapeText(name).c_str(),
                        sys::errorText(error), errorText.empty() ? "" : ": ", tool::escapeText(errorText).c_str());
        }
        return cache[name] = std::move(got);
    }

    /// True when the family is cached (no question asked).
    bool cached(const std::string& name) const { return cache.count(name) != 0; }

    /// Every family the controller has, in its order (the cache is filled from it).
    std::vector<GenericFamily> families() {
        refresh();
        std::vector<GenericFamily> all;
        dump(message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 2),
             [&](const GenericMessage& answer) { all.push_back(GenericFamily(answer)); });
        for (const GenericFamily& each : all) {
            cache[each.name] = each;
        }
        return all;
    }

    /// The attribute policy of the family called name (CTRL_CMD_GETPOLICY);
    /// throws the kernel's ENODATA when it has none for the family (one
    /// without operations, say), ENOENT naming an unknown family.
    GenericPolicy policy(const std::string& name) {
        checkName(name);
        NetlinkMessageBuilder ask = message(GENL_ID_CTRL, CTRL_CMD_GETPOLICY, 2);
        ask.addString(CTRL_ATTR_FAMILY_NAME, name);
        GenericPolicy result;
        int error = tryDump(ask, [&](const GenericMessage& answer) { readPolicy(answer, result); });
        if (error == ENOENT) {
            sys::reject(ENOENT, VELK_HERE, "No generic netlink family \"%s\"", tool::escapeText(name).c_str());
        }
        if (error != 0) {
            sys::reject(error, VELK_HERE, "No policy of generic netlink family \"%s\": %s%s%s",
                        tool::escapeText(name).c_str(), sys::errorText(error), errorText.empty() ? "" : ": ",
                        tool::escapeText(errorText).c_str());
        }
        return result;
    }

    /// Reads one policy message into result (also usable on captured bytes).
    static void readPolicy(const GenericMessage& answer, GenericPolicy& result) {
        NetlinkAttributeTable table = answer.table(GenericFamily::policy());
        if (table.has(CTRL_ATTR_POLICY)) {
            // policy index -> attribute type -> NL_POLICY_TYPE_ATTR_*
            for (const NetlinkAttributeValue& index : NetlinkAttributeNest(table.get(CTRL_ATTR_POLICY))) {
                NetlinkAttributeTable::eachIn(
                    index, policyTypePolicy(), [&](uint16_t attribute, const NetlinkAttributeTable& rule) {
                        GenericAttributePolicy row;
                        row.policy = index.type();
                        row.attribute = attribute;
                        row.type = rule.u32(NL_POLICY_TYPE_ATTR_TYPE);
                        row.minSigned = static_cast<int64_t>(rule.u64(NL_POLICY_TYPE_ATTR_MIN_VALUE_S));
                        row.maxSigned = static_cast<int64_t>(rule.u64(NL_POLICY_TYPE_ATTR_MAX_VALUE_S));
                        row.minUnsigned = rule.u64(NL_POLICY_TYPE_ATTR_MIN_VALUE_U);
                        row.maxUnsigned = rule.u64(NL_POLICY_TYPE_ATTR_MAX_VALUE_U);
                        row.minLength = rule.u32(NL_POLICY_TYPE_ATTR_MIN_LENGTH);
                        row.maxLength = rule.u32(NL_POLICY_TYPE_ATTR_MAX_LENGTH);
                        row.nestedPolicy = rule.u32(NL_POLICY_TYPE_ATTR_POLICY_IDX);
                        row.nestedMaxType = rule.u32(NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE);
                        row.mask = rule.has(NL_POLICY_TYPE_ATTR_MASK) ? rule.u64(NL_POLICY_TYPE_ATTR_MASK)
                                                                      : rule.u32(NL_POLICY_TYPE_ATTR_BITFIELD32_MASK);
                        result.attributes.push_back(row);
                    });
            }
        }
        table.eachNested(
            CTRL_ATTR_OP_POLICY, operationPolicyPolicy(),
            [&result](uint16_t command, const NetlinkAttributeTable& which) {
                result.operations[command] = {
                    which.has(CTRL_ATTR_POLICY_DO) ? static_cast<int64_t>(which.u32(CTRL_ATTR_POLICY_DO)) : -1,
                    which.has(CTRL_ATTR_POLICY_DUMP) ? static_cast<int64_t>(which.u32(CTRL_ATTR_POLICY_DUMP)) : -1};
            });
    }

    /// The NL_POLICY_TYPE_ATTR_* of one attribute's policy.
    static const NetlinkPolicy& policyTypePolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(NL_POLICY_TYPE_ATTR_TYPE, "NL_POLICY_TYPE_ATTR_TYPE", K::U32, "type"),
            R::typed(NL_POLICY_TYPE_ATTR_MIN_VALUE_S, "NL_POLICY_TYPE_ATTR_MIN_VALUE_S", K::U64, "min-value-s"),
            R::typed(NL_POLICY_TYPE_ATTR_MAX_VALUE_S, "NL_POLICY_TYPE_ATTR_MAX_VALUE_S", K::U64, "max-value-s"),
            R::typed(NL_POLICY_TYPE_ATTR_MIN_VALUE_U, "NL_POLICY_TYPE_ATTR_MIN_VALUE_U", K::U64, "min-value-u"),
            R::typed(NL_POLICY_TYPE_ATTR_MAX_VALUE_U, "NL_POLICY_TYPE_ATTR_MAX_VALUE_U", K::U64, "max-value-u"),
            R::typed(NL_POLICY_TYPE_ATTR_MIN_LENGTH, "NL_POLICY_TYPE_ATTR_MIN_LENGTH", K::U32, "min-length"),
            R::typed(NL_POLICY_TYPE_ATTR_MAX_LENGTH, "NL_POLICY_TYPE_ATTR_MAX_LENGTH", K::U32, "max-length"),
            R::typed(NL_POLICY_TYPE_ATTR_POLICY_IDX, "NL_POLICY_TYPE_ATTR_POLICY_IDX", K::U32, "policy-idx"),
            R::typed(NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE, "NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE", K::U32,
                     "policy-maxtype"),
            R::typed(NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, "NL_POLICY_TYPE_ATTR_BITFIELD32_MASK", K::U32,
                     "bitfield32-mask"),
            R::typed(NL_POLICY_TYPE_ATTR_PAD, "NL_POLICY_TYPE_ATTR_PAD", K::BINARY, nullptr),
            R::typed(NL_POLICY_TYPE_ATTR_MASK, "NL_POLICY_TYPE_ATTR_MASK", K::U64, "mask"),
        };
        static constexpr NetlinkPolicy types("NL_POLICY_TYPE_ATTR", rows);
        return types;
    }
    /// The CTRL_ATTR_POLICY_* of one operation's entry in CTRL_ATTR_OP_POLICY.
    static const NetlinkPolicy& operationPolicyPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(CTRL_ATTR_POLICY_DO, "CTRL_ATTR_POLICY_DO", K::U32, "do"),
            R::typed(CTRL_ATTR_POLICY_DUMP, "CTRL_ATTR_POLICY_DUMP", K::U32, "dump"),
        };
        static constexpr NetlinkPolicy ops("CTRL_ATTR_OP_POLICY", rows);
        return ops;
    }

    /// Joins the multicast group number (a family's group) on this client's socket.
    void joinGroup(uint32_t number) {
        // The channel may be a stand-in: the join is made on its descriptor.
        NetlinkSocket::join(channel->descriptor(), number);
    }

    /// The descriptor of the socket (for poll or an event loop).
    int descriptor() const { return channel->descriptor(); }

    /// Reads what is waiting without blocking (at most maxDatagrams
    /// datagrams) and hands each message to callback; an overrun (ENOBUFS),
    /// a cut datagram (EMSGSIZE) or a message that cannot be read (EINVAL) as
    /// a lost event. The number of datagrams read. An exception from
    /// callback reaches the caller once the datagram in hand is handed over.
    size_t readReady(const EventCallback& callback, size_t maxDatagrams = 256) {
        return channel->readReady(
            maxDatagrams, [&](const char* data, size_t size, bool cut) { deliver(data, size, cut, callback); },
            [&] { callback(lostEvent(ENOBUFS)); });
    }

    /// Hands every message of one datagram to callback (usable on captured bytes).
    static void deliver(const char* data, size_t size, bool cut, const EventCallback& callback) {
        NetlinkChannel::deliver(
            data, size, cut,
            [&](const NetlinkChannel::Record& record) {
                GenericEvent event;
                if (!GenericMessage::read(record.bytes, record.length, event.message)) {
                    return false;
                }
                callback(event);
                return true;
            },
            [&](int error) { callback(lostEvent(error)); });
    }

    /// Applies what the controller's "notify" group said since the last
    /// look to the cache (families gone and new); nothing waits.
    void refresh() {
        if (!notify) {
            notify.reset(new GenericNetlinkClient(true));
            // nlctrl's own groups are fixed: its first is "notify".
            notify->joinGroup(GENL_ID_CTRL);
            return;
        }
        notify->readReady([this](const GenericEvent& event) { apply(event); });
    }

    /// Applies one event of the controller's notify group to the cache: a
    /// family that changed (gone, new, a group added or removed) is asked
    /// again at its next lookup; after lost events the whole cache is.
    void apply(const GenericEvent& event) {
        if (event.lost()) {
            cache.clear();
            return;
        }
        if (event.message.family != GENL_ID_CTRL) {
            return;
        }
        const uint8_t command = event.message.command;
        if (command == CTRL_CMD_NEWFAMILY || command == CTRL_CMD_DELFAMILY || command == CTRL_CMD_NEWMCAST_GRP ||
            command == CTRL_CMD_DELMCAST_GRP) {
            try {
                cache.erase(event.message.table(GenericFamily::policy()).string(CTRL_ATTR_FAMILY_NAME));
            } catch (const Exception&) {
                cache.clear(); // which family is unknown: ask again for all
            }
        }
    }

    /// The descriptor of the controller's notify socket (watch it for
    /// readable and call refresh()), made on first use.
    int notifyDescriptor() {
        refresh();
        return notify->descriptor();
    }

    /// Throws EINVAL naming name when the kernel could not hold it.
    static void checkName(const std::string& name) {
        if (name.empty() || name.size() >= GENL_NAMSIZ || name.find('\0') != std::string::npos) {
            sys::reject(EINVAL, VELK_HERE, "Generic netlink family \"%s\": a name is 1 to %d characters",
                        tool::escapeText(name).c_str(), GENL_NAMSIZ - 1);
        }
    }

private:
    uint32_t nextSequence() {
        sequence = sequence + 1 == 0 ? 1 : sequence + 1;
        return sequence;
    }

    // Sends request and receives its answers until the done or error
    // message: 0 or the kernel's errno.
    int exchange(NetlinkMessageBuilder& request, const Callback& callback) {
        uint32_t seq = nextSequence();
        request.setSequence(seq);
        channel->send(request.data(), request.size());
        NetlinkChannel::AnswerCallback each;
        if (callback) {
            each = [&callback](const NetlinkChannel::Record& record) {
                GenericMessage message;
                if (!GenericMessage::read(record.bytes, record.length, message)) {
                    return false;
                }
                callback(message);
                return true;
            };
        }
        return channel->answer(seq, errorText, each);
    }

    static GenericEvent lostEvent(int error) {
        GenericEvent lost;
        lost.lostError = error;
        return lost;
    }

    std::unique_ptr<NetlinkChannel> channel;
    uint32_t sequence = 0;
    std::string errorText;
    std::map<std::string, GenericFamily> cache;
    std::unique_ptr<GenericNetlinkClient> notify;
};

} // namespace VELK
