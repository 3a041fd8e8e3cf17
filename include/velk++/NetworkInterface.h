// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/KernelNames.h>
#include <velk++/SocketDatagram.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <velk++/detail/CString.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>

namespace VELK {

/// Everything the interface ioctls tell about one interface: its IPv4
/// addresses, hardware address, flags, index and MTU, all asked at
/// construction. The first query that fails throws, so an interface
/// without an IPv4 address is not made.
///
/// Ownership: owns the UDP socket it asks through (closed with the object)
/// and holds every answer by value.
///
/// Errors: a null name or one longer than MAX_NAME throws "Invalid argument
/// %s"; each query throws its own "Failed to get ..." message; socket
/// creation throws as Socket does. Nothing asserts.
///
/// Thread-safety: none; one object serves one thread (the queries share one
/// request record).
/// \ingroup sockets
class NetworkInterface : public SocketDatagram {
public:
    /// The longest interface name the kernel keeps (IFNAMSIZ less the NUL);
    /// a longer one would be cut and could name another interface.
    static constexpr size_t MAX_NAME = IFNAMSIZ - 1;

    /// Asks every fact of the interface called ifname, in the order of the
    /// getters below; throws on a bad name or at the first failed query.
    explicit NetworkInterface(const char* ifname)
        : SocketDatagram(INET, IPPROTO_UDP), family(AF_INET), flags(0), ifindex(0), mtu(0) {
        memset(name, 0, sizeof(name));
        memset(&request, 0, sizeof(request));
        memset(&ifAddr, 0, sizeof(ifAddr));
        memset(&dstAddr, 0, sizeof(dstAddr));
        memset(&broadAddr, 0, sizeof(broadAddr));
        memset(&netmask, 0, sizeof(netmask));
        memset(&hardwareAddr, 0, sizeof(hardwareAddr));
        if (ifname == nullptr || strlen(ifname) > MAX_NAME) {
            sys::reject(0, VELK_HERE, "Invalid argument %s",
                        ifname != nullptr ? tool::escapeText(ifname).c_str() : "(null)");
        }
        snprintf(name, sizeof(name), "%s", ifname);
        snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", ifname);
        request.ifr_addr.sa_family = family;
        getIfAddr();
        getDstAddr();
        getBroadAddr();
        getNetmask();
        getHardwareAddr();
        getFlags();
        getIfindex();
        getMtu();
    }

    /// Asks the IPv4 address (SIOCGIFADDR); throws "Failed to get address".
    void getIfAddr() {
        if (ioctl(SIOCGIFADDR, &request) < 0) {
            sys::reject(0, VELK_HERE, "Failed to get address");
        }
        ifAddr = request.ifr_addr;
    }

    /// Asks the peer address (SIOCGIFDSTADDR); throws "Failed to get address".
    void getDstAddr() {
        if (ioctl(SIOCGIFDSTADDR, &request) < 0) {
            sys::reject(0, VELK_HERE, "Failed to get address");
        }
        dstAddr = request.ifr_dstaddr;
    }

    /// Asks the broadcast address (SIOCGIFBRDADDR); throws "Failed to get address".
    void getBroadAddr() {
        if (ioctl(SIOCGIFBRDADDR, &request) < 0) {
            sys::reject(0, VELK_HERE, "Failed to get address");
        }
        broadAddr = request.ifr_broadaddr;
    }

    /// Asks the netmask (SIOCGIFNETMASK); throws "Failed to get address".
    void getNetmask() {
        if (ioctl(SIOCGIFNETMASK, &request) < 0) {
            sys::reject(0, VELK_HERE, "Failed to get address");
        }
        netmask = request.ifr_netmask;
    }

    /// Asks the hardware address (SIOCGIFHWADDR); throws "Failed to get hardware address".
    void getHardwareAddr() {
        if (ioctl(SIOCGIFHWADDR, &request) < 0) {
            sys::reject(0, VELK_HERE, "Failed to get hardware address");
        }
        hardwareAddr = request.ifr_hwaddr;
    }

    /// Asks the flags word (SIOCGIFFLAGS); throws "Failed to get ifflags address".
    void getFlags() {
        if (ioctl(SIOCGIFFLAGS, &request) < 0) {
            sys::reject(0, VELK_HERE, "Failed to get ifflags address");
        }
        flags = request.ifr_flags;
    }

