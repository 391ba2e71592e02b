#include "Tandril2/share/vServedDiscovery.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <new>
#include <vector>

#include "Tandril2/common/vByteOrder.h"
#include "Tandril2/share/vMulticast.h"
#include "Tandril2/share/zBeaconInterface.h"
#include "base/Log.h"

namespace {

// The transports a server serves, and the kind each is announced as.
constexpr struct {
    // held is the transport a device link reports and served is the kind its server announces;
    // vDiscovery_ServedKind and vDiscovery_HeldKind map across this table in opposite directions.
    uint32_t held;
    uint32_t served;
} kServedKinds[] = {{USB, VETHER_USB}, {TCPIP, VETHER_TCPIP}, {SERIAL, VETHER_SERIAL}};

constexpr int kMaxInterfaces = 50;
// Each attempt is one receive of up to kBeaconReceiveMs, so with no traffic the beacon listens for
// about 22 × 100 ms = 2.2 s; every message received also uses up an attempt.
constexpr int kBeaconAttempts = 22;
constexpr int kBeaconReceiveMs = 100;

// When inet_pton fails, `a` stays zeroed, so text that does not parse yields 0.
uint32_t sAddress(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Both 0 and loopback select local mode.
bool sIsNoInterface(uint32_t netInterface) {
    return netInterface == 0 || netInterface == htonl(INADDR_LOOPBACK);
}

// The specifiers one vEther discovery has passed on, so that a server heard twice
// (it answers every beacon, every 100 ms) reaches the callback once.
class SeenList {
public:
    // Linear scan that compares serial number, address, port and type only; two specifiers
    // differing in other fields count as the same server.
    bool isNew(const linkSpec& spec) const {
        for (const linkSpec& s : seen_) {
            if (s.serial_num == spec.serial_num && s.ip_address == spec.ip_address &&
                s.ip_port == spec.ip_port && s.type == spec.type)
                return false;
        }
        return true;
    }
    void add(const linkSpec& spec) {
        try {
            seen_.push_back(spec);
        } catch (const std::bad_alloc&) {
            // Without memory the worst case is one more call for the same server.
        }
    }

private:
    std::vector<linkSpec> seen_;
};

// Finds servers on this machine: each holds one slot's query port, which the
// operating system refuses to bind a second time.
void sFindLinkSpecsMulticast(vDiscoveryRun* run, bool localMode) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    const uint32_t group = sAddress(kVEtherGroup);
    SeenList seen;
    for (int slot = 0; slot < kVEtherSlots && !run->stopped; ++slot) {
        const auto queryPort = static_cast<uint16_t>(kVEtherQueryPort + slot);
        // A receiver binds without address reuse, so success means no server holds this slot; the
        // probe is released at once so the slot stays free.
        vMulticast* probe = vMulticast_Create(loopback, group, queryPort, false);
        if (probe != nullptr) {
            vMulticast_Destroy(&probe); // nobody holds the slot
            continue;
        }
        // The reply receiver is bound before the query goes out, so a reply that comes quickly is
        // not lost.
        vMulticast* receiver = vMulticast_Create(
            loopback, group, static_cast<uint16_t>(kVEtherReplyPort + slot), false);
        vMulticast* sender = vMulticast_Create(loopback, group, queryPort, true);
        if (receiver != nullptr && sender != nullptr) {
            uint8_t query[4];
            vByteOrder_PutLE32(query, kVEtherQueryValue);
            // Room for more than a specifier, so that a longer datagram shows as such.
            alignas(linkSpec) uint8_t reply[2 * sizeof(linkSpec)];
            // The receive happens only when all 4 query bytes were sent; otherwise n keeps the
            // send result and ends up in the error trace.
            int n = vMulticast_Send(sender, query, sizeof(query));
            if (n == static_cast<int>(sizeof(query)))
                n = vMulticast_Receive(receiver, reply, sizeof(reply));
            // An exact length is required: a time-out gives -1, and an oversized datagram fills
            // more than sizeof(linkSpec) bytes of the doubled buffer, so both are rejected.
            if (n == static_cast<int>(sizeof(linkSpec))) {
                linkSpec spec;
                std::memcpy(&spec, reply, sizeof(spec));
                vTrace(
                    vTRACE_DISCOVERY,
                    "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
                    spec.serial_num, spec.ip_port, spec.ip_address, spec.type);
                // In local mode only servers announcing the loopback address are offered.
                if (localMode && spec.ip_address != loopback) {
                    vTrace(vTRACE_DISCOVERY, "We are in local mode, ignoring(2)");
                } else if (seen.isNew(spec)) {
                    seen.add(spec);
                    vDiscovery_Offer(run, &spec);
                }
            } else {
                vTrace(vTRACE_DISCOVERY, "Unknown Error sending request message: %d\n", n);
            }
        }
        // Both are destroyed whether or not they were created; a null endpoint only yields -2.
        vMulticast_Destroy(&receiver);
        vMulticast_Destroy(&sender);
    }
}

// Finds servers on one network interface by their UDP beacons.
void _findLinkSpecs_beacon(vDiscoveryRun* run, const char* interfaceText, bool localMode) {
    // Sets the beacon interface and locks it; every return after this restores and unlocks it.
    if (!zBeaconInterface_backupSetAndLock(interfaceText))
        return;
    // The tool keeps its own signal handling; CZMQ must not take SIGINT/SIGTERM.
    zsys_handler_set(nullptr);
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) {
        zBeaconInterface_restoreAndUnlock();
        return;
    }
    // CONFIGURE answers with the host name the beacon bound to, which is read next.
    zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(kBeaconPort));
    char* hostname = zstr_recv(beacon);
    vTrace(vTRACE_DISCOVERY, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n",
           hostname ? hostname : "", kBeaconPort);
    // An empty host name means no interface can carry beacons.
    if (hostname != nullptr && *hostname != '\0') {
        // Lets local mode also accept servers that announce this machine's own interface address.
        const uint32_t ownAddress = sAddress(hostname);
        zsock_send(beacon, "sbi", "PUBLISH", kBeaconSearchText, std::strlen(kBeaconSearchText),
                   kBeaconIntervalMs);
        // The empty filter takes every beacon; the size check below discards any payload that is
        // not exactly a linkSpec.
        zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
        zsock_set_rcvtimeo(beacon, kBeaconReceiveMs);
        SeenList seen;
        for (int attempt = 0; attempt < kBeaconAttempts && !run->stopped; ++attempt) {
            char* sender = zstr_recv(beacon);
            // A receive time-out returns null and still counts as an attempt.
            if (sender == nullptr)
                continue;
            zframe_t* payload = zframe_recv(beacon);
            if (payload != nullptr && zframe_size(payload) == sizeof(linkSpec)) {
                linkSpec spec;
                std::memcpy(&spec, zframe_data(payload), sizeof(spec));
                vTrace(vTRACE_DISCOVERY,
                       "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: %d - "
                       "Model: %d\n",
                       spec.serial_num, spec.ip_port, spec.ip_address, spec.type, spec.model);
                if (localMode && spec.ip_address != htonl(INADDR_LOOPBACK) &&
                    spec.ip_address != ownAddress) {
                    vTrace(vTRACE_DISCOVERY, "We are in local mode, ignoring(1)");
                } else if (seen.isNew(spec)) {
                    seen.add(spec);
                    vDiscovery_Offer(run, &spec);
                }
            }
            zframe_destroy(&payload);
            zstr_free(&sender);
        }
        vTrace(vTRACE_DISCOVERY, "Done with discovery");
        // Publishing is stopped before the actor is destroyed below.
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zstr_free(&hostname);
    zactor_destroy(&beacon);
    zBeaconInterface_restoreAndUnlock();
}

} // namespace

