// Listing modules: those attached directly (USB, TCP/IP) and those behind a router.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "Tandril2/common/discover.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vVersion.h"
#include "Tandril2/objects/I2CClass.h"
#include "Tandril2/objects/Link.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"
#include "base/Log.h"
#include "updater/Updater.h"
#include "updater/UpdaterSupport.h"

using Vornic::Tandril::I2CClass;
using Vornic::Tandril::Module;
using Vornic::Tandril::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

// Discovery is not tied to any one interface.
const uint32_t kAnyInterface = htonl(INADDR_LOOPBACK);

// Module address every directly attached module answers on before it is asked its own.
constexpr uint8_t kDirectAddress = 2;

// Module-information query for the firmware build number.
constexpr unsigned char kBuildQuery = 0xFF;

// The device name is stored by firmware 2.10.4 and later.
constexpr uint8_t kNameMajor = 2, kNameMinor = 10, kNamePatch = 4;
// Size of the buffer handed to getName; at most this many name bytes are read.
constexpr size_t kNameCapacity = 32;

// Candidate addresses on a router's I2C network: every even address 2..252.
constexpr uint8_t kFirstNetworkAddress = 2;
constexpr uint8_t kLastNetworkAddress = 252;
constexpr uint8_t kI2CSpeedCode = 3;

// Carries the serial looked for into _discovered_link and brings back the link type; type stays
// INVALID until a match is seen.
struct LinkSearch {
    uint32_t serial = 0;
    uint32_t type = INVALID;
};

// Enumeration callback that appends every module reported. It returns true, which is what
// _discovered_link returns for a non-match to keep the enumeration going.
bool _discovered_device(const linkSpec* spec, bool* found, void* reference) {
    auto* list = static_cast<std::vector<DeviceInfo>*>(reference);
    DeviceInfo info;
    info.spec = *spec;
    list->push_back(info);
    *found = true;
    return true;
}

// Stops the enumeration (returns false) at the first module with the wanted serial; any other
// module returns true so the search continues.
bool _discovered_link(const linkSpec* spec, bool* found, void* reference) {
    auto* search = static_cast<LinkSearch*>(reference);
    if (spec->serial_num != search->serial)
        return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
             int(spec->type));
    search->type = spec->type;
    *found = true;
    return false;
}

// USB first, then TCP/IP; INVALID when neither reaches the module.
uint32_t _discover_link_type(uint32_t serial) {
    // USB is tried before TCP/IP, so a module reachable both ways reports USB.
    for (uint32_t type : {uint32_t(USB), uint32_t(TCPIP)}) {
        // A fresh search per link type, so a result from one type cannot leak into the next.
        LinkSearch search{serial, INVALID};
        vDiscovery_EnumerateModules(type, _discovered_link, &search, kAnyInterface);
        if (search.type != INVALID)
            return search.type;
    }
    return INVALID;
}

// Returns 0 for any failure, so a 0 build means "unknown". The reply must be 6 bytes: the 2
// matched header bytes, then the build as a big-endian 32-bit number. For example, bytes 2..5 = 00
// 00 04 D2 give 1234.
uint32_t _get_build_number(Module& module) {
    Vornic::Tandril::Link* link = module.getLink();
    if (link == nullptr)
        return 0;
    const uint8_t address = module.getModuleAddress();
    const unsigned char request[1] = {kBuildQuery};
    if (link->sendPacket(address, cmdMODULE_INFO, 1, request) != vErrNone)
        return 0;
    const unsigned char match[2] = {cmdMODULE_INFO, kBuildQuery};
    unsigned char reply[28];
    // Length goes in as 2, the size of match, and must come back as 6 for the reply to be
    // accepted.
    unsigned char length = 2;
    if (link->receivePacket(address, match, &length, reply) != vErrNone || length != 6)
        return 0;
    return (uint32_t(reply[2]) << 24) | (uint32_t(reply[3]) << 16) | (uint32_t(reply[4]) << 8) |
           uint32_t(reply[5]);
}

