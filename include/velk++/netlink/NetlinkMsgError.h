// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/sys/Error.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>

namespace VELK {

/// Prints the kernel's answer to a request: an acknowledgement (error 0) or
/// a refusal (a negated errno), with the header of the request it answers.
///
///   0               4                                   20
///   +---------------+-----------------------------------+-----
///   |  error (s32)  | copy of the request's nlmsghdr    | (request payload, extended ack)
///   +---------------+-----------------------------------+-----
///
/// The record lies in the caller's receive buffer and is not owned.
///
/// Errors: none; a null record prints nothing. Thread-safety: none.
/// \ingroup netlink
class NetlinkMsgError : public CommonObject {
public:
    /// Builds the object.
    explicit NetlinkMsgError(nlmsgerr* error) : _error(error) {}
    /// Nothing to free: nothing is owned.
    ~NetlinkMsgError() override {}

    /// Prints the record's lines (for a message: its fields, then its stored attributes).
    void display() override {
        if (_error == nullptr) {
            return;
        }
        // The number comes from outside: negating INT_MIN would overflow.
        int number = _error->error == INT_MIN ? INT_MAX : -_error->error;
        printf("Message :%s\n", sys::errorText(number));
        printf("NLMSGERR errno:%d\n", _error->error);
        printf("NLMSGERR len:   %u\n", static_cast<unsigned>(_error->msg.nlmsg_len));
        printf("NLMSGERR type:  %s\n", NetlinkMsgHeader::getType(_error->msg.nlmsg_type));
        CharString names = NetlinkMsgHeader::getFlags(_error->msg.nlmsg_flags);
        printf("NLMSGERR flags: %s\n", names.toString() != nullptr ? names.toString() : "");
        printf("NLMSGERR seq:   %u\n", static_cast<unsigned>(_error->msg.nlmsg_seq));
        printf("NLMSGERR pid:   %u\n", static_cast<unsigned>(_error->msg.nlmsg_pid));
    }

private:
    nlmsgerr* _error;
};

} // namespace VELK