    /// Asks the interface index (SIOCGIFINDEX); throws "Failed to get ivalue".
    void getIfindex() {
        if (ioctl(SIOCGIFINDEX, &request) < 0) {
            sys::reject(0, VELK_HERE, "Failed to get ivalue");
        }
        ifindex = request.ifr_ifindex;
    }

    /// Asks the MTU (SIOCGIFMTU); throws "Failed to get mtu".
    void getMtu() {
        if (ioctl(SIOCGIFMTU, &request) < 0) {
            sys::reject(0, VELK_HERE, "Failed to get mtu");
        }
        mtu = request.ifr_mtu;
    }

    /// The interface called ifname; throws as the C-string form.
    explicit NetworkInterface(std::string_view ifname) : NetworkInterface(detail::cString(ifname).c_str()) {}

    /// The interface name, owned by the object.
    const char* getName() const { return name; }
    /// The interface name as a std::string.
    std::string getNameString() const { return name; }
    /// The IPv4 address as the kernel gave it.
    const sockaddr& getIfAddrRecord() const { return ifAddr; }
    /// The peer address as the kernel gave it.
    const sockaddr& getDstAddrRecord() const { return dstAddr; }
    /// The broadcast address as the kernel gave it.
    const sockaddr& getBroadAddrRecord() const { return broadAddr; }
    /// The netmask as the kernel gave it.
    const sockaddr& getNetmaskRecord() const { return netmask; }
    /// The hardware address (its bytes in sa_data).
    const sockaddr& getHardwareAddrRecord() const { return hardwareAddr; }
    /// The flags word as the kernel's unsigned bits (never sign-extended).
    int getFlagsValue() const { return static_cast<int>(static_cast<unsigned short>(flags)); }
    /// The interface index.
    int getIndex() const { return ifindex; }
    /// The MTU in bytes.
    int getMtuValue() const { return mtu; }

    /// The text of one of the address answers ("" when it has none).
    CharString addressText(const sockaddr& addr) {
        char text[20] = {0};
        addressText(addr, text, sizeof(text));
        return CharString(text, true);
    }

    /// The IFF_* names of the bits set in flags, in table order, joined by "|".
    static CharString flagNames(int flags) {
        return names::joinFlags(names::LINK_FLAGS, &names::LinkFlagRow::ifr, static_cast<unsigned int>(flags),
                                names::LINK_FLAG_ORDER_IFR,
                                sizeof(names::LINK_FLAG_ORDER_IFR) / sizeof(names::LINK_FLAG_ORDER_IFR[0]));
    }

    /// Prints the addresses, hardware address, flag names, index and MTU.
    void display() override {
        char text[20];
        printf("Ifaddr:  %s\n", addressText(ifAddr, text, sizeof(text)));
        printf("Dstaddr: %s\n", addressText(dstAddr, text, sizeof(text)));
        printf("BroadAddr: %s\n", addressText(broadAddr, text, sizeof(text)));
        printf("HardwareAddr:");
        size_t size = family == AF_INET ? 6 : sizeof(hardwareAddr.sa_data);
        Bytes hardware(reinterpret_cast<unsigned char*>(hardwareAddr.sa_data), size, ':');
        hardware.display();
        CharString names = flagNames(getFlagsValue());
        printf("Flags: %s\n", names.getContents() != nullptr ? names.getContents() : "");
        printf("Ifindex: %d\n", ifindex);
        printf("Mtu:     %d\n", mtu);
    }

protected:
    /// Writes the text of addr into text (size bytes); "" when it has none. Returns text.
    const char* addressText(const sockaddr& addr, char* text, size_t size) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&addr);
        if (inet_ntop(family, &in->sin_addr, text, static_cast<socklen_t>(size)) == nullptr) {
            text[0] = 0;
        }
        return text;
    }

    unsigned char family;    ///< AF_INET: the family of the addresses asked for
    char name[IFNAMSIZ + 1]; ///< the interface name and its NUL
    ifreq request;           ///< the request record every query reuses
    sockaddr ifAddr;         ///< the answer of getIfAddr()
    sockaddr dstAddr;        ///< the answer of getDstAddr()
    sockaddr broadAddr;      ///< the answer of getBroadAddr()
    sockaddr netmask;        ///< the answer of getNetmask()
    sockaddr hardwareAddr;   ///< the answer of getHardwareAddr()
    short flags;             ///< the answer of getFlags()
    int ifindex;             ///< the answer of getIfindex()
    int mtu;                 ///< the answer of getMtu()
};

} // namespace VELK