void vDiscovery_FindServed(uint32_t, vDiscoveryRun* run, uint32_t netInterface) {
    const bool localMode = sIsNoInterface(netInterface);
    uint32_t interfaces[kMaxInterfaces];
    const int count = vDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    vTrace(vTRACE_DISCOVERY, "vDiscovery_Enumerate_vEtherModules found count: %d\n", count);
    char text[INET_ADDRSTRLEN];
    if (localMode || count == 0) {
        sFindLinkSpecsMulticast(run, true);
    } else if (vDiscovery_ConvertIPv4Interface(netInterface, text, sizeof(text)) > 0) {
        vTrace(vTRACE_DISCOVERY, "New Interface: %s\n", text);
        _findLinkSpecs_beacon(run, text, false);
    }
}

uint8_t vDiscovery_Enumerate_vEtherModules(vDiscoveryCallback callback, void* reference,
                                           uint32_t netInterface) {
    // A null callback returns 0 without searching.
    if (callback == nullptr)
        return 0;
    vDiscoveryRun run{callback, reference, 0, false};
    vDiscovery_FindServed(VETHER, &run, netInterface);
    return run.count;
}
int vDiscovery_GetIPv4Interfaces(uint32_t* addresses, int capacity) {
    if (addresses == nullptr || capacity <= 0)
        return 0;
    ziflist_t* list = ziflist_new();
    if (list == nullptr)
        return 0;
    int count = 0;
    // Stops at capacity; an entry whose address is not IPv4 dotted text is skipped without using
    // up a place.
    for (const char* name = ziflist_first(list); name != nullptr && count < capacity;
         name = ziflist_next(list)) {
        in_addr a{};
        if (inet_pton(AF_INET, ziflist_address(list), &a) == 1)
            addresses[count++] = a.s_addr;
    }
    ziflist_destroy(&list);
    return count;
}

int vDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    // A buffer smaller than INET_ADDRSTRLEN is refused even when the text would fit.
    if (buffer == nullptr || size < INET_ADDRSTRLEN)
        return 0;
    in_addr a{};
    a.s_addr = address;
    if (inet_ntop(AF_INET, &a, buffer, static_cast<socklen_t>(size)) == nullptr)
        return 0;
    return static_cast<int>(std::strlen(buffer));
}

uint32_t vDiscovery_ServedKind(uint32_t type) {
    for (const auto& kind : kServedKinds)
        if (kind.held == type)
            return kind.served;
    // An unserved transport gives INVALID, which vServer_Create treats as unhandled.
    return INVALID;
}

uint32_t vDiscovery_HeldKind(uint32_t type) {
    for (const auto& kind : kServedKinds)
        if (kind.served == type)
            return kind.held;
    // Unlike vDiscovery_ServedKind, an unknown type is returned unchanged, so a held transport
    // such as USB maps to itself.
    return type;
}
