// SPDX-License-Identifier: MIT
// The answer to a change request (an acknowledgement or an error) as the
// change programs read it, and the same bytes as a dump answer, which an
// error message ends.
#include "netlink_support.h"

#include <velk++/netlink/LinkLayerAttribute.h>
#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NetlinkMsgError.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    if (size >= NLMSG_HDRLEN && size <= velkfuzz::MAX_DATAGRAM) {
        velkfuzz::Exact bytes(data, size);
        VELK::NetlinkMsgHeader header(bytes.data(), static_cast<int>(size));
        if (header.ok() && header.isError()) {
            VELK::NetlinkMsgError error(header.errorMsg());
            error.display();
        }
        fflush(stdout);
    }
    velkfuzz::dump<VELK::LinkLayerMsg, VELK::LinkLayerAttribute>(data, size);
    return 0;
}
