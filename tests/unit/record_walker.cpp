// SPDX-License-Identifier: MIT
// The one walk over length-prefixed kernel records, for every kind of record
// the library reads.

#include <velk++/sys/RecordWalker.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace VELK::sys;

namespace {

// What a walk over some bytes took and where it stopped.
struct Outcome {
    std::vector<size_t> lengths; // each record taken, header included
    size_t offset;
    bool malformed;
    bool complete;
};

template <typename Kind> Outcome walkAll(const std::string& bytes, size_t skip = 0) {
    RecordWalker<Kind> walker(bytes.data() + skip, bytes.size() - skip);
    Outcome out{{}, 0, false, false};
    walker.each([&](const typename RecordWalker<Kind>::Record& r) { out.lengths.push_back(r.length); });
    out.offset = walker.offset();
    out.malformed = walker.malformed();
    out.complete = walker.complete();
    return out;
}

// A record of kind whose length field says field and whose body is body
// bytes of 'x' (the header is zero but for the length).
template <typename Kind, typename Field> std::string record(Field Kind::Header::*length, Field field, size_t body) {
    typename Kind::Header header;
    memset(&header, 0, sizeof(header));
    header.*length = field;
    std::string out(reinterpret_cast<const char*>(&header), Kind::HEADER);
    return out + std::string(body, 'x');
}

// The same six cases for each kind: its header size h, its alignment a and
// how its length field counts (with or without the header).
template <typename Kind, typename Field> void checkKind(Field Kind::Header::*length, bool includesHeader) {
    const size_t h = Kind::HEADER;
    const size_t a = Kind::ALIGNMENT;
    // The field value for a record of total bytes.
    auto field = [&](size_t total) { return static_cast<Field>(includesHeader ? total : total - h); };
    auto rec = [&](size_t total, size_t pad) { return record<Kind>(length, field(total), total - h + pad); };
    const size_t odd = h + 1; // a length that needs padding where the kind aligns
    const size_t oddPad = (a - odd % a) % a;

    struct Case {
        const char* what;
        std::string bytes;
        size_t skip;
        std::vector<size_t> lengths;
        size_t offset;
        bool malformed;
        bool complete;
    };
    std::string two = rec(odd, oddPad) + rec(h + 4, 0);
    std::string cut = rec(h, 0) + rec(h, 0).substr(0, h - 1);
    const Case cases[] = {
        {"two well-formed records", two, 0, {odd, h + 4}, two.size(), false, true},
        {"short header", rec(h, 0).substr(0, h - 1), 0, {}, 0, false, h - 1 < a},
        {"record then short header", cut, 0, {h}, h, false, h - 1 < a},
        {"length past the end", rec(h, 0) + record<Kind>(length, field(h + 64), 4), 0, {h}, h, true, false},
        {"unaligned start", std::string(1, 'u') + rec(h, 0) + rec(h, 0), 1, {h, h}, 2 * h, false, true},
        {"trailing padding cut off", rec(odd, 0), 0, {odd}, odd, false, true},
    };
    for (const Case& c : cases) {
        Outcome got = walkAll<Kind>(c.bytes, c.skip);
        EXPECT_EQ(got.lengths, c.lengths) << c.what;
        EXPECT_EQ(got.offset, c.offset) << c.what;
        EXPECT_EQ(got.malformed, c.malformed) << c.what;
        EXPECT_EQ(got.complete, c.complete) << c.what;
    }
    // A length of zero: below the header for the kinds that count it, a
    // bare header for the ones that do not.
    Outcome zero = walkAll<Kind>(record<Kind>(length, Field(0), 8));
    if (includesHeader) {
        EXPECT_TRUE(zero.malformed);
        EXPECT_TRUE(zero.lengths.empty());
        EXPECT_EQ(zero.offset, 0u);
    } else {
        EXPECT_FALSE(zero.malformed);
        EXPECT_EQ(zero.lengths, std::vector<size_t>({h}));
    }
    // A length the field can hold but the bytes cannot, with the largest value.
    Outcome huge = walkAll<Kind>(record<Kind>(length, static_cast<Field>(~Field(0)), 8));
    EXPECT_TRUE(huge.malformed);
    EXPECT_TRUE(huge.lengths.empty());
}

TEST(RecordWalker, NetlinkMessages) { checkKind<NetlinkMessageRecord>(&nlmsghdr::nlmsg_len, true); }
TEST(RecordWalker, RouteAttributes) { checkKind<RouteAttributeRecord>(&rtattr::rta_len, true); }
TEST(RecordWalker, NetlinkAttributes) { checkKind<NetlinkAttributeRecord>(&nlattr::nla_len, true); }
TEST(RecordWalker, Nexthops) { checkKind<NexthopRecord>(&rtnexthop::rtnh_len, true); }
TEST(RecordWalker, InotifyEvents) { checkKind<InotifyRecord>(&InotifyHeader::len, false); }
TEST(RecordWalker, FanotifyMetadata) { checkKind<FanotifyRecord>(&fanotify_event_metadata::event_len, true); }

// The payload a record hands out is its own bytes, and a visit that says no
// leaves its record unwalked.
TEST(RecordWalker, PayloadAndAStoppingVisit) {
    using Walker = RecordWalker<RouteAttributeRecord>;
    std::string bytes = record<RouteAttributeRecord>(&rtattr::rta_len, static_cast<unsigned short>(7), 3) +
                        std::string(1, '\0') +
                        record<RouteAttributeRecord>(&rtattr::rta_len, static_cast<unsigned short>(8), 4);
    bytes[4] = 'a';
    Walker walker(bytes.data(), bytes.size());
    std::vector<std::string> payloads;
    size_t offset = walker.each([&](const Walker::Record& r) {
        payloads.emplace_back(r.payload(), r.payloadLength());
        return payloads.size() < 2;
    });
    EXPECT_EQ(payloads, std::vector<std::string>({"axx", "xxxx"}));
    EXPECT_EQ(offset, 8u);
    EXPECT_FALSE(walker.malformed());
    EXPECT_EQ(Walker(nullptr, 100).each([](const Walker::Record&) {}), 0u);
    EXPECT_EQ(Walker::step(7, 100), 8u);
    EXPECT_EQ(Walker::step(7, 6), 6u);
}

} // namespace
