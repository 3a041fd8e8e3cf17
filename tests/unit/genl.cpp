// SPDX-License-Identifier: MIT
// Generic netlink: controller messages read through their policy tables, the
// client against the kernel's controller and a scripted socket, the group
// monitor on an event loop, ethtool on a veth and taskstats of a child.
// ctest-labels: kernel

#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/netlink/Ethtool.h>
#include <velk++/netlink/GenericNetlinkClient.h>
#include <velk++/netlink/GenericNetlinkMonitor.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/netlink/NetlinkMessageBuilder.h>
#include <velk++/netlink/TaskStats.h>

#include "netlink_datagram.h"
#include "velk_gtest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace VELK;
using velktest::NetlinkDatagram;

namespace {

// The errno of what fn throws (0 when nothing), and its text in what.
int errnoOf(const std::function<void()>& fn, std::string* what = nullptr) {
    // Only the library's Exception is caught; any other type passes through to the test. When
    // nothing is thrown, the text behind what is left as it was.
    try {
        fn();
    } catch (const Exception& e) {
        if (what != nullptr) {
            *what = e.what();
        }
        return e.getErrno();
    }
    return 0;
}

// A controller message describing a family, as the kernel sends it.
NetlinkMessageBuilder controllerMessage(uint16_t id, const char* name) {
    // The message starts with the netlink header and the generic header, and the attributes follow
    // in the order of the calls. Each beginNest() result goes to its own endNest(), inner nests
    // closed before outer ones.
    NetlinkMessageBuilder m = GenericNetlinkClient::message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, 2);
    m.addU16(CTRL_ATTR_FAMILY_ID, id).addString(CTRL_ATTR_FAMILY_NAME, name).addU32(CTRL_ATTR_VERSION, 3);
    m.addU32(CTRL_ATTR_HDRSIZE, 4).addU32(CTRL_ATTR_MAXATTR, 9);
    size_t ops = m.beginNest(CTRL_ATTR_OPS);
    for (uint32_t op = 1; op <= 2; op++) {
        // The nest type is just the position in the list, 1 or 2, while the operation id is in the
        // attribute inside: 10 or 20. A reader that mistook one for the other would be noticed.
        size_t one = m.beginNest(static_cast<uint16_t>(op));
        m.addU32(CTRL_ATTR_OP_ID, op * 10).addU32(CTRL_ATTR_OP_FLAGS, GENL_CMD_CAP_DO);
        m.endNest(one);
    }
    m.endNest(ops);
    size_t groups = m.beginNest(CTRL_ATTR_MCAST_GROUPS);
    size_t one = m.beginNest(1);
    m.addString(CTRL_ATTR_MCAST_GRP_NAME, "events").addU32(CTRL_ATTR_MCAST_GRP_ID, 33);
    m.endNest(one);
    m.endNest(groups);
    return m;
}

TEST(GenericFamily, ReadsAControllerMessageThroughItsTables) {
    NetlinkMessageBuilder m = controllerMessage(40, "demo");
    GenericFamily family(m.data(), m.size());
    EXPECT_EQ(family.id, 40);
    EXPECT_EQ(family.name, "demo");
    EXPECT_EQ(family.version, 3u);
    EXPECT_EQ(family.headerSize, 4u);
    EXPECT_EQ(family.maxAttribute, 9u);
    EXPECT_EQ(family.operations, (std::vector<GenericOperation>{{10, GENL_CMD_CAP_DO}, {20, GENL_CMD_CAP_DO}}));
    EXPECT_EQ(family.groups, (std::vector<GenericGroup>{{"events", 33}}));
    EXPECT_EQ(family.groupId("events"), 33u);
    EXPECT_TRUE(family.hasOperation(20));
    std::string what;
    // An unknown group is an exception and not a special id, and its text names both the family
    // and the group.
    EXPECT_EQ(errnoOf([&] { family.groupId("nope"); }, &what), ENOENT);
    EXPECT_NE(what.find("\"demo\" has no group \"nope\""), std::string::npos) << what;
}

