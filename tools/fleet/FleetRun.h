// `tandril-fleet update`: lists the modules, selects, and updates them with one worker
// per physical link (up to --jobs), while events go to standard output, the history
// and, at the end, the report.
#pragma once

#include <string>

#include "FleetArgs.h"

namespace tandril::fleet {

// Runs an update and returns the exit status (0 every selected module updated or up to
// date, 1 otherwise). SIGINT or SIGTERM: no new module starts and the modules in flight
// finish; a second one ends the process at once, after recording the modules in flight
// as aborted in the history and writing the report.
int runUpdate(const FleetArgs& args, const std::string& storeRoot, const std::string& serverUrl);

} // namespace tandril::fleet