// Fills the version, then the module and router addresses. It stops at the first error, so fields
// after a failing call keep their earlier values.
vErr _get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t packed = 0;
    vErr err = system.getVersion(&packed);
    if (err != vErrNone)
        return err;
    // The patch part is kept at full width here, while major and minor are narrowed to 8 bits;
    // _get_device_name narrows the patch only for its comparison.
    info.versionMajor = static_cast<uint8_t>(vVersion_ParseMajor(packed));
    info.versionMinor = static_cast<uint8_t>(vVersion_ParseMinor(packed));
    info.versionPatch = vVersion_ParsePatch(packed);
    uint8_t address = 0;
    if ((err = system.getModule(&address)) != vErrNone)
        return err;
    info.spec.module = address;
    if ((err = system.getRouter(&address)) != vErrNone)
        return err;
    info.spec.router = address;
    return vErrNone;
}

// On firmware older than 2.10.4 no name is asked for: it returns vErrNone and leaves deviceName
// unchanged.
vErr _get_device_name(Module& module, DeviceInfo& info) {
    if (!vVersion_IsAtLeastCompare(info.versionMajor, info.versionMinor,
                                   static_cast<uint8_t>(info.versionPatch), kNameMajor, kNameMinor,
                                   kNamePatch))
        return vErrNone;
    SystemClass system;
    system.init(&module, 0);
    unsigned char name[kNameCapacity];
    size_t count = 0;
    // count receives the number of bytes written, and exactly that many are copied, so the name
    // needs no terminator.
    const vErr err = system.getName(name, sizeof name, &count);
    if (err == vErrNone)
        info.deviceName.assign(reinterpret_cast<const char*>(name), count);
    return err;
}

} // namespace

// Applied to each module before it connects: Ethernet off, no fallback, local only. Most callers
// abandon the module when this fails.
vErr _disableEther(Module& module, UpdaterDisplayInterface& display) {
    vEtherConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    const vErr err = module.setConfig(config);
    if (err != vErrNone)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Failed to SET network configuration");
    return err;
}

// Only vErrNotFound triggers a fresh search; other errors are reported with their error text. The
// message lists the link types searched and every module that did answer, for example "searched
// <USB name> and <TCP/IP name>: modules that answered: 0000ABCD (<type name>)".
Failure _not_reached(uint32_t serial, vErr err) {
    if (err != vErrNotFound)
        return Failure::Format("module %08X did not answer: %s", serial, vError_GetErrorText(err));
    // A second search, only on this failure path: it tells a wrong serial number
    // from a module that is absent or not reachable from here.
    std::vector<DeviceInfo> answered;
    std::string searched;
    for (uint32_t type : {uint32_t(USB), uint32_t(TCPIP)}) {
        vDiscovery_EnumerateModules(type, _discovered_device, &answered, kAnyInterface);
        // The separator is added only before the second and later names.
        searched += searched.empty() ? "" : " and ";
        searched += vLinkType_Name(type);
    }
    std::string modules;
    for (const DeviceInfo& info : answered) {
        // 40 bytes holds a separator, eight hex digits and a bracketed type name; snprintf cuts
        // anything longer.
        char entry[40];
        std::snprintf(entry, sizeof entry, "%s%08X (%s)", modules.empty() ? "" : ", ",
                      info.spec.serial_num, vLinkType_Name(info.spec.type));
        modules += entry;
    }
    return Failure::Format(
        "searched %s: %s%s", searched.c_str(),
        modules.empty() ? "no module answered" : "modules that answered: ", modules.c_str());
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
    std::vector<DeviceInfo> devices;
    // INVALID means search both USB and TCP/IP; any other value searches that type alone.
    const std::vector<uint32_t> types =
        type == INVALID ? std::vector<uint32_t>{USB, TCPIP} : std::vector<uint32_t>{type};
    for (uint32_t searched : types)
        vDiscovery_EnumerateModules(searched, _discovered_device, &devices, kAnyInterface);

    // One module open at a time: a listing never holds two links.
    for (DeviceInfo& info : devices)
        Query_Device(info);
    return devices;
}

// modelName is set from the discovered spec before connecting, so it is present even when the
// connection fails. Errors land in info.error. The device name is asked for only when the version
// was read. disconnect runs only after a successful connect.
void Updater::Query_Device(DeviceInfo& info) {
    info.modelName = vDefs_GetModelName(info.spec.model);
    // The module is first addressed at kDirectAddress; connectFromSpec then uses the discovered
    // spec.
    Module module(kDirectAddress, 0);
    if (_disableEther(module, display) != vErrNone)
        return;
    info.error = module.connectFromSpec(&info.spec);
    if (info.error != vErrNone)
        return;
    info.build = _get_build_number(module);
    info.error = _get_version(module, info);
    if (info.error == vErrNone)
        info.error = _get_device_name(module, info);
    module.disconnect();
}