TEST(GenericFamily, BadMessagesAreErrors) {
    struct Case {
        const char* what;
        std::function<NetlinkMessageBuilder()> make;
        // The number of bytes handed to the reader when the message is to be cut short.
        size_t cut; // 0: whole
    };
    // The short cases put a 16-bit version and an 8-bit operation id where 32 bits are required,
    // the second of them inside two nests, so the length check must also hold for nested tables.
    // The cut of 18 leaves the 16 bytes of the netlink header and 2 of the 4 bytes of the generic
    // header.
    const Case cases[] = {
        {"no generic header", [] { return NetlinkMessageBuilder(GENL_ID_CTRL, 0); }, 0},
        {"no family id",
         [] {
             NetlinkMessageBuilder m = GenericNetlinkClient::message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, 2);
             m.addString(CTRL_ATTR_FAMILY_NAME, "x");
             return m;
         },
         0},
        {"a short version",
         [] {
             NetlinkMessageBuilder m = GenericNetlinkClient::message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, 2);
             m.addU16(CTRL_ATTR_FAMILY_ID, 1).addString(CTRL_ATTR_FAMILY_NAME, "x").addU16(CTRL_ATTR_VERSION, 1);
             return m;
         },
         0},
        {"a short operation id",
         [] {
             NetlinkMessageBuilder m = GenericNetlinkClient::message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, 2);
             m.addU16(CTRL_ATTR_FAMILY_ID, 1).addString(CTRL_ATTR_FAMILY_NAME, "x");
             size_t ops = m.beginNest(CTRL_ATTR_OPS);
             size_t one = m.beginNest(1);
             m.addU8(CTRL_ATTR_OP_ID, 1);
             m.endNest(one);
             m.endNest(ops);
             return m;
         },
         0},
        {"a message cut inside its header", [] { return controllerMessage(40, "demo"); }, 18},
    };
    for (const Case& c : cases) {
        NetlinkMessageBuilder m = c.make();
        size_t size = c.cut != 0 ? c.cut : m.size();
        EXPECT_EQ(errnoOf([&] { GenericFamily(m.data(), size); }), EINVAL) << c.what;
    }
    // Cut anywhere inside the attributes: what fits is read, nothing beyond.
    NetlinkMessageBuilder whole = controllerMessage(40, "demo");
    // Starts at 16 + 4 = 20 bytes, where both headers are complete and no attribute is present,
    // and goes on to the whole message.
    for (size_t size = NLMSG_HDRLEN + GENL_HDRLEN; size <= whole.size(); size++) {
        // A heap copy of exactly this size, so that a read past the end leaves the allocation and
        // a memory checker can report it.
        std::vector<char> exact(whole.data(), whole.data() + size);
        // Both outcomes are accepted, since a cut can fall before the required attributes or after
        // them. What is not accepted is another error code or more operations than were sent.
        try {
            GenericFamily family(exact.data(), exact.size());
            EXPECT_LE(family.operations.size(), 2u);
        } catch (const Exception& e) {
            EXPECT_EQ(e.getErrno(), EINVAL);
        }
    }
}

// ---- the client against a scripted socket ---------------------------------

class ScriptedGenericChannel : public NetlinkChannel {
public:
    // The port this channel claims as its own through portId(). Scripted answers addressed to
    // another port must be ignored by the client.
    static constexpr uint32_t PORT = 5151;
    using Script = std::function<std::vector<NetlinkDatagram>(uint32_t seq)>;
    explicit ScriptedGenericChannel(Script s) : script(std::move(s)) {}
    // Takes nothing from the request but its sequence number and queues what the script returns
    // for it. Answers therefore exist only after a request, and they come out in the order the
    // script lists them.
    void send(const void* bytes, size_t length) override {
        nlmsghdr header;
        // A fatal gtest assertion returns from the function, which works here because send()
        // returns nothing.
        ASSERT_GE(length, sizeof(header));
        // Copied out because the caller's bytes come as an untyped pointer with no promise of
        // alignment for the header.
        memcpy(&header, bytes, sizeof(header));
        for (const NetlinkDatagram& d : script(header.nlmsg_seq)) {
            queue.push_back(d.data());
        }
    }
    // Hands out one datagram for each call and ignores its argument. An empty queue fails at once
    // with EAGAIN instead of waiting, so a client that reads too far gets an error and the test
    // does not hang.
    ssize_t receive(int) override {
        if (queue.empty()) {
            errno = EAGAIN;
            return -1;
        }
        // Copied before the pop destroys the queue's element. data() points into this copy, which
        // stays valid until the next successful receive().
        current = queue.front();
        queue.pop_front();
        return static_cast<ssize_t>(current.size());
    }
    const char* data() const override { return current.data(); }
    bool truncated() const override { return false; }
    uint32_t portId() const override { return PORT; }

private:
    Script script;
    std::deque<std::vector<char>> queue;
    std::vector<char> current;
};

// Builds a controller message and then sets the two header fields by which the client recognises
// its answers, the sequence number and the destination port.
NetlinkDatagram familyAnswer(uint32_t seq, uint16_t id, const char* name, uint32_t pid) {
    NetlinkMessageBuilder m = controllerMessage(id, name);
    m.setSequence(seq);
    std::vector<char> bytes(m.data(), m.data() + m.size());
    // The port is written straight into the finished bytes at the offset of nlmsg_pid.
    memcpy(bytes.data() + offsetof(nlmsghdr, nlmsg_pid), &pid, sizeof(pid));
    NetlinkDatagram d;
    d.raw(bytes.data(), bytes.size());
    return d;
}

