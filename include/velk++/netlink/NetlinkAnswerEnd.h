// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeValue.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <string>

namespace VELK {

/// The end of a netlink answer: the errno of an NLMSG_DONE or NLMSG_ERROR
/// message (0 for success) and the kernel's extended-acknowledgement text.
///
///   NLMSG_DONE:  nlmsghdr | int32 error | [ext-ack attrs]
///   NLMSG_ERROR: nlmsghdr | nlmsgerr (error, request header) | [request payload
///                unless NLM_F_CAPPED] | [ext-ack attrs when NLM_F_ACK_TLVS]
///
/// Read within the message's own length, which the caller's walk has checked
/// against the bytes it holds. Nothing throws; a plain function.
/// \ingroup netlink
struct NetlinkAnswerEnd {
    /// The errno message carries (its header is header); the ext-ack text, when
    /// given, goes to text (left as it is otherwise). EBADMSG for an error
    /// message too short for its nlmsgerr, or a code that is no errno.
    static int read(const char* message, const nlmsghdr& header, std::string& text) {
        const size_t length = header.nlmsg_len;
        const char* payload = message + NLMSG_HDRLEN;
        const size_t available = length - NLMSG_HDRLEN;
        int32_t code = 0;
        size_t tlvs = 0;
        if (header.nlmsg_type == NLMSG_DONE) {
            if (available >= sizeof(code)) {
                memcpy(&code, payload, sizeof(code));
            }
            tlvs = NLMSG_ALIGN(sizeof(code));
        } else {
            if (available < sizeof(nlmsgerr)) {
                return EBADMSG;
            }
            nlmsgerr error;
            memcpy(&error, payload, sizeof(error));
            code = error.error;
            tlvs = sizeof(nlmsgerr);
            if ((header.nlmsg_flags & NLM_F_CAPPED) == 0) {
                // The whole request follows; its header is inside nlmsgerr.
                size_t request = error.msg.nlmsg_len >= NLMSG_HDRLEN ? error.msg.nlmsg_len - NLMSG_HDRLEN : 0;
                tlvs += NLMSG_ALIGN(request);
            }
        }
        if ((header.nlmsg_flags & NLM_F_ACK_TLVS) != 0 && tlvs < available) {
            for (const NetlinkAttributeValue& attr : NetlinkAttributeNest(payload + tlvs, available - tlvs)) {
                if (attr.type() == NLMSGERR_ATTR_MSG) {
                    text = attr.string();
                }
            }
        }
        // The kernel sends a negative errno; anything else is taken as it comes.
        // INT32_MIN has no positive side, and is no errno either.
        if (code == INT32_MIN) {
            return EBADMSG;
        }
        return code < 0 ? -code : code;
    }
};

} // namespace VELK
