// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/detail/TextOut.h>
#include <velk++/Exception.h>
#include <velk++/File.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/Pair.h>
#include <velk++/sys/RecordWalker.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VELK {

/// A view over the netlink messages of one buffer, positioned on one message
/// at a time.
///
///     0               4       6       8               12              16
///     +---------------+-------+-------+---------------+---------------+-----
///     |   nlmsg_len   | type  | flags |   nlmsg_seq   |   nlmsg_pid   | payload ...
///     +---------------+-------+-------+---------------+---------------+-----
///     |<-------------------- nlmsg_len, header included -------------------->|
///     the next message starts nlmsg_len bytes on, rounded up to 4
///
/// Ownership: a view never owns its bytes; the buffer belongs to the caller
/// and must outlive the view. `size` is the number of bytes from the current
/// message to the end of what the view may read; nlmsg_len comes from outside
/// and is believed only when ok() says it fits in those bytes. The current
/// message always has a whole 16-byte header to read: the buffer constructor
/// refuses fewer bytes, the record constructors are given a whole nlmsghdr,
/// and next() never moves onto fewer.
///
/// Errors: the constructors throw Exception ("Invalid arguments", "Invalid
/// argument"); save() throws on a file that cannot be created or written.
/// Malformed input never throws from the walk. Thread-safety: none; a view
/// and its buffer belong to one thread.
/// \ingroup netlink
class NetlinkMsgHeader : public CommonObject {
public:
    /// Over received bytes: `len` is what recv returned, at least a header.
    NetlinkMsgHeader(const char* buffer, int len)
        : header(reinterpret_cast<nlmsghdr*>(const_cast<char*>(buffer))), size(len) {
        // Fewer bytes than a header would leave nothing to read the fields
        // from; a negative length would pass the unsigned fit test below.
        if (buffer == nullptr || len < HEADER) {
            sys::reject(0, VELK_HERE, "Invalid arguments");
        }
    }

    /// Over one message whose storage holds nlmsg_len bytes (a request record).
    explicit NetlinkMsgHeader(nlmsghdr* hdr) : header(hdr), size(0) {
        if (hdr == nullptr) {
            sys::reject(0, VELK_HERE, "Invalid argument");
        }
        size = lengthAsSize(hdr->nlmsg_len);
    }

    /// Over one message record; throws when its nlmsg_len is 0 or past INT_MAX.
    explicit NetlinkMsgHeader(nlmsghdr& hdr) : header(&hdr), size(lengthAsSize(hdr.nlmsg_len)) {
        if (size <= 0) {
            sys::reject(0, VELK_HERE, "Invalid argument");
        }
    }

    /// The message type (nlmsg_type).
    __u16 type() { return header->nlmsg_type; }
    /// Sets the message type.
    void type(__u16 value) { header->nlmsg_type = value; }
    /// The message flags (nlmsg_flags).
    __u16 flags() { return header->nlmsg_flags; }
    /// Sets the message flags.
    void flags(__u16 value) { header->nlmsg_flags = value; }
    /// The sequence number (nlmsg_seq).
    __u32 seq() { return header->nlmsg_seq; }
    /// Sets the sequence number.
    void seq(__u32 value) { header->nlmsg_seq = value; }
    /// The sender's port id (nlmsg_pid).
    __u32 pid() { return header->nlmsg_pid; }
    /// Sets the port id.
    void pid(__u32 value) { header->nlmsg_pid = value; }

    /// The view's bytes plus the header length, as display() prints it: not
    /// nlmsg_len, which length(value) sets and getHeader()->nlmsg_len reads.
    /// The two differ on purpose: the printed length is the view's own (the
    /// bytes it was given plus a header), kept as the programs print it; code
    /// that needs the message's own length reads nlmsg_len.
    int length() { return size + HEADER; }
    /// Sets nlmsg_len (the message's length field; see length() for what it returns).
    void length(__u32 value) { header->nlmsg_len = value; }

    /// True on a done message; false when the view holds no whole header.
    bool isDone() { return size >= HEADER && header->nlmsg_type == NLMSG_DONE; }
    /// True on an error (or acknowledgement) message; false when the view holds no whole header.
    bool isError() { return size >= HEADER && header->nlmsg_type == NLMSG_ERROR; }

    /// The address 16 bytes after the header: the payload (not checked, see payload()).
    void* data() { return reinterpret_cast<char*>(header) + HEADER; }

    /// The payload when the current message fits in the view and holds at
    /// least `least` payload bytes, else null: the checked form of data().
    void* payload(size_t least) {
        if (!ok() || static_cast<size_t>(header->nlmsg_len) - HEADER < least) {
            return nullptr;
        }
        return data();
    }