// Builds the message that ends a request. As in the kernel's protocol, code 0 is an
// acknowledgement and a negative errno is a failure.
NetlinkDatagram ackOrError(uint32_t seq, int32_t code, const char* text) {
    NetlinkDatagram d;
    nlmsghdr request{};
    request.nlmsg_seq = seq;
    nlmsgerr e{};
    e.error = code;
    e.msg = request;
    // NLM_F_CAPPED says that only the header of the request is echoed, so attributes start right
    // after the nlmsgerr struct. NLM_F_ACK_TLVS announces them and is set only when there is a
    // text to attach.
    d.begin(NLMSG_ERROR, static_cast<uint16_t>(NLM_F_CAPPED | (text ? NLM_F_ACK_TLVS : 0)), seq,
            ScriptedGenericChannel::PORT)
        .payload(e);
    if (text != nullptr) {
        d.attribute(NLMSGERR_ATTR_MSG, text);
    }
    return d.end();
}

TEST(GenericNetlinkClient, TakesOnlyItsAnswersAndKeepsTheKernelsText) {
    // Of the four datagrams the first has the wrong sequence number and the second the wrong port.
    // Only the third may reach the callback, and the fourth ends the request.
    GenericNetlinkClient client(std::make_unique<ScriptedGenericChannel>([](uint32_t seq) {
        std::vector<NetlinkDatagram> out;
        out.push_back(familyAnswer(seq + 1, 50, "stale", ScriptedGenericChannel::PORT)); // an earlier request's
        out.push_back(familyAnswer(seq, 51, "other", ScriptedGenericChannel::PORT + 1)); // another socket's
        out.push_back(familyAnswer(seq, 52, "mine", ScriptedGenericChannel::PORT));
        out.push_back(ackOrError(seq, -EPERM, "not for you"));
        return out;
    }));
    std::vector<std::string> seen;
    int error = client.request(GenericNetlinkClient::message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 2),
                               [&](const GenericMessage& m) { seen.push_back(GenericFamily(m).name); });
    // The message carries -EPERM and request() returns the errno as a positive number. The error
    // does not undo the answer delivered before it.
    EXPECT_EQ(error, EPERM);
    EXPECT_EQ(client.lastErrorText(), "not for you");
    EXPECT_EQ(seen, std::vector<std::string>{"mine"});
}

