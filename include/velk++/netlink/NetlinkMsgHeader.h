// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/File.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/Pair.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VELK {

// A view over the netlink messages of one buffer, positioned on one message
// at a time.
//
//   0               4       6       8               12              16
//   +---------------+-------+-------+---------------+---------------+-----
//   |   nlmsg_len   | type  | flags |   nlmsg_seq   |   nlmsg_pid   | payload ...
//   +---------------+-------+-------+---------------+---------------+-----
//   |<-------------------- nlmsg_len, header included -------------------->|
//   the next message starts nlmsg_len bytes on, rounded up to 4
//
// The buffer belongs to the caller and must outlive the view. `size` is the
// number of bytes from the current message to the end of what the view may
// read; nlmsg_len comes from outside and is believed only when ok() says it
// fits in those bytes.
class NetlinkMsgHeader : public CommonObject {
public:
    // Over received bytes: `len` is what recv returned.
    NetlinkMsgHeader(const char* buffer, int len)
        : header(reinterpret_cast<nlmsghdr*>(const_cast<char*>(buffer))), size(len) {
        // A negative length would pass the unsigned fit test below.
        if (buffer == nullptr || len <= 0) {
            throw Exception("%s (%d) %s: Invalid arguments", VELK_HERE);
        }
    }

    // Over one message whose storage holds nlmsg_len bytes (a request record).
    explicit NetlinkMsgHeader(nlmsghdr* hdr) : header(hdr), size(0) {
        if (hdr == nullptr) {
            throw Exception("%s (%d) %s: Invalid argument", VELK_HERE);
        }
        size = lengthAsSize(hdr->nlmsg_len);
    }

    explicit NetlinkMsgHeader(nlmsghdr& hdr) : header(&hdr), size(lengthAsSize(hdr.nlmsg_len)) {
        if (size <= 0) {
            throw Exception("%s (%d) %s: Invalid argument", VELK_HERE);
        }
    }

    __u16 type() { return header->nlmsg_type; }
    void type(__u16 value) { header->nlmsg_type = value; }
    __u16 flags() { return header->nlmsg_flags; }
    void flags(__u16 value) { header->nlmsg_flags = value; }
    __u32 seq() { return header->nlmsg_seq; }
    void seq(__u32 value) { header->nlmsg_seq = value; }
    __u32 pid() { return header->nlmsg_pid; }
    void pid(__u32 value) { header->nlmsg_pid = value; }

    // The view's bytes plus the header length (not nlmsg_len).
    int length() { return size + HEADER; }
    void length(__u32 value) { header->nlmsg_len = value; }

    // False when the view holds no whole header to look at.
    bool isDone() { return size >= HEADER && header->nlmsg_type == NLMSG_DONE; }
    bool isError() { return size >= HEADER && header->nlmsg_type == NLMSG_ERROR; }

    void* data() { return reinterpret_cast<char*>(header) + HEADER; }

    // The error record, or null when this is no error message or the
    // message is too short to hold one.
    nlmsgerr* errorMsg() {
        const size_t need = HEADER + sizeof(nlmsgerr);
        if (!isError() || header->nlmsg_len < need || size < static_cast<int>(need)) {
            return nullptr;
        }
        return static_cast<nlmsgerr*>(data());
    }

    // Attribute bytes behind a fixed payload of msgSize bytes. The message
    // is cut to the bytes of the view, so a length field that claims more
    // than was received can never send a reader past them.
    int attributeLength(size_t msgSize) {
        long long bytes = 0;
        if (size >= HEADER) {
            bytes = header->nlmsg_len < static_cast<__u32>(size) ? header->nlmsg_len : size;
        }
        return static_cast<int>(bytes - static_cast<long long>(msgSize) - HEADER);
    }

    // The message fits: a whole header, and nlmsg_len within the bytes left.
    __u32 ok() {
        if (size < HEADER) {
            return 0;
        }
        return header->nlmsg_len >= static_cast<__u32>(HEADER) && header->nlmsg_len <= static_cast<__u32>(size) ? 1 : 0;
    }