    /// The error record, or null when this is no error message or the
    /// message is too short to hold one.
    nlmsgerr* errorMsg() {
        if (!isError()) {
            return nullptr;
        }
        return static_cast<nlmsgerr*>(payload(sizeof(nlmsgerr)));
    }

    /// Attribute bytes behind a fixed payload of msgSize bytes. The message
    /// is cut to the bytes of the view, so a length field that claims more
    /// than was received can never send a reader past them.
    int attributeLength(size_t msgSize) {
        long long bytes = 0;
        if (size >= HEADER) {
            bytes = header->nlmsg_len < static_cast<__u32>(size) ? header->nlmsg_len : size;
        }
        if (msgSize > static_cast<size_t>(INT_MAX)) {
            return -1;
        }
        return static_cast<int>(bytes - static_cast<long long>(msgSize) - HEADER);
    }

    /// 1 when the message fits: a whole header, and nlmsg_len within the bytes left.
    __u32 ok() { return size >= 0 && Walker::fits(header, static_cast<size_t>(size)) ? 1 : 0; }

    /// Moves to the following message. False at the end of the bytes, on a
    /// message that does not fit, and on the done message (which is then the
    /// current one, so a caller can still tell why the walk stopped). The view
    /// never moves onto fewer bytes than a header: it stays where it is with
    /// nothing left.
    bool next() {
        if (!ok()) {
            return false;
        }
        const size_t step = Walker::step(header->nlmsg_len, static_cast<size_t>(size));
        if (static_cast<size_t>(size) - step < static_cast<size_t>(HEADER)) {
            size = 0;
            return false;
        }
        size -= static_cast<int>(step);
        header = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(header) + step);
        return ok() && !isDone();
    }

    /// The name of a message type, "???" when it has none.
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

    /// Every flag name whose bit is set, joined by "|". The GET and NEW
    /// meanings of the high bits are both listed, so both are named.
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

    /// Prints the five header lines.
    void display() override {
        CharString names = getFlags(flags());
        // Put together and written at once: a dump prints them for every message.
        detail::TextOut<256> out;
        out.put("NLMSGHDR len:   ").number(static_cast<unsigned>(length()));
        out.put("\nNLMSGHDR type:  ").put(getType(type()));
        out.put("\nNLMSGHDR flags: ").put(names.toString());
        out.put("\nNLMSGHDR seq:   ").number(static_cast<unsigned>(seq()));
        out.put("\nNLMSGHDR pid:   ").number(static_cast<unsigned>(pid())).put('\n');
    }

    /// Writes exactly the current message (its nlmsg_len bytes, bounded by
    /// the view) to a new file of mode 0600 and prints "Size %d" with that
    /// count. The bytes behind the message belong to the next one and are not
    /// written. The file is not opened through a symbolic link and never waits
    /// for a FIFO reader, so a planted name cannot redirect the bytes; a
    /// failed, short or unclosable write throws.
    void save(const char* filename) {
        File file(filename);
        file.createNoFollow(0600);
        const int fd = file.getFD();
        // create() keeps the tail of an older, longer file; a saved message
        // must be exactly its bytes, also when a dump is run again. Only a
        // regular file has a length to cut (a device or a pipe has none).
        struct stat status;
        if (sys::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && sys::ftruncate(fd, 0) != 0) {
            int saved = errno;
            file.close();
            sys::fail(saved, VELK_HERE, "Failed to truncate a file(%s); ", filename);
        }
        int n = messageBytes();
        printf("Size %d\n", n);
        const unsigned char* from = reinterpret_cast<const unsigned char*>(header);
        int saved = 0;
        while (n > 0) {
            ssize_t written = sys::write(fd, from, static_cast<size_t>(n));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                // A write of 0 bytes makes no progress: taken as a full device.
                saved = written < 0 ? errno : ENOSPC;
                break;
            }
            n -= static_cast<int>(written);
            from += written;
        }
        // Closed here rather than by the File going: close(2) is where a
        // deferred write error shows.
        if (file.close() != 0 && saved == 0) {
            saved = errno;
        }
        if (saved != 0) {
            sys::fail(saved, VELK_HERE, "Failed to write a file(%s); ", filename);
        }
    }

    /// The current message's bytes as far as the view holds them: nlmsg_len
    /// when the message fits, else what is left of the view (0 with none).
    int messageBytes() {
        if (ok()) {
            return static_cast<int>(header->nlmsg_len);
        }
        return size > 0 ? size : 0;
    }

    /// The raw header of the current message (not owned).
    nlmsghdr* getHeader() { return header; }

private:
    using Walker = sys::RecordWalker<sys::NetlinkMessageRecord>;
    static constexpr int HEADER = NLMSG_HDRLEN;

    static int lengthAsSize(__u32 len) { return len > static_cast<__u32>(INT_MAX) ? -1 : static_cast<int>(len); }

    nlmsghdr* header;
    int size;
};

} // namespace VELK
