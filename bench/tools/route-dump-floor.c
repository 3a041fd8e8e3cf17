/* The floor of an IPv4 route dump: ask the kernel for every route and
 * receive until the end of the dump, looking at nothing but the message
 * types. What is left is the kernel's own cost and the copies to us.
 *
 *   velk-bench-route-dump-floor      prints the number of routes
 */
#define _GNU_SOURCE
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(void) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    struct {
        struct nlmsghdr header;
        struct rtmsg route;
    } request;
    memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    if (send(fd, &request, sizeof(request), 0) != (ssize_t)sizeof(request)) {
        perror("send");
        return 1;
    }
    static char buffer[32768];
    unsigned long routes = 0;
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0) {
            perror("recv");
            return 1;
        }
        size_t left = (size_t)got;
        for (struct nlmsghdr* m = (struct nlmsghdr*)buffer; NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_type == NLMSG_DONE) {
                printf("%lu\n", routes);
                return fflush(stdout) == 0 ? 0 : 1;
            }
            if (m->nlmsg_type == NLMSG_ERROR) {
                fprintf(stderr, "the kernel refused the dump\n");
                return 1;
            }
            if (m->nlmsg_type == RTM_NEWROUTE) {
                routes++;
            }
        }
    }
}
