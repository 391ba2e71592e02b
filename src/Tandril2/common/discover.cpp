/*
 * Manages linkSpec records on the C heap and runs module discovery by handing a vDiscoveryRun to
 * the transport registered for a type. The transport offers each module it finds through
 * vDiscovery_Offer, which calls the caller's callback, counts the modules it marks found and
 * records a request to stop. The two find functions build on that enumeration, using a callback
 * that copies the first match into a new specifier the caller then owns.
 */
#include "Tandril2/common/discover.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Tandril2/common/vLinkTransport.h"
#include "Tandril2/common/vPlatform.h"
#include "base/Log.h"

namespace {

struct FindTarget {
    linkSpec* spec;
    bool anySerial; // the first module with a non-zero serial number
};

bool sFindCallback(const linkSpec* spec, bool* found, void* reference) {
    auto* target = static_cast<FindTarget*>(reference);
    // With anySerial, a zero serial number never matches; otherwise the match is against the
    // serial number sFind stored in the target before enumerating.
    const bool match =
        target->anySerial ? spec->serial_num != 0 : spec->serial_num == target->spec->serial_num;
    if (!match)
        return true;
    std::memcpy(target->spec, spec, sizeof(linkSpec));
    *found = true;
    // Returning false stops the enumeration, so only the first match is copied, and *found makes
    // the count 1, which sFind tests for success.
    return false;
}

linkSpec* sFind(uint32_t type, uint32_t serialNumber, bool anySerial, uint32_t netInterface) {
    linkSpec* spec = vLinkSpec_Create(type);
    if (spec == nullptr)
        return nullptr;
    spec->serial_num = serialNumber;
    FindTarget target{spec, anySerial};
    // A count of zero means nothing matched, so the specifier is freed and the pointer nulled; the
    // caller then receives null.
    if (vDiscovery_EnumerateModules(type, sFindCallback, &target, netInterface) == 0)
        vLinkSpec_Destroy(&spec);
    return spec;
}

} // namespace

const char* vLinkType_Name(uint32_t type) {
    static const char* const kNames[] = {"INVALID", "USB",        "TCPIP",        "SERIAL",
                                         "VETHER",  "VETHER_USB", "VETHER_TCPIP", "VETHER_SERIAL"};
    // Any value at or past the table's eight entries gives "unknown" instead of indexing out of
    // bounds.
    return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "unknown";
}

linkSpec* vLinkSpec_Create(uint32_t type) {
    // calloc zeroes the whole record, so both unions and port_name start cleared.
    auto* spec = static_cast<linkSpec*>(std::calloc(1, sizeof(linkSpec)));
    if (spec != nullptr)
        spec->type = type;
    return spec;
}

linkSpec* vLinkSpec_Copy(const linkSpec* spec) {
    if (spec == nullptr)
        return nullptr;
    auto* copy = static_cast<linkSpec*>(std::malloc(sizeof(linkSpec)));
    if (copy != nullptr)
        std::memcpy(copy, spec, sizeof(linkSpec));
    return copy;
}

vErr vLinkSpec_Destroy(linkSpec** spec) {
    if (spec == nullptr || *spec == nullptr)
        return vErrParam;
    std::free(*spec);
    *spec = nullptr;
    return vErrNone;
}

bool vDiscovery_Offer(vDiscoveryRun* run, const linkSpec* spec) {
    // Once the callback has asked to stop, later offers from the transport return false without
    // calling it again.
    if (run->stopped)
        return false;
    bool found = false;
    const bool goOn = run->callback(spec, &found, run->reference);
    // The count stops at 255 instead of wrapping to 0.
    if (found && run->count < UINT8_MAX)
        ++run->count;
    run->stopped = !goOn;
    return goOn;
}

uint8_t vDiscovery_EnumerateModules(uint32_t type, vDiscoveryCallback callback, void* reference,
                                    uint32_t netInterface) {
    if (callback == nullptr)
        return 0;
    vDiscoveryRun run{callback, reference, 0, false};
    const vLinkTransport* transport = vLinkTransport_Find(type);
    // An unregistered type, or a transport without a find function, leaves the count at 0.
    if (transport != nullptr && transport->find != nullptr)
        transport->find(type, &run, netInterface);
    return run.count;
}

linkSpec* vDiscovery_FindModule(uint32_t type, uint32_t serialNumber, uint32_t netInterface) {
    return sFind(type, serialNumber, false, netInterface);
}

linkSpec* vDiscovery_FindFirstModule(uint32_t type, uint32_t netInterface) {
    return sFind(type, 0, true, netInterface);
}

void vDiscovery_ReleaseUsb() {
    vPlatform.releaseUsb();
}
