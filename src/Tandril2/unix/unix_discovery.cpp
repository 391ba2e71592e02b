/*
 * Finds modules for a discovery run and hands each one to vDiscovery_Offer as a linkSpec. The USB
 * path walks the modules that the tdusb driver reports, and it stops the walk as soon as an offer
 * is refused. The TCP/IP path binds a listener on the reply port before it sends the multicast
 * query, so something is already listening when an answer arrives. It then reads replies until the
 * run stops, the line goes quiet or the query's time runs out. Both paths check run->stopped,
 * which is the only state they share with the caller.
 */
#include "Tandril2/unix/unix_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Tandril2/common/vByteOrder.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/unix/tdusb_driver.h"

namespace {

// SO_RCVTIMEO applies to each recvfrom on its own, so this is the gap allowed between replies, not
// the length of the whole query.
constexpr int kReplyTimeoutS = 2;
// Replies keep a query going for two more seconds each; a peer that never stops
// answering must not keep it going for ever.
constexpr uint64_t kQueryLimitMs = 10000;
// A reply that does not reach the serial number does not name a module.
constexpr size_t kReplyMinimum = 8;
// The model byte sits past kReplyMinimum, so a reply of 8 to 12 bytes still names a module but
// leaves the model at its preset 0xFF.
constexpr size_t kReplyModelOffset = 12;

// One request through one interface, on a socket of its own. True when it went out.
bool sSendQuery(in_addr through) {
    // Each interface gets a fresh socket, because IP_MULTICAST_IF sets the outgoing interface for
    // the whole socket.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kTcpipQueryPort);
    inet_pton(AF_INET, kTcpipQueryGroup, &group.sin_addr);
    uint8_t query[kTcpipQuerySize] = {0x01};
    // The chain stops at the first failing step. A sendto that puts out fewer than kTcpipQuerySize
    // bytes also counts as a failure, and the socket is closed on every outcome.
    const bool sent =
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof(through)) == 0 &&
        ::sendto(fd, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)) ==
            static_cast<ssize_t>(sizeof(query));
    ::close(fd);
    return sent;
}

// Through the given interface, or through every IPv4 interface but loopback.
bool sSendQueries(uint32_t netInterface, bool anyInterface) {
    if (!anyInterface)
        return sSendQuery(in_addr{netInterface});
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return sSendQuery(in_addr{htonl(INADDR_ANY)});
    bool sent = false;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        // Loopback and unassigned addresses are skipped; if no other address remains, nothing is
        // sent and the caller never listens.
        if (address.s_addr == htonl(INADDR_LOOPBACK) || address.s_addr == htonl(INADDR_ANY))
            continue;
        // The send comes before the || so that it runs for every interface, even after one has
        // succeeded; the result is true if any send went out.
        sent = sSendQuery(address) || sent;
    }
    ::freeifaddrs(list);
    return sent;
}

} // namespace

void _findLinkSpecs_usb(uint32_t type, vDiscoveryRun* run) {
    struct Offer {
        uint32_t type;
        vDiscoveryRun* run;
    } offer{type, run};
    if (run->stopped)
        return;
    tdusb_scan_modules(
        [](libusb_device*, libusb_device_handle*, uint32_t serial, uint16_t product,
           void* reference) {
            auto* to = static_cast<Offer*>(reference);
            linkSpec spec{};
            spec.type = to->type;
            spec.serial_num = serial;
            spec.usb_id = serial;
            // Only the low byte of the product id becomes the model.
            spec.model = product & 0xFF;
            // A refused offer returns Stop, which ends the scan at that module.
            return vDiscovery_Offer(to->run, &spec) ? tdusbScanStep::Next : tdusbScanStep::Stop;
        },
        &offer);
}

void _findLinkSpecs_tcpip(vDiscoveryRun* run, uint32_t netInterface) {
    // Zero and the loopback address both mean every interface: the listener takes replies on any
    // address, and queries go out through each non-loopback IPv4 interface.
    const bool anyInterface = netInterface == 0 || netInterface == htonl(INADDR_LOOPBACK);
    const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return;
    const int on = 1;
    const timeval timeout{kReplyTimeoutS, 0};
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kTcpipReplyPort);
    local.sin_addr.s_addr = anyInterface ? htonl(INADDR_ANY) : netInterface;
    const bool bound =
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
        ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
    if (bound && sSendQueries(netInterface, anyInterface)) {
        const uint64_t start = vTime_GetMSTicks();
        // Each reply starts a new two-second wait, and this check caps the whole loop at ten
        // seconds. With replies every second the loop ends at 10 s, while a single reply at 1 s
        // ends it at about 3 s.
        while (!run->stopped && vTime_GetMSTicks() - start < kQueryLimitMs) {
            // Fields a short reply does not reach read as zero, the model as unknown.
            uint8_t reply[kTcpipQuerySize] = {};
            reply[kReplyModelOffset] = 0xFF;
            sockaddr_in from{};
            socklen_t fromSize = sizeof(from);
            const ssize_t got = ::recvfrom(listener, reply, sizeof(reply), 0,
                                           reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break; // the time-out ends the query
            if (static_cast<size_t>(got) < kReplyMinimum)
                continue;
            linkSpec spec{};
            spec.type = TCPIP;
            spec.serial_num = vByteOrder_GetLE32(&reply[4]);
            // The byte at offset 1 is stored as both module and router, and the module's serial
            // doubles as the router serial.
            spec.module = reply[1];
            spec.router = reply[1];
            spec.router_serial_num = spec.serial_num;
            spec.model = reply[kReplyModelOffset];
            spec.ip_address = from.sin_addr.s_addr;
            // The serial at offsets 4..7 and the port at offsets 2..3 are read little-endian; the
            // address comes from the sender, not from the payload.
            spec.ip_port = vByteOrder_GetLE16(&reply[2]);
            vDiscovery_Offer(run, &spec);
        }
    }
    ::close(listener);
}
