/*
 * Applies the update rules to data already gathered. selectModules filters a listing, and
 * groupByLink orders each link's selected modules. decide compares builds. identityProblem and
 * verifyProblem turn the checks before the loader and after the reboot into a reason, empty when
 * all pass. No function here reaches a module or keeps state between calls, so they can be called
 * in any order.
 */
#include "Plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <strings.h>

namespace tandril::fleet {
namespace {

// Model names match regardless of case, so "abc" equals "ABC".
bool sameName(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

} // namespace

Selected selectModules(const std::vector<FleetModule>& listed, const Selection& selection) {
    Selected result;
    const std::set<uint32_t> asked(selection.serials.begin(), selection.serials.end());
    std::set<uint32_t> found;
    for (const FleetModule& module : listed) {
        bool take = selection.all || asked.count(module.serial) != 0;
        for (const std::string& model : selection.models)
            take = take || sameName(model, module.modelName);
        if (take) {
            result.modules.push_back(module);
            found.insert(module.serial);
        }
    }
    // Only asked-for serials can be missing, listed in ascending order since the set is ordered; a
    // model that matched nothing is not reported.
    for (uint32_t serial : asked)
        if (found.count(serial) == 0)
            result.missing.push_back(serial);
    return result;
}

std::vector<std::vector<FleetModule>> groupByLink(const std::vector<FleetModule>& selected) {
    std::vector<std::vector<FleetModule>> groups;
    std::map<uint32_t, size_t> groupOfLink; // the serial of the module that owns the link
    for (const FleetModule& module : selected) {
        // Modules behind a router are keyed by the router's serial, so a router and its network
        // share one group; groups keep the order in which their link first appears.
        const uint32_t link = module.behindRouter() ? module.routerSerial : module.serial;
        const auto [it, added] = groupOfLink.emplace(link, groups.size());
        if (added)
            groups.emplace_back();
        groups[it->second].push_back(module);
    }
    for (auto& group : groups) {
        // Modules behind the router come first by address, then the router itself; ties keep
        // listing order. Router R with modules at 0x0A and 0x05 gives [0x05, 0x0A, R].
        std::stable_sort(group.begin(), group.end(),
                         [](const FleetModule& a, const FleetModule& b) {
                             if (a.behindRouter() != b.behindRouter())
                                 return a.behindRouter();
                             return a.networkAddress < b.networkAddress;
                         });
    }
    return groups;
}

const char* decisionName(Decision decision) {
    switch (decision) {
    case Decision::Update:
        return "update";
    case Decision::UpToDate:
        return "up to date";
    case Decision::Downgrade:
        return "downgrade";
    }
    return "unknown";
}

// Equal builds are up to date even when downgrade is allowed. Current 120 and target 100 give
// Downgrade, or Update when allowed.
Decision decide(uint32_t current, uint32_t target, bool allowDowngrade) {
    if (current == target)
        return Decision::UpToDate;
    if (current > target && !allowDowngrade)
        return Decision::Downgrade;
    return Decision::Update;
}

std::string identityProblem(const Identity& id) {
    if (id.readSerial != id.expectedSerial)
        return "wrong module: " + serialText(id.readSerial) + " answered, " +
               serialText(id.expectedSerial) + " was selected";
    if (!sameName(id.readModel, id.expectedModel))
        return "wrong module: model " + id.readModel + ", listed as " + id.expectedModel;
    // A generic file gets the module's serial written in, so its own serial is not compared.
    if (!id.fileGeneric && id.fileSerial != id.readSerial)
        return "wrong module: the file is for " + serialText(id.fileSerial);
    if (!id.fileModelMatches)
        return "wrong module: the file is not for model " + id.readModel;
    return "";
}

std::string verifyProblem(const Comeback& comeback, uint32_t fileBuild,
                          const std::string& fileVersion, uint32_t oldBuild,
                          unsigned timeoutSeconds) {
    if (!comeback.answered)
        return "did not come back within " + std::to_string(timeoutSeconds) + " s";
    // This check is skipped when the old build equals the file's, since then coming back with it
    // is success.
    if (comeback.build == oldBuild && oldBuild != fileBuild)
        return "came back with its old build " + std::to_string(oldBuild);
    if (comeback.build != fileBuild)
        return "came back with build " + std::to_string(comeback.build) + ", not " +
               std::to_string(fileBuild);
    // An empty file version skips this check.
    if (!fileVersion.empty() && comeback.version != fileVersion)
        return "came back with version " + comeback.version + ", not " + fileVersion;
    return "";
}

} // namespace tandril::fleet
