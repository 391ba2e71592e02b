// The modules a fleet run can see: those attached by USB or on TCP/IP and those on
// the I2C networks of the routers among them, one record each.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Tandril2/common/discover.h"
#include "Tandril2/common/vError.h"

namespace tandril::fleet {

struct FleetModule {
    uint32_t serial = 0;
    uint8_t model = 0;
    std::string modelName;
    uint32_t build = 0;  // 0 when it could not be read
    std::string version; // "2.15.0"; empty when it could not be read
    std::string name;    // the name stored in the module; empty when unknown
    // How the module's link is reached: its own specifier, or its router's.
    linkSpec spec{};
    uint32_t routerSerial = 0;  // 0: attached directly
    uint8_t networkAddress = 0; // its address on the router's I2C network
    vErr error = vErrNone;      // first error met while querying it

    bool behindRouter() const { return routerSerial != 0; }
    std::string serialText() const; // eight hexadecimal digits
    std::string transport() const;  // "USB", "TCP"
    // "USB", "10.77.0.2:7000", or "router D272031D @0x0A".
    std::string place() const;
};

// Whether modules of this model code route for others on their I2C network.
bool isRouterModel(uint8_t model);

// Every module on the given transports, USB first; each router's network follows the
// router. A serial number met twice is listed once (its first way of being reached).
// The library's messages while listing go nowhere; each module's error is in its record.
// With a store, one listing runs at a time and a module (or router) that another fleet
// process is updating is not connected to: it is listed with the error vErrBusy.
// `onLink`, when given, is told each link's modules (a module, or a router and the modules
// on its network) as soon as they are listed, on the calling thread, while the listing
// goes on; the return value still holds them all.
using LinkListed = std::function<void(const std::vector<FleetModule>&)>;
std::vector<FleetModule> listModules(const std::vector<linkType>& transports,
                                     const std::string& storeRoot, const LinkListed& onLink = {});

// "2.15.0" from a packed version word.
std::string versionText(uint32_t packed);
// "0001ABCD"
std::string serialText(uint32_t serial);

// One record of `list --json` and of the report.
nlohmann::json toJson(const FleetModule& module);
// The heading and one row of the `list` table.
std::string listHeading();
std::string listRow(const FleetModule& module);

} // namespace tandril::fleet