TEST(GenericNetlinkClient, AThrowingCallbackDrainsTheAnswerFirst) {
    // Two families followed by NLMSG_DONE, so after the first callback throws there are still two
    // datagrams of this dump waiting.
    auto channel = std::make_unique<ScriptedGenericChannel>([](uint32_t seq) {
        NetlinkDatagram done;
        done.begin(NLMSG_DONE, NLM_F_MULTI, seq, ScriptedGenericChannel::PORT).payload(int32_t(0)).end();
        return std::vector<NetlinkDatagram>{familyAnswer(seq, 60, "a", ScriptedGenericChannel::PORT),
                                            familyAnswer(seq, 61, "b", ScriptedGenericChannel::PORT), done};
    });
    GenericNetlinkClient client(std::move(channel));
    int calls = 0;
    // The client has to hold the exception back until it has read up to NLMSG_DONE, without
    // calling the callback for the second family. The single call counted below shows this.
    EXPECT_THROW(client.dump(GenericNetlinkClient::message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 2),
                             [&](const GenericMessage&) {
                                 calls++;
                                 throw std::runtime_error("callback");
                             }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
    // In step: the next dump sees its own answers only.
    std::vector<uint16_t> ids;
    // Uses the same client and channel again. Anything left from the first dump would be at the
    // front of the queue here.
    client.dump(GenericNetlinkClient::message(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 2),
                [&](const GenericMessage& m) { ids.push_back(GenericFamily(m).id); });
    EXPECT_EQ(ids, (std::vector<uint16_t>{60, 61}));
}

// ---- the client against the kernel's controller ---------------------------

TEST(GenericNetlinkClient, ResolvesAndCachesFamilies) {
    GenericNetlinkClient client;
    // A reference, not a copy, so that its address can be compared below. The same address on the
    // second lookup shows that the cached entry was returned.
    const GenericFamily& control = client.family("nlctrl");
    EXPECT_EQ(control.id, GENL_ID_CTRL);
    EXPECT_EQ(control.groupId("notify"), static_cast<uint32_t>(GENL_ID_CTRL));
    EXPECT_TRUE(control.hasOperation(CTRL_CMD_GETFAMILY));
    EXPECT_TRUE(client.cached("nlctrl"));
    EXPECT_EQ(&client.family("nlctrl"), &control) << "asked again";

    // This list comes from asking for all families at once. The loop checks that the entry for
    // nlctrl equals the one obtained by name.
    std::vector<GenericFamily> all = client.families();
    bool listed = false;
    for (const GenericFamily& each : all) {
        if (each.name == "nlctrl") {
            listed = true;
            EXPECT_TRUE(each == client.family("nlctrl"));
        }
    }
    EXPECT_TRUE(listed);
    EXPECT_GE(client.notifyDescriptor(), 0);
}

TEST(GenericNetlinkClient, TheCacheForgetsWhatTheControllerSaysChanged) {
    GenericNetlinkClient client;
    client.family("nlctrl");
    client.family("ethtool");
    // Makes an event from a raw controller message. The bytes are held on the heap and returned
    // together with the event, so they live as long as it does and do not move when the pair is
    // copied.
    auto event = [](uint8_t command, const char* name) {
        NetlinkMessageBuilder m = GenericNetlinkClient::message(GENL_ID_CTRL, command, 2);
        // The id is 99 whichever family is named, so the name is what tells apply() which cache
        // entry is meant.
        m.addU16(CTRL_ATTR_FAMILY_ID, 99).addString(CTRL_ATTR_FAMILY_NAME, name);
        auto bytes = std::make_shared<std::vector<char>>(m.data(), m.data() + m.size());
        GenericEvent e;
        EXPECT_TRUE(GenericMessage::read(bytes->data(), bytes->size(), e.message));
        return std::make_pair(e, bytes);
    };
    auto gone = event(CTRL_CMD_DELFAMILY, "ethtool");
    // Only the entry named by the event goes. The other family stays cached.
    client.apply(gone.first);
    EXPECT_FALSE(client.cached("ethtool"));
    EXPECT_TRUE(client.cached("nlctrl"));
    EXPECT_EQ(client.family("ethtool").name, "ethtool"); // asked again
    auto other = event(CTRL_CMD_GETFAMILY, "nlctrl");    // not a change
    client.apply(other.first);
    EXPECT_TRUE(client.cached("nlctrl"));
    // After a loss nobody can tell which change was missed, so the whole cache has to be emptied
    // and not just one entry.
    GenericEvent lost;
    lost.lostError = ENOBUFS;
    client.apply(lost);
    EXPECT_FALSE(client.cached("nlctrl"));
    EXPECT_FALSE(client.cached("ethtool"));
}

TEST(GenericNetlinkClient, BadNamesAreClearErrors) {
    GenericNetlinkClient client;
    struct Case {
        std::string name;
        int error;
        const char* says;
    };
    // A name must fit into GENL_NAMSIZ, 16 bytes with the terminator, so 15 characters are the
    // most and the second case has 16. The last name is 7 characters long with a zero byte inside;
    // passed on as a C string it would silently become "nl".
    const Case cases[] = {
        {"no-such-family", ENOENT, "No generic netlink family \"no-such-family\""},
        {"0123456789abcdef", EINVAL, "\"0123456789abcdef\": a name is 1 to 15 characters"},
        {"", EINVAL, "a name is 1 to 15 characters"},
        {std::string("nl\0ctrl", 7), EINVAL, "a name is 1 to 15 characters"},
    };
    for (const Case& c : cases) {
        std::string what;
        EXPECT_EQ(errnoOf([&] { client.family(c.name); }, &what), c.error) << c.name;
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
        // A failed lookup must leave nothing in the cache, otherwise a family that appears later
        // could not be found.
        EXPECT_FALSE(client.cached(c.name));
    }
    // Fifteen characters reach the kernel, which does not know them.
    EXPECT_EQ(errnoOf([&] { client.family("0123456789abcde"); }), ENOENT);
    // policy() has to resolve the name first and so fails with the same error as family().
    EXPECT_EQ(errnoOf([&] { client.policy("no-such-family"); }), ENOENT);
    // A family without operations (acpi_event, VFS_DQUOT here) has no policy to read.
    for (const GenericFamily& each : client.families()) {
        // One such family is enough for the check. On a kernel where every family has operations,
        // nothing is checked here.
        if (each.operations.empty()) {
            EXPECT_EQ(errnoOf([&] { client.policy(each.name); }), ENODATA) << each.name;
            break;
        }
    }
}

TEST(GenericNetlinkClient, ReadsTheControllersOwnPolicy) {
    GenericNetlinkClient client;
    GenericPolicy policy = client.policy("nlctrl");
    ASSERT_FALSE(policy.attributes.empty());
    // Checked before the lookup with [] below, because that would insert an empty entry for a
    // missing command and hide the failure.
    ASSERT_EQ(policy.operations.count(CTRL_CMD_GETFAMILY), 1u);
    // The index of the policy that applies to this command. The table holds the rows of several
    // policies, so the loop matches this index as well as the attribute number.
    int64_t getFamily = policy.operations[CTRL_CMD_GETFAMILY].first;
    ASSERT_GE(getFamily, 0);
    bool name = false;
    for (const GenericAttributePolicy& row : policy.attributes) {
        if (row.policy == getFamily && row.attribute == CTRL_ATTR_FAMILY_NAME) {
            name = true;
            EXPECT_STREQ(GenericAttributePolicy::typeName(row.type), "nul-string");
            // GENL_NAMSIZ - 1 is 15, the same limit that BadNamesAreClearErrors expects of the
            // client.
            EXPECT_EQ(row.maxLength, static_cast<uint32_t>(GENL_NAMSIZ - 1));
        }
    }
    EXPECT_TRUE(name);
}

// ---- in a network namespace: ethtool and its monitor ----------------------

class GenlNetns : public ::testing::Test {
protected:
    void SetUp() override {
        VELK_SKIP_UNLESS_ROOT();
        // A fresh namespace for each test keeps the device names from colliding. A netlink socket
        // belongs to the namespace in which it was opened, so the tests create their clients after
        // this. Nothing here switches back afterwards.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        // The child process started by system() inherits the new namespace. Only lo is brought up;
        // the veth pair stays down, which is why the test below expects no link.
        ASSERT_EQ(system("ip link set lo up && ip link add b0 type veth peer name a0"), 0);
    }
};

TEST_F(GenlNetns, EthtoolAnswersEachItemOrItsError) {
    Ethtool ethtool;
    // What the kernel refuses comes back in error beside the value, so one unsupported item does
    // not keep the others from being read. Only a malformed link argument throws.
    auto channels = ethtool.channels("a0");
    ASSERT_TRUE(channels.ok()) << channels.error;
    EXPECT_EQ(channels.value.rxMax, 15u);
    EXPECT_EQ(channels.value.txMax, 15u);
    EXPECT_EQ(channels.value.rx, 1u);
    EXPECT_EQ(channels.value.tx, 1u);
    EXPECT_EQ(channels.value.combinedMax, 0u);
    // The same device addressed by its index must give the same answer as by name.
    auto byIndex = ethtool.channels(static_cast<int>(if_nametoindex("a0")));
    ASSERT_TRUE(byIndex.ok());
    EXPECT_EQ(byIndex.value.rxMax, channels.value.rxMax);

    EXPECT_EQ(ethtool.rings("a0").error, EOPNOTSUPP);
    EXPECT_TRUE(ethtool.linkState("a0").ok());
    EXPECT_FALSE(ethtool.linkState("a0").value.link);
    auto modes = ethtool.linkModes("a0");
    ASSERT_TRUE(modes.ok());
    EXPECT_EQ(modes.value.duplex, DUPLEX_FULL);

    auto features = ethtool.features("a0");
    ASSERT_TRUE(features.ok()) << features.error;
    bool gro = false;
    for (const EthtoolFeature& f : features.value) {
        EXPECT_FALSE(f.name.empty());
        if (f.name == "rx-gro") {
            gro = true;
            // The feature must be changeable, because the monitor test below switches it to
            // provoke a notification.
            EXPECT_FALSE(f.fixed());
        }
    }
    EXPECT_TRUE(gro);

    // A well-formed name goes to the kernel, whose ENODEV is returned in error. The malformed
    // links in the loop below throw EINVAL instead.
    EXPECT_EQ(ethtool.channels("nosuch0").error, ENODEV);
    // Malformed in four ways: a name of 16 characters, which leaves no room for the terminator in
    // IFNAMSIZ, the indexes 0 and -1, and a name with a zero byte inside.
    for (const Ethtool::Link& bad : {Ethtool::Link("0123456789abcdef"), Ethtool::Link(0), Ethtool::Link(-1),
                                     Ethtool::Link(std::string("a\0", 2))}) {
        EXPECT_EQ(errnoOf([&] { ethtool.channels(bad); }), EINVAL) << bad.name << bad.index;
    }
    EXPECT_EQ(ethtool.channels(99999).error, ENODEV);
}

// Runs loop until done says yes or 20 seconds pass.
bool runUntil(EventLoop& loop, const std::function<bool()>& done) {
    // The steady clock keeps the limit independent of changes to the system time.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < until) {
        // The loop runs in short turns, so that the condition and the deadline are looked at again
        // even when no event arrives.
        loop.runOnce(100);
    }
    // Asked once more, so that an event handled in the last turn still counts.
    return done();
}

