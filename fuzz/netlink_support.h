// SPDX-License-Identifier: MIT
#pragma once

// One received datagram through the walk, parse and display of the netlink
// programs: a header view over exactly the bytes given, every data message
// handed to show() until the done or error message.

#include "fuzz_support.h"

#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/LocalDateTime.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkMonitorSocket.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkPolicy.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/tool/Escape.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace velkfuzz {

// The programs receive whole datagrams of any size; the views must hold for any count.
constexpr size_t MAX_DATAGRAM = 65536;

template <typename Show> void datagram(const uint8_t* data, size_t size, Show show) {
    quiet();
    if (size > MAX_DATAGRAM) {
        return;
    }
    Exact bytes(data, size);
    try {
        // An empty datagram makes the view throw, as in the programs.
        VELK::NetlinkMsgHeader header(bytes.data(), static_cast<int>(size));
        VELK::NetlinkReplyLoop::datagram(header, show);
    } catch (VELK::Exception& e) {
        e.display();
    }
    fflush(stdout);
}

// The dump programs: header, family message with its attributes, empty line.
template <typename Msg, typename Attr> void dump(const uint8_t* data, size_t size) {
    datagram(data, size, [](VELK::NetlinkMsgHeader& header) { VELK::NetlinkReplyLoop::show<Msg, Attr>(header); });
}

// The monitors: a time line before each message.
inline void stamp() {
    VELK::LocalDateTime now;
    VELK::CharString text = now.nowToSeconds();
    printf("%s\n", text.toString() != nullptr ? text.toString() : "");
}

// How many inputs ran, and how many of them got as far as the family's
// parser. With VELK_FUZZ_REACH=1 (the corpus replay tests set it) a run in
// which none did fails at exit: a target that silently stopped reaching what
// it names (a refused file, a changed guard) must not pass.
inline size_t inputsRun = 0;
inline size_t inputsReached = 0;

inline void reachReport() {
    const char* asked = getenv("VELK_FUZZ_REACH");
    // The empty input runs first in both builds; it reaches nothing.
    if (asked == nullptr || asked[0] != '1') {
        return;
    }
    fprintf(stderr, "fuzz: %zu of %zu inputs reached the family parser\n", inputsReached, inputsRun);
    if (inputsRun > 1 && inputsReached == 0) {
        fflush(stderr);
        _exit(1);
    }
}

// Called once per input.
inline void input() {
    static const bool armed = atexit(reachReport) == 0;
    (void)armed;
    inputsRun++;
}

// Called when an input's message reached the family parser (counted once an input).
inline void reached() {
    static size_t last = 0;
    if (last != inputsRun) {
        last = inputsRun;
        inputsReached++;
    }
}

// The bytes of the message under a view (its length was checked by the walk).
inline size_t messageLength(VELK::NetlinkMsgHeader& header) { return header.getHeader()->nlmsg_len; }

// The first four bytes of a value as the views read an integer (zero-filled).
inline std::string viewInteger(const VELK::NetlinkAttributeValue& value) {
    int32_t number = 0;
    memcpy(&number, value.payload(), value.length() < sizeof(number) ? value.length() : sizeof(number));
    return std::to_string(number);
}

