#include "Inventory.h"

#include <arpa/inet.h>

#include <cstdio>
#include <set>

#include "StoreLock.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vVersion.h"
#include "updater/Updater.h"

namespace tandril::fleet {
namespace {

// Model codes of modules that route for the modules on their I2C network.
constexpr uint8_t kRouterModels[] = {0x04}; // TD-Router

// Listing shows every module, reachable or not, so the library's messages are not needed.
class QuietDisplay final : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// Discovery is not tied to any one interface.
const uint32_t kAnyInterface = htonl(INADDR_LOOPBACK);
// How long a listing waits for another process's listing to end.
constexpr auto kListingWait = std::chrono::seconds(60);

bool collectSpec(const linkSpec* spec, bool* found, void* reference) {
    DeviceInfo info;
    info.spec = *spec;
    static_cast<std::vector<DeviceInfo>*>(reference)->push_back(info);
    *found = true;
    return true;
}

FleetModule fromDeviceInfo(const DeviceInfo& info) {
    FleetModule module;
    module.serial = info.spec.serial_num;
    module.model = static_cast<uint8_t>(info.spec.model);
    module.modelName = info.modelName.empty() ? vDefs_GetModelName(module.model) : info.modelName;
    module.build = info.build;
    if (info.error == vErrNone || info.versionMajor != 0 || info.versionMinor != 0)
        module.version = std::to_string(info.versionMajor) + "." +
                         std::to_string(info.versionMinor) + "." +
                         std::to_string(info.versionPatch);
    module.name = info.deviceName;
    module.spec = info.spec;
    module.error = info.error;
    return module;
}

} // namespace

std::string serialText(uint32_t serial) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

std::string versionText(uint32_t packed) {
    return std::to_string(vVersion_ParseMajor(packed)) + "." +
           std::to_string(vVersion_ParseMinor(packed)) + "." +
           std::to_string(vVersion_ParsePatch(packed));
}

std::string FleetModule::serialText() const {
    return fleet::serialText(serial);
}

std::string FleetModule::transport() const {
    if (spec.type == INVALID)
        return "-"; // asked for but not found
    return spec.type == USB ? "USB" : spec.type == TCPIP ? "TCP" : vLinkType_Name(spec.type);
}

std::string FleetModule::place() const {
    if (behindRouter()) {
        char text[40];
        std::snprintf(text, sizeof text, "router %08X @0x%02X", routerSerial, networkAddress);
        return text;
    }
    if (spec.type == TCPIP) {
        in_addr address{};
        address.s_addr = spec.ip_address;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        return std::string(text) + ":" + std::to_string(spec.ip_port & 0xFFFF);
    }
    return transport();
}

bool isRouterModel(uint8_t model) {
    for (uint8_t code : kRouterModels)
        if (code == model)
            return true;
    return false;
}

namespace {

// One module found on `type`, and when it routes, the modules on its network after it;
// `seen` keeps a serial number met twice to its first way of being reached.
std::vector<FleetModule> listLink(DeviceInfo& info, linkType type, Updater& updater,
                                  const std::string& storeRoot, std::set<uint32_t>& seen) {
    // Held while the module is asked, so an update cannot start in between.
    const StoreLock probe(storeRoot, StoreLock::ofSerial(info.spec.serial_num),
                          StoreLock::Mode::Shared);
    std::vector<FleetModule> modules;
    if (probe.state() == StoreLock::State::Busy) {
        // Another process is updating it: a connection would take its link away.
        info.modelName = vDefs_GetModelName(static_cast<uint8_t>(info.spec.model));
        info.error = vErrBusy;
        modules.push_back(fromDeviceInfo(info));
        return modules;
    }
    updater.Query_Device(info);
    modules.push_back(fromDeviceInfo(info));
    if (!isRouterModel(modules.back().model) || info.error != vErrNone)
        return modules;
    const FleetModule router = modules.back();
    for (const DeviceInfo& behind : updater.Discover_BSNetwork_Devices(router.serial, type)) {
        if (!seen.insert(behind.spec.serial_num).second)
            continue;
        FleetModule module = fromDeviceInfo(behind);
        module.spec = router.spec;
        module.routerSerial = router.serial;
        module.networkAddress = static_cast<uint8_t>(behind.networkAddress);
        modules.push_back(module);
    }
    return modules;
}

} // namespace

std::vector<FleetModule> listModules(const std::vector<linkType>& transports,
                                     const std::string& storeRoot, const LinkListed& onLink) {
    QuietDisplay display;
    Updater updater("", "", display);
    // Without the listing lock (another listing that never ends, an unusable store) the
    // modules are listed all the same.
    const StoreLock listing(storeRoot, StoreLock::kListing, StoreLock::Mode::Exclusive,
                            kListingWait);
    // A module another run is updating may be away rebooting while this one looks, and
    // so answer no discovery: it is listed as busy all the same.
    const std::vector<uint32_t> busy = StoreLock::busySerials(storeRoot);
    std::vector<FleetModule> modules;
    std::set<uint32_t> seen;
    for (linkType type : transports) {
        std::vector<DeviceInfo> found;
        vDiscovery_EnumerateModules(type, collectSpec, &found, kAnyInterface);
        for (DeviceInfo& info : found) {
            if (!seen.insert(info.spec.serial_num).second)
                continue;
            // Told once the link's probe lock is gone, so work on it can start at once.
            const std::vector<FleetModule> link = listLink(info, type, updater, storeRoot, seen);
            if (onLink)
                onLink(link);
            modules.insert(modules.end(), link.begin(), link.end());
        }
    }
    for (uint32_t serial : busy) {
        if (!seen.insert(serial).second)
            continue;
        FleetModule module;
        module.serial = serial;
        module.spec.type = INVALID; // reached by no transport now
        module.spec.serial_num = serial;
        module.error = vErrBusy;
        if (onLink)
            onLink({module});
        modules.push_back(module);
    }
    return modules;
}

nlohmann::json toJson(const FleetModule& module) {
    nlohmann::json record = {
        {"serial", module.serialText()},
        {"model", module.modelName},
        {"version", module.version},
        {"build", module.build},
        {"transport", module.transport()},
        {"place", module.place()},
        {"router", module.behindRouter() ? serialText(module.routerSerial) : ""},
        {"address", module.networkAddress},
        {"name", module.name},
    };
    if (module.error != vErrNone)
        record["error"] = vError_GetErrorText(module.error);
    return record;
}

std::string listHeading() {
    char text[160];
    std::snprintf(text, sizeof text, "%-8s  %-12s  %-10s  %10s  %-9s  %-24s  %s", "SERIAL", "MODEL",
                  "VERSION", "BUILD", "TRANSPORT", "PLACE", "NAME");
    return text;
}

std::string listRow(const FleetModule& module) {
    char text[256];
    std::string name = module.name;
    if (module.error != vErrNone)
        name = std::string("[Error (") + std::to_string(module.error) +
               "): " + vError_GetErrorText(module.error) + "]";
    std::snprintf(text, sizeof text, "%-8s  %-12s  %-10s  %10u  %-9s  %-24s  %s",
                  module.serialText().c_str(), module.modelName.c_str(),
                  module.version.empty() ? "-" : module.version.c_str(), module.build,
                  module.transport().c_str(), module.place().c_str(), name.c_str());
    return text;
}

} // namespace tandril::fleet
