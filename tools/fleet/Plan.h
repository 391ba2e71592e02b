// The rules of a fleet update that need no module: which listed modules a selection
// takes, the order in which each link's modules go, whether a module is updated at
// all, and what the checks before the loader and after the reboot conclude.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FleetArgs.h"
#include "Inventory.h"

namespace tandril::fleet {

struct Selected {
    std::vector<FleetModule> modules; // in listing order
    std::vector<uint32_t> missing;    // serial numbers asked for but not listed
};

// The listed modules that match any criterion of `selection`.
Selected selectModules(const std::vector<FleetModule>& listed, const Selection& selection);

// The selected modules grouped by physical link, each group in its working order: a
// router's group holds the selected modules behind it first (by address) and the
// router itself last, since the router's reboot takes their network away.
std::vector<std::vector<FleetModule>> groupByLink(const std::vector<FleetModule>& selected);

enum class Decision { Update, UpToDate, Downgrade };
const char* decisionName(Decision decision);
// What to do with a module that runs `current` when `target` is asked for.
Decision decide(uint32_t current, uint32_t target, bool allowDowngrade);

// What the module on the link said it is, and what it must be.
struct Identity {
    uint32_t expectedSerial = 0;
    std::string expectedModel; // from the listing
    bool fileGeneric = false;  // the module's serial number is written into the image
    uint32_t fileSerial = 0;   // the file's information block (not generic files)
    bool fileModelMatches = true;
    uint32_t readSerial = 0;
    std::string readModel;
};
// Empty when the module may be flashed; else why not ("wrong module: ...").
std::string identityProblem(const Identity& identity);

// What the module answered after its reboot.
struct Comeback {
    bool answered = false;
    uint32_t build = 0;
    std::string version;
};
// Empty when the module came back with the file's build and version; else why not.
// `oldBuild` is what it ran before the update.
std::string verifyProblem(const Comeback& comeback, uint32_t fileBuild,
                          const std::string& fileVersion, uint32_t oldBuild,
                          unsigned timeoutSeconds);

} // namespace tandril::fleet
