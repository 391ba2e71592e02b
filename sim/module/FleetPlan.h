// The modules a tandril-sim command line names, before any of them runs. One SPEC may
// stand for a run of modules (count=N: serial numbers, and ports when one is given,
// counting up), --sub puts modules behind every module of the run named before it,
// and --defaults SPEC goes in front of every SPEC named after it, so that a fleet of
// dozens of modules fits on one line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ModuleConfig.h"

namespace tandril::sim {

enum class Transport { Tcp, Pty, Usb };
const char* transportName(Transport transport); // "tcp", "pty", "usb"

struct PlannedModule {
    Transport transport = Transport::Tcp;
    uint16_t port = 0; // TCP: 0 takes any free port
    ModuleConfig config;
};

class FleetPlan {
public:
    // The keys every later SPEC starts from (module keys only); replaces earlier ones.
    // False with `error` naming the bad item.
    bool setDefaults(const std::string& spec, std::string& error);
    // A module, or count=N of them, on `transport`. SPEC takes the module keys, count=N
    // and (TCP only) port=N. False with `error` set when an item is bad, or the serial
    // numbers or ports would run past their largest value.
    bool addModules(Transport transport, const std::string& spec, std::string& error);
    // A module, or count=N of them with addresses two apart, behind each module of the
    // last run; their serial numbers count on from one router to the next. False with
    // `error` set when there is no run yet, an item is bad or an address passes 254.
    bool addSubModules(const std::string& spec, std::string& error);
    // Checks each module (validateConfig) and that no two share a serial number.
    bool validate(std::string& error) const;

    const std::vector<PlannedModule>& modules() const { return modules_; }
    bool empty() const { return modules_.empty(); }

private:
    std::string defaults_;
    std::vector<PlannedModule> modules_;
    size_t lastRun_ = 0; // how many modules the last --tcp, --pty or --usb named
};

} // namespace tandril::sim