TEST_F(GenlNetns, MonitorSeesAGroupsNotificationsAndMayBeDestroyedInIt) {
    EventLoop loop;
    std::vector<uint8_t> commands;
    std::unique_ptr<GenericNetlinkMonitor> monitor;
    // The handler refers to the variable that owns its monitor, so the variable is declared first
    // and filled here.
    monitor.reset(new GenericNetlinkMonitor("ethtool", "monitor", [&](const GenericEvent& event) {
        ASSERT_FALSE(event.lost()) << event.lostError;
        commands.push_back(event.message.command);
        // Has to be the last statement: destroying the monitor may destroy this handler and its
        // captures too, so nothing captured may be used after it.
        monitor.reset(); // from its own handler
    }));
    EXPECT_EQ(monitor->family().name, "ethtool");
    // Comes before the change is made, so that the loop is already watching when the notification
    // arrives.
    monitor->attach(loop);
    // A feature change through the family itself makes it notify.
    Ethtool ethtool;
    // Only builds the message; it is sent by the separate client further down, once the bit set
    // has been added.
    NetlinkMessageBuilder set = ethtool.request("a0", ETHTOOL_MSG_FEATURES_SET, ETHTOOL_FLAG_COMPACT_BITSETS);
    GenericNetlinkClient requester;
    // The position of a name in this list is the number of its bit in the set built below.
    auto names = ethtool.featureNames("a0");
    ASSERT_TRUE(names.ok());
    size_t wanted = set.beginNest(ETHTOOL_A_FEATURES_WANTED);
    set.addU32(ETHTOOL_A_BITSET_SIZE, static_cast<uint32_t>(names.value.size()));
    // Rounds up to whole 32-bit words: 32 names need one word, 33 need (33 + 31) / 32 = 2.
    std::vector<uint32_t> value((names.value.size() + 31) / 32), mask(value.size());
    for (size_t bit = 0; bit < names.value.size(); bit++) {
        if (names.value[bit] == "rx-gro") {
            // Bit 35, for example, is bit 3 of word 1. The value bit asks for the feature to be
            // on, and the mask bit limits the change to this one feature.
            value[bit / 32] |= 1u << (bit % 32);
            mask[bit / 32] |= 1u << (bit % 32);
        }
    }
    // The attribute length is in bytes, four for each word.
    set.add(ETHTOOL_A_BITSET_VALUE, value.data(), value.size() * 4);
    set.add(ETHTOOL_A_BITSET_MASK, mask.data(), mask.size() * 4);
    set.endNest(wanted);
    ASSERT_EQ(requester.request(set), 0) << requester.lastErrorText();
    ASSERT_TRUE(runUntil(loop, [&] { return !commands.empty(); }));
    // Exactly one command, because the handler destroys the monitor at the first notification.
    EXPECT_EQ(commands, std::vector<uint8_t>{ETHTOOL_MSG_FEATURES_NTF});
    EXPECT_FALSE(monitor);
    loop.runOnce(0); // the destroyed monitor's watch is gone
    auto features = ethtool.features("a0");
    ASSERT_TRUE(features.ok());
    for (const EthtoolFeature& f : features.value) {
        if (f.name == "rx-gro") {
            EXPECT_TRUE(f.active);
        }
    }
}