// Both readers of one family over the message under header: the view (Msg
// filled by Attr, as the programs print it) and the table of the family's
// policy (as the typed entries read it). When the table accepts the message,
// every attribute both expose must be present in both or in neither, with
// the same value; then also(table, msg) compares what the typed entry makes
// of it. A message the table refuses is one the typed stack would refuse.
template <typename Msg, typename Attr, typename Fixed, typename Also>
void agree(VELK::NetlinkMsgHeader& header, const VELK::NetlinkPolicy& policy, int family, Also also) {
    Msg msg(header);
    try {
        VELK::NetlinkReplyLoop::parse<Msg, Attr>(header, msg);
    } catch (const VELK::Exception&) {
        return; // no attributes: the view has nothing to compare
    }
    reached();
    const char* bytes = reinterpret_cast<const char*>(header.getHeader());
    Fixed fixed;
    try {
        VELK::NetlinkAttributeTable table =
            VELK::NetlinkAttributeTable::ofMessage(policy, bytes, messageLength(header), fixed);
        // A type given twice is read by each as it chooses (the view keeps the
        // last it could show, the table the last), and the views take the
        // type with its flag bits (NLA_F_NESTED) where the table masks them:
        // only single, unflagged ones compare.
        unsigned char seen[VELK::NetlinkAttributeTable::MAX_TYPE + 1] = {};
        const size_t skip = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Fixed));
        for (const VELK::NetlinkAttributeValue& value :
             VELK::NetlinkAttributeNest(bytes + skip, messageLength(header) - skip)) {
            uint16_t raw;
            memcpy(&raw, value.payload() - NLA_HDRLEN + offsetof(nlattr, nla_type), sizeof(raw));
            if (value.type() <= VELK::NetlinkAttributeTable::MAX_TYPE && seen[value.type()] < 2) {
                seen[value.type()] = (raw & ~NLA_TYPE_MASK) != 0 ? 2 : seen[value.type()] + 1;
            }
        }
        for (size_t i = 0; i < policy.count; i++) {
            const VELK::NetlinkPolicyRow& row = policy.rows[i];
            const size_t type = row.type;
            VELK::Attribute* shown = type < msg.getAttributeSize() ? msg.getAttribute(type) : nullptr;
            if (row.shown == VELK::NetlinkShown::NONE || row.shown == VELK::NetlinkShown::SKIP ||
                row.shown == VELK::NetlinkShown::UNSPEC || row.shown == VELK::NetlinkShown::LINK_ADDRESS ||
                (row.type <= VELK::NetlinkAttributeTable::MAX_TYPE && seen[row.type] > 1)) {
                continue;
            }
            bool has = table.has(row.type);
            if (row.shown == VELK::NetlinkShown::MAC) {
                has = has && table.get(row.type).length() == 6;
            }
            check((shown != nullptr) == has, row.name);
            if (!has) {
                continue;
            }
            VELK::NetlinkAttributeValue value = table.get(row.type);
            std::string text =
                msg.getAttributeValue(type).toString() != nullptr ? msg.getAttributeValue(type).toString() : "";
            switch (row.shown) {
            case VELK::NetlinkShown::TEXT:
                check(text == VELK::tool::escapeText(value.string().c_str()), row.name);
                break;
            case VELK::NetlinkShown::INTEGER:
                check(text == viewInteger(value), row.name);
                break;
            case VELK::NetlinkShown::MAC:
                check(text == table.linkLayer(row.type).text(), row.name);
                break;
            case VELK::NetlinkShown::ADDRESS:
                if ((family == AF_INET && value.length() >= 4) || (family == AF_INET6 && value.length() >= 16)) {
                    check(text == table.address(row.type, family).text(), row.name);
                }
                break;
            default:
                break;
            }
        }
        also(table, msg);
    } catch (const VELK::Exception&) {
        // Refused by the table's length rules: the typed entry refuses it too.
    }
}

// The monitors' typed delivery of the datagram, each message as a NetlinkEvent.
inline void deliver(const uint8_t* data, size_t size) {
    if (size > MAX_DATAGRAM) {
        return;
    }
    Exact bytes(data, size);
    size_t seen = 0;
    VELK::NetlinkMonitorSocket::deliver(
        bytes.data(), size, false, [&](const VELK::NetlinkEvent& event) { seen += static_cast<size_t>(event.kind()); });
    check(seen != 0xdeadbeef, "unreachable");
}

// A real file in the temporary folder, removed at exit: Msg::save() opens
// with O_NOFOLLOW, so a /proc/self/fd link would refuse every input.
class TempFile {
public:
    TempFile() {
        const char* dir = getenv("TMPDIR");
        snprintf(path, sizeof(path), "%s/velk-fuzz-XXXXXX", dir != nullptr && dir[0] != '\0' ? dir : "/tmp");
        fd = mkstemp(path);
        check(fd >= 0, "no temporary file");
    }
    ~TempFile() {
        close(fd);
        unlink(path);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* name() const { return path; }
    int descriptor() const { return fd; }

private:
    char path[4096];
    int fd = -1;
};

} // namespace velkfuzz
