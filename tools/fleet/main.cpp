// tandril-fleet: lists, updates and verifies many modules at once, and shows the
// history of what each module was given.
#include <cstdio>
#include <string>

#include "FleetArgs.h"
#include "FleetRun.h"
#include "History.h"
#include "Inventory.h"
#include "Tandril2/common/vDirectory.h"
#include "app/Parameters.h"
#include "base/Log.h"
#include "store/BuildPath.h"

using namespace tandril::fleet;

namespace {

// Exit status for a command line that does not parse; other failures exit 1.
constexpr int kExitBadCommandLine = 2;
constexpr mode_t kStoreMode = 0755;
constexpr size_t kHomeBufferSize = 4096;

// The store root as the updater has it: -i's directory, or .vornic under the home
// directory, and "updater" inside it. Empty (after a message) when it cannot be made.
std::string storeRootOf(const FleetArgs& args) {
    std::string base = args.storeDirectory;
    if (base.empty()) {
        char home[kHomeBufferSize];
        // Without a home directory the run stops here rather than guessing a store.
        if (vDirectory_GetHomeDirectory(home, sizeof home) != vErrNone) {
            std::fprintf(stderr, "tandril-fleet: no home directory for the store; give -i DIR\n");
            return "";
        }
        base = BuildPath(home, ".vornic");
    }
    const std::string root = BuildPath(base, "updater");
    if (vDirectory_Ensure(root.c_str(), kStoreMode) != vErrNone) {
        std::fprintf(stderr, "tandril-fleet: the store %s cannot be made\n", root.c_str());
        return "";
    }
    return root;
}

int runList(const FleetArgs& args, const std::string& root) {
    const std::vector<FleetModule> modules = listModules(args.transports, root);
    // When args.json is set no heading is printed and each module is one JSON object per line; an
    // empty listing still exits 0.
    if (!args.json)
        std::printf("%s\n", listHeading().c_str());
    for (const FleetModule& module : modules) {
        if (args.json)
            std::printf("%s\n", toJson(module).dump().c_str());
        else
            std::printf("%s\n", listRow(module).c_str());
    }
    return 0;
}

int runHistory(const FleetArgs& args, const std::string& root) {
    std::string error;
    std::unique_ptr<History> history = History::open(root + "/" + History::kFileName, error);
    nlohmann::json attempts;
    // attempts is only asked for when History::open gave a history; either failure leaves its
    // reason in error and exits 1.
    if (!history || !history->attempts(args.historySerial, attempts, error)) {
        std::fprintf(stderr, "tandril-fleet: %s\n", error.c_str());
        return 1;
    }
    if (!args.json) {
        std::fputs(historyTable(attempts).c_str(), stdout);
        return 0;
    }
    // One compact JSON object per line, in the order attempts holds them.
    for (const nlohmann::json& attempt : attempts)
        std::printf("%s\n", attempt.dump().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    FleetArgs args;
    std::string error;
    if (!parseArgs(argc, argv, args, error)) {
        std::fprintf(stderr, "tandril-fleet: %s\n%s", error.c_str(), usageText());
        return kExitBadCommandLine;
    }
    // Help is answered before logging and the store are set up, so it needs no home directory and
    // creates nothing.
    if (args.verb == Verb::Help) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    // Log output goes to standard error, keeping standard output for listings, history and JSON.
    Log::SetOutput(stderr);
    Log::ActivatePackage(args.debugMask);
    // Every verb below needs the store root; an empty one has already been reported.
    const std::string root = storeRootOf(args);
    if (root.empty())
        return 1;
    if (args.verb == Verb::List)
        return runList(args, root);
    if (args.verb == Verb::History)
        return runHistory(args, root);
    // Only an update needs the server; an empty serverUrl falls back to DefaultServerUrl().
    const std::string url = args.serverUrl.empty() ? DefaultServerUrl() : args.serverUrl;
    // Any verb other than List and History reaches here (Help returned earlier), and runUpdate's
    // result is the exit status.
    return runUpdate(args, root, url);
}