TEST(GenericNetlinkMonitor, UnknownGroupNamesBoth) {
    std::string what;
    // The constructor already resolves the family and the group, so the error comes before the
    // monitor is attached to a loop.
    EXPECT_EQ(errnoOf([&] { GenericNetlinkMonitor("nlctrl", "nope", [](const GenericEvent&) {}); }, &what), ENOENT);
    EXPECT_NE(what.find("\"nlctrl\" has no group \"nope\""), std::string::npos) << what;
}

TEST(GenericNetlinkMonitor, OverrunIsHandedOnAsLost) {
    GenericEvent seen;
    int calls = 0;
    std::vector<char> nothing;
    // No bytes at all, with the flag for a truncated datagram set. The handler must still be
    // called, once, with EMSGSIZE, so that its owner learns that something is missing.
    GenericNetlinkClient::deliver(nothing.data(), 0, true, [&](const GenericEvent& event) {
        seen = event;
        calls++;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(seen.lost());
    EXPECT_EQ(seen.lostError, EMSGSIZE);
    // A message too short for the generic header is lost, not read.
    NetlinkDatagram d;
    // Just the 16-byte netlink header, without the 4 bytes of the generic header.
    d.begin(GENL_ID_CTRL, 0, 0, 0).end();
    calls = 0;
    GenericNetlinkClient::deliver(d.data().data(), d.data().size(), false, [&](const GenericEvent& event) {
        seen = event;
        calls++;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.lostError, EINVAL);
}

// ---- bit sets and strings of ethtool replies ------------------------------

TEST(Ethtool, BitSetsAreReadWithinTheirBytes) {
    struct Case {
        const char* what;
        uint32_t size;
        std::vector<uint32_t> words;
        int error;
        std::vector<bool> bits;
    };
    // Bits count from the lowest: 0x15 is 10101 in binary, so bits 0, 2 and 4 are set. Bit 32 is
    // the lowest bit of the second word, hence {0, 1} for 33 bits. Forty bits need two words, so a
    // single one is refused rather than read past its end.
    const Case cases[] = {
        {"compact", 5, {0x15}, 0, {true, false, true, false, true}},
        {"two words", 33, {0, 1}, 0, std::vector<bool>(32, false)},
        {"fewer words than bits", 40, {0xff}, EINVAL, {}},
        {"empty", 0, {}, 0, {}},
    };
    for (const Case& c : cases) {
        NetlinkDatagram d;
        d.attribute(ETHTOOL_A_BITSET_SIZE, c.size);
        d.attribute(ETHTOOL_A_BITSET_VALUE, c.words.data(), c.words.size() * 4);
        NetlinkAttributeTable table(Ethtool::bitsetPolicy(), d.data().data(), d.data().size());
        std::vector<bool> bits;
        int error = errnoOf([&] { bits = Ethtool::readBitset(table); });
        EXPECT_EQ(error, c.error) << c.what;
        // The 33-bit case is checked by the branch below instead, through its size and its last
        // bit.
        if (c.error == 0 && std::string(c.what) != "two words") {
            EXPECT_EQ(bits, c.bits) << c.what;
        }
        if (std::string(c.what) == "two words") {
            ASSERT_EQ(bits.size(), 33u);
            EXPECT_TRUE(bits[32]);
        }
    }
}

TEST(Ethtool, ListedBitSetsAreReadByIndex) {
    // The verbose form: one nest per bit (index, name, value flag); with NOMASK every listed bit is set.
    for (bool nomask : {false, true}) {
        // The builder serves only as a container for attributes. Its netlink header is skipped by
        // the offset when the table is made.
        NetlinkMessageBuilder m(1, 0);
        if (nomask) {
            m.add(ETHTOOL_A_BITSET_NOMASK, nullptr, 0);
        }
        size_t bits = m.beginNest(ETHTOOL_A_BITSET_BITS);
        // Listed out of order on purpose, to show that the index attribute decides the position.
        // The result is as long as the highest index needs: 3 + 1 = 4 bits.
        for (uint32_t index : {3u, 1u}) {
            size_t bit = m.beginNest(ETHTOOL_A_BITSET_BITS_BIT);
            m.addU32(ETHTOOL_A_BITSET_BIT_INDEX, index).addString(ETHTOOL_A_BITSET_BIT_NAME, "x");
            // Only bit 3 carries the value flag. Bit 1 is therefore set just in the NOMASK form,
            // which is why the expected vector contains nomask itself.
            if (index == 3) {
                m.add(ETHTOOL_A_BITSET_BIT_VALUE, nullptr, 0);
            }
            m.endNest(bit);
        }
        m.endNest(bits);
        NetlinkAttributeTable table(Ethtool::bitsetPolicy(), m.data() + NLMSG_HDRLEN, m.size() - NLMSG_HDRLEN);
        EXPECT_EQ(Ethtool::readBitset(table), (std::vector<bool>{false, nomask, false, true})) << nomask;
    }
    NetlinkMessageBuilder far(1, 0);
    size_t bits = far.beginNest(ETHTOOL_A_BITSET_BITS);
    size_t bit = far.beginNest(ETHTOOL_A_BITSET_BITS_BIT);
    // The first index that is refused. As the highest index decides the length of the result, this
    // limit also bounds the memory that one attribute can ask for.
    far.addU32(ETHTOOL_A_BITSET_BIT_INDEX, Ethtool::MAX_STRINGS);
    far.endNest(bit);
    far.endNest(bits);
    NetlinkAttributeTable table(Ethtool::bitsetPolicy(), far.data() + NLMSG_HDRLEN, far.size() - NLMSG_HDRLEN);
    EXPECT_EQ(errnoOf([&] { Ethtool::readBitset(table); }), EINVAL) << "an index past any set";
}

// ---- taskstats of a child --------------------------------------------------

// A child that names itself, burns CPU time, tells the parent, and waits for a byte to end.
pid_t burner(int ready, int release) {
    // Forks, and returns the child's pid to the parent. The child exits with 7 when all went well,
    // and with 1 or 2 when a pipe failed.
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, "velk-burner");
        timespec used = {};
        // Measures the CPU time of the child itself and not the time of day, so a busy machine
        // does not shorten the work. The loop ends at 0.2 seconds, or at once if the clock cannot
        // be read.
        while (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) == 0 && used.tv_sec == 0 && used.tv_nsec < 200000000) {
        }
        char byte = 'r';
        if (write(ready, &byte, 1) != 1) {
            // _exit() skips the exit handlers and the flushing of stdio buffers, both of which the
            // child inherited from the test process.
            _exit(1);
        }
        if (read(release, &byte, 1) != 1) {
            _exit(2);
        }
        _exit(7);
    }
    return child;
}

