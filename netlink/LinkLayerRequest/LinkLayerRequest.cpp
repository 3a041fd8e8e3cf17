// SPDX-License-Identifier: MIT
// Asks the kernel for every link and prints each link message with all of
// its attributes.
#include "../common/NetlinkRequestProgram.h"
#include <velk++/netlink/LinkLayerAttribute.h>
#include <velk++/netlink/LinkLayerMsg.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace VELK {

class LinkLayerRequest : public NetlinkDumpRequest<ifinfomsg, LinkLayerMsg, LinkLayerAttribute> {
public:
    explicit LinkLayerRequest(unsigned char family)
        : NetlinkDumpRequest(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ROOT, 1, 0) {
        body().family(family);
    }
    ~LinkLayerRequest() override { socketNetlink.close(); }
};

} // namespace VELK

int main() {
    return VELK::runDumpProgram([] {
        // Family 1 is not a link family; the kernel answers with all links.
        VELK::LinkLayerRequest request(1);
        request.send();
        request.recv();
    });
}