    // Moves to the following message. False at the end of the bytes, on a
    // message that does not fit, and on the done message (which is then the
    // current one, so a caller can still tell why the walk stopped).
    bool next() {
        if (!ok()) {
            return false;
        }
        size_t step =
            (static_cast<size_t>(header->nlmsg_len) + NLMSG_ALIGNTO - 1) & ~static_cast<size_t>(NLMSG_ALIGNTO - 1);
        if (step >= static_cast<size_t>(size)) {
            size = 0;
            return false;
        }
        size -= static_cast<int>(step);
        header = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(header) + step);
        return ok() && !isDone();
    }

    // The name of a message type, "???" when it has none.
    static const char* getType(int type) {
        static const Pair<int, const char*> types[] = {
            {16, "RTM_BASE"},         {16, "RTM_NEWLINK"},      {17, "RTM_DELLINK"},      {18, "RTM_GETLINK"},
            {19, "RTM_SETLINK"},      {20, "RTM_NEWADDR"},      {21, "RTM_DELADDR"},      {22, "RTM_GETADDR"},
            {24, "RTM_NEWROUTE"},     {25, "RTM_DELROUTE"},     {26, "RTM_GETROUTE"},     {28, "RTM_NEWNEIGH"},
            {29, "RTM_DELNEIGH"},     {30, "RTM_GETNEIGH"},     {32, "RTM_NEWRULE"},      {33, "RTM_DELRULE"},
            {34, "RTM_GETRULE"},      {36, "RTM_NEWQDISC"},     {37, "RTM_DELQDISC"},     {38, "RTM_GETQDISC"},
            {40, "RTM_NEWTCLASS"},    {41, "RTM_DELTCLASS"},    {42, "RTM_GETTCLASS"},    {44, "RTM_NEWTFILTER"},
            {45, "RTM_DELTFILTER"},   {46, "RTM_GETTFILTER"},   {48, "RTM_NEWACTION"},    {49, "RTM_DELACTION"},
            {50, "RTM_GETACTION"},    {52, "RTM_NEWPREFIX"},    {58, "RTM_GETMULTICAST"}, {62, "RTM_GETANYCAST"},
            {64, "RTM_NEWNEIGHTBL"},  {66, "RTM_GETNEIGHTBL"},  {67, "RTM_SETNEIGHTBL"},  {68, "RTM_NEWNDUSEROPT"},
            {72, "RTM_NEWADDRLABEL"}, {73, "RTM_DELADDRLABEL"}, {74, "RTM_GETADDRLABEL"}, {78, "RTM_GETDCB"},
            {79, "RTM_SETDCB"},
        };
        KeyNamePairs<int> names(types, sizeof(types) / sizeof(types[0]));
        const char* name = names.match(type);
        return name[0] != '\0' ? name : "???";
    }

    // Every flag name whose bit is set, joined by "|". The GET and NEW
    // meanings of the high bits are both listed, so both are named.
    static CharString getFlags(__u16 flags) {
        static const Pair<unsigned short, const char*> names[] = {
            {0x1, "NLM_F_REQUEST"},    {0x2, "NLM_F_MULTI"},     {0x4, "NLM_F_ACK"},     {0x8, "NLM_F_ECHO"},
            {0x10, "NLM_F_DUMP_INTR"}, {0x100, "NLM_F_ROOT"},    {0x200, "NLM_F_MATCH"}, {0x400, "NLM_F_ATOMIC"},
            {0x300, "NLM_F_DUMP"},     {0x100, "NLM_F_REPLACE"}, {0x200, "NLM_F_EXCL"},  {0x400, "NLM_F_CREATE"},
            {0x800, "NLM_F_APPEND"},
        };
        KeyNamePairs<unsigned short> table(names, sizeof(names) / sizeof(names[0]));
        return table.bitMatch(flags);
    }

    void display() override {
        CharString names = getFlags(flags());
        // One print for the five lines: a dump prints them for every message.
        printf("NLMSGHDR len:   %u\n"
               "NLMSGHDR type:  %s\n"
               "NLMSGHDR flags: %s\n"
               "NLMSGHDR seq:   %u\n"
               "NLMSGHDR pid:   %u\n",
               static_cast<unsigned>(length()), getType(type()), names.toString() != nullptr ? names.toString() : "",
               static_cast<unsigned>(seq()), static_cast<unsigned>(pid()));
    }

    // Writes the bytes of the view, from the current message on, to a new
    // file (mode 0600). Only bytes the view covers are written: the storage
    // behind them is not the view's to read.
    void save(const char* filename) {
        File file(filename);
        file.create(0600);
        // create() keeps the tail of an older, longer file; a saved message
        // must be exactly its bytes, also when a dump is run again. Only a
        // regular file has a length to cut (a device or a pipe has none).
        struct stat status;
        if (fstat(file.getFD(), &status) == 0 && S_ISREG(status.st_mode) && ftruncate(file.getFD(), 0) != 0) {
            int saved = errno;
            file.close();
            throw Exception("%s (%d) %s: Failed to truncate a file(%s); %s", VELK_HERE, filename, strerror(saved));
        }
        int n = size > 0 ? size : 0;
        printf("Size %d\n", n);
        const unsigned char* from = reinterpret_cast<const unsigned char*>(header);
        while (n > 0) {
            int written = file.write(from, static_cast<size_t>(n));
            if (written <= 0) {
                break;
            }
            n -= written;
            from += written;
        }
        file.close();
    }

    nlmsghdr* getHeader() { return header; }

private:
    static constexpr int HEADER = NLMSG_HDRLEN;

    static int lengthAsSize(__u32 len) { return len > static_cast<__u32>(INT_MAX) ? -1 : static_cast<int>(len); }

    nlmsghdr* header;
    int size;
};

} // namespace VELK
