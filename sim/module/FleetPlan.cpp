/*
 * Turns the module options of a command line into a flat list of planned modules. Each SPEC first
 * loses its count= and port= items, which the module-key parser does not know. The stored defaults
 * and then the rest of the SPEC are applied, so the SPEC's own keys win. A run is count copies of
 * one config with serials, and ports when given, counting up; --sub fills each module of the
 * latest run, and validate() checks the finished list.
 */
#include "FleetPlan.h"

#include <cstdio>
#include <set>

namespace tandril::sim {

namespace {

// More modules than this in one run is a typing mistake, not a fleet.
constexpr uint64_t kCountMax = 1000;
constexpr unsigned kLastAddress = 254; // the highest even module address

// Takes every `key`=N item out of `spec` (the last one counts) into `value`; the rest
// stays in `spec`. False with `error` naming a bad item.
bool takeNumber(std::string& spec, const std::string& key, uint64_t max, uint64_t& value,
                std::string& error) {
    // Example with key count: "count=3,serial=5,count=4" leaves value 4 and spec "serial=5"; empty
    // items between commas are dropped.
    std::string rest;
    size_t start = 0;
    while (start <= spec.size()) {
        const size_t comma = spec.find(',', start);
        const std::string item =
            spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.rfind(key + "=", 0) == 0) {
            if (!parseNumber(item.substr(key.size() + 1), max, value)) {
                error = "bad value in \"" + item + "\"";
                return false;
            }
        } else if (!item.empty()) {
            rest += (rest.empty() ? "" : ",") + item;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    spec = rest;
    return true;
}

// The count=N of a SPEC (1 without one).
bool takeCount(std::string& spec, uint64_t& count, std::string& error) {
    count = 1;
    if (!takeNumber(spec, "count", kCountMax, count, error))
        return false;
    if (count == 0) {
        error = "count=0 names no module";
        return false;
    }
    return true;
}

std::string hex(uint32_t value) {
    char text[16];
    // Eight upper-case hex digits, so 255 prints as 000000FF.
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

} // namespace

const char* transportName(Transport transport) {
    switch (transport) {
    case Transport::Tcp:
        return "tcp";
    case Transport::Pty:
        return "pty";
    case Transport::Usb:
        return "usb";
    }
    return "?";
}

bool FleetPlan::setDefaults(const std::string& spec, std::string& error) {
    // Applied to a throwaway config only to reject a bad item now; the text itself is kept and
    // re-applied to each later SPEC.
    ModuleConfig check;
    if (!applyModuleSpec(spec, check, error))
        return false;
    defaults_ = spec;
    return true;
}

bool FleetPlan::addModules(Transport transport, const std::string& spec, std::string& error) {
    std::string rest = spec;
    uint64_t count = 1, port = 0;
    if (!takeCount(rest, count, error))
        return false;
    // For other transports a port= item stays in the rest, and applyModuleSpec rejects it as an
    // unknown key.
    if (transport == Transport::Tcp && !takeNumber(rest, "port", 65535, port, error))
        return false;
    PlannedModule first{transport, static_cast<uint16_t>(port), {}};
    if (!applyModuleSpec(defaults_, first.config, error) ||
        !applyModuleSpec(rest, first.config, error))
        return false;
    // Serial 0xFFFFFFFE with count=3 would end at 0x100000000 and is refused; the sum is taken in
    // 64 bits so it cannot wrap.
    if (uint64_t{first.config.serial} + count - 1 > UINT32_MAX) {
        error = "count=" + std::to_string(count) + ": serial numbers from " +
                hex(first.config.serial) + " run past FFFFFFFF";
        return false;
    }
    // Port 0 is left as 0 on every module of the run, each taking any free port.
    if (port != 0 && port + count - 1 > 65535) {
        error = "count=" + std::to_string(count) + ": ports from " + std::to_string(port) +
                " run past 65535";
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        PlannedModule module = first;
        module.config.serial += static_cast<uint32_t>(i);
        if (port != 0)
            module.port = static_cast<uint16_t>(port + i);
        modules_.push_back(module);
    }
    lastRun_ = count;
    return true;
}

bool FleetPlan::addSubModules(const std::string& spec, std::string& error) {
    if (lastRun_ == 0) {
        error = "--sub needs a --tcp, --pty or --usb module before it";
        return false;
    }
    std::string rest = spec;
    uint64_t count = 1;
    if (!takeCount(rest, count, error))
        return false;
    ModuleConfig first;
    // Set before the defaults and SPEC are applied, so a heartbeat= in either still overrides it.
    first.heartbeatMs = 0; // modules behind a router do not beat on its link
    // The modules of a run differ only in serial number and port, not in address.
    first.routerAddress = modules_.back().config.address;
    if (!applyModuleSpec(defaults_, first, error) || !applyModuleSpec(rest, first, error))
        return false;
    // Address 250 with count=3 ends at 254 and passes, while count=4 would end at 256.
    if (first.address + 2 * (count - 1) > kLastAddress) {
        error = "count=" + std::to_string(count) + ": addresses from " +
                std::to_string(first.address) + " run past " + std::to_string(kLastAddress);
        return false;
    }
    // Each router of the run takes count serials. A run of 3 routers with count=2 from serial
    // 0x100 gives 0x100-0x101 behind the first router, 0x102-0x103 behind the second and
    // 0x104-0x105 behind the third.
    if (uint64_t{first.serial} + lastRun_ * count - 1 > UINT32_MAX) {
        error = "serial numbers from " + hex(first.serial) + " run past FFFFFFFF";
        return false;
    }
    uint32_t serial = first.serial;
    // Only the last lastRun_ entries are the latest run; a second --sub before another run adds
    // more sub-modules to the same routers.
    for (size_t r = modules_.size() - lastRun_; r < modules_.size(); ++r) {
        for (uint64_t i = 0; i < count; ++i) {
            ModuleConfig sub = first;
            sub.serial = serial++;
            sub.address = static_cast<uint8_t>(first.address + 2 * i);
            modules_[r].config.subModules.push_back(sub);
        }
    }
    return true;
}

bool FleetPlan::validate(std::string& error) const {
    std::set<uint32_t> serials;
    for (const auto& m : modules_) {
        if (!validateConfig(m.config, error))
            return false;
        bool unique = serials.insert(m.config.serial).second;
        for (const auto& sub : m.config.subModules)
            unique = serials.insert(sub.serial).second && unique;
        if (!unique) {
            error = "serial numbers must differ between modules";
            return false;
        }
    }
    return true;
}

} // namespace tandril::sim