// Finds and connects to the router, asks it to route to this host, probes every even I2C address,
// and reads serial, build, version and model from each module that answers. It then turns routing
// off and disconnects. Failures before the scan leave why set and return an empty list.
std::vector<DeviceInfo> Updater::Discover_BSNetwork_Devices(unsigned int routerSerial,
                                                            linkType type, Failure* why) {
    std::vector<DeviceInfo> devices;
    uint32_t routerType = type;
    // With no type given, the router's link type is discovered (USB first, then TCP/IP).
    if (routerType == INVALID)
        routerType = _discover_link_type(routerSerial);
    // vLinkSpec_Destroy takes the pointer's address, hence the lambda deleter; the spec is
    // released on every return.
    std::unique_ptr<linkSpec, void (*)(linkSpec*)> found(
        vDiscovery_FindModule(routerType, routerSerial, kAnyInterface),
        [](linkSpec* spec) { vLinkSpec_Destroy(&spec); });
    if (!found) {
        _not_reached(routerSerial, vErrNotFound).into(why);
        return devices;
    }

    Log::log(DEBUG_Updater, "Found Link Module");
    Module router(kDirectAddress, 0);
    if (_disableEther(router, display) != vErrNone)
        return devices;
    vErr err = router.connectFromSpec(found.get());
    if (err != vErrNone) {
        display.message(kError, "Error %d on connectFromSpec", err);
        _not_reached(routerSerial, err).into(why);
        return devices;
    }
    // routeToMe(1) here is paired with routeToMe(0) after the scan; the early return below
    // disconnects without it because routing never took effect.
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    if ((err = routerSystem.routeToMe(1)) != vErrNone) {
        display.message(kError, "Error %d on route to me", err);
        Failure::Format("router %08X did not route to this host: %s", routerSerial,
                        vError_GetErrorText(err))
            .into(why);
        router.disconnect();
        return devices;
    }

    {
        // The bus object lives only in this block, so it is gone before routing is switched back
        // and the router link is closed.
        I2CClass bus;
        bus.init(&router, 0);
        bus.setSpeed(kI2CSpeedCode);
        const uint8_t routerAddress = router.getModuleAddress();
        // 126 candidate addresses (2, 4, … 252), skipping the router's own address.
        for (unsigned address = kFirstNetworkAddress; address <= kLastNetworkAddress;
             address += 2) {
            if (address == routerAddress)
                continue;
            Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
            // A two-byte zero write serves as a presence probe; a write that fails means no module
            // at this address.
            const unsigned char probe[2] = {0x00, 0x00};
            if (bus.write(static_cast<uint8_t>(address), 2, probe) != vErrNone)
                continue;
            Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
            Module target(static_cast<uint8_t>(address), false, 0);
            // Here the result is ignored and the connection is tried anyway, unlike the other
            // callers.
            _disableEther(target, display);
            if (target.connectThroughLinkModule(&router) != vErrNone)
                continue;
            SystemClass system;
            system.init(&target, 0);
            uint32_t serial = 0;
            // Without a serial the module cannot be listed, so it is dropped and disconnected.
            if (system.getSerialNumber(&serial) != vErrNone) {
                target.disconnect();
                continue;
            }
            Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
            DeviceInfo info;
            // Starts from the router's spec for its link details, then overrides the fields that
            // identify the target. The router's address and serial say how to reach the target.
            info.spec = *found;
            info.spec.module = 0;
            info.spec.model = 0;
            info.spec.type = found->type;
            info.spec.serial_num = serial;
            info.spec.router = routerAddress;
            info.spec.router_serial_num = routerSerial;
            info.networkAddress = static_cast<uint16_t>(address);
            info.build = _get_build_number(target);
            // A failed getModel replaces the version error; when the model is read, any version
            // error stays in info.error.
            info.error = _get_version(target, info);
            uint8_t model = 0;
            const vErr modelErr = system.getModel(&model);
            if (modelErr == vErrNone) {
                info.spec.model = model;
                info.modelName = vDefs_GetModelName(model);
            } else {
                info.error = modelErr;
            }
            target.disconnect();
            // Modules are listed even when info.error is set, so a partial read still appears.
            devices.push_back(std::move(info));
        }
    }
    routerSystem.routeToMe(0);
    router.disconnect();
    return devices;
}