TEST(TaskStats, AChildsRecordAndItsExitRecord) {
    VELK_SKIP_UNLESS_ROOT();
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = burner(ready[1], release[0]);
    ASSERT_GT(child, 0);
    pollfd entry = {ready[0], POLLIN, 0};
    // A bounded wait of 60 seconds, since the read below would block for as long as the child
    // wrote nothing.
    ASSERT_EQ(poll(&entry, 1, 60000), 1) << "the child did not burn its time";
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    TaskStats stats;
    // Taken while the child is blocked on the release pipe, so it is certainly alive and its work
    // is done.
    TaskStatsRecord record = stats.pid(child);
    EXPECT_EQ(record.pid, static_cast<uint32_t>(child));
    EXPECT_EQ(record.command, "velk-burner");
    // The child used at least 200000 microseconds; the lower bound leaves room for inexact
    // accounting.
    EXPECT_GE(record.userUs + record.systemUs, 150000u);
    EXPECT_GT(record.version, 0);
    EXPECT_EQ(record.ppid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(errnoOf([&] { stats.pid(0); }), EINVAL);

    long cpus = sysconf(_SC_NPROCESSORS_CONF);
    // Exit records are collected per CPU and the child may end on any of them, so the mask covers
    // all: "0-3" with four CPUs. If the number is unknown, it is "0-0".
    std::string mask = "0-" + std::to_string(cpus > 0 ? cpus - 1 : 0);
    EventLoop loop;
    std::vector<TaskStatsRecord> exits;
    // Every exit of the machine arrives here: room for a busy one, and a loss is no failure by itself.
    size_t lost = 0;
    // Keeps only the record of the child itself. Other processes that exit meanwhile are skipped,
    // and so are records for a whole thread group, which could otherwise be counted as a second
    // exit.
    TaskStatsMonitor monitor(
        mask,
        [&](const TaskStatsEvent& event) {
            if (event.lost()) {
                lost++;
            } else if (event.record.pid == static_cast<uint32_t>(child) && !event.record.group) {
                exits.push_back(event.record);
            }
        },
        4 << 20);
    monitor.attach(loop);
    // This byte lets the child end. It is written only after the monitor is attached, because an
    // exit before that could go unseen.
    ASSERT_EQ(write(release[1], "x", 1), 1);
    EXPECT_TRUE(runUntil(loop, [&] { return !exits.empty(); })) << lost << " losses";
    int status = 0;
    // Collects the child, which until now remained as a zombie with its pid still in use. Only
    // after this is the ESRCH expected below certain.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].command, "velk-burner");
    EXPECT_GE(exits[0].userUs + exits[0].systemUs, 150000u);
    EXPECT_EQ(errnoOf([&] { stats.pid(child); }), ESRCH);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) {
        close(fd);
    }
}

TEST(TaskStats, ShortStructsAreErrors) {
    // One byte less than the smallest struct that is accepted.
    std::vector<char> small(TaskStatsRecord::MINIMUM - 1, 0);
    NetlinkDatagram d;
    d.attribute(TASKSTATS_TYPE_PID, 5u);
    d.attribute(TASKSTATS_TYPE_STATS, small.data(), small.size());
    EXPECT_EQ(errnoOf([&] { TaskStatsRecord::fromNest(TASKSTATS_TYPE_AGGR_PID, d.data().data(), d.data().size()); }),
              EINVAL);
    // The least struct is read; the fields past it stay 0.
    std::vector<char> least(TaskStatsRecord::MINIMUM, 0);
    uint64_t user = 1234;
    // Written at the offset of the field because the struct is only a row of bytes here. Both
    // fields filled in have to lie within the first MINIMUM bytes. The time is already in
    // microseconds, so 1234 comes out unchanged.
    memcpy(least.data() + offsetof(taskstats, ac_utime), &user, sizeof(user));
    // Two bytes without a terminator; the zeros around them end the name.
    memcpy(least.data() + offsetof(taskstats, ac_comm), "sh", 2);
    NetlinkDatagram ok;
    ok.attribute(TASKSTATS_TYPE_PID, 5u);
    ok.attribute(TASKSTATS_TYPE_STATS, least.data(), least.size());
    TaskStatsRecord record = TaskStatsRecord::fromNest(TASKSTATS_TYPE_AGGR_PID, ok.data().data(), ok.data().size());
    EXPECT_EQ(record.pid, 5u);
    EXPECT_EQ(record.userUs, 1234u);
    EXPECT_EQ(record.command, "sh");
    EXPECT_EQ(record.hiwaterRssKb, 0u);
}

} // namespace
