// The command line of tandril-fleet, parsed into a record. Nothing here touches a
// module, the store or the update server (a --serials file is read, nothing more).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tandril2/common/discover.h"

namespace tandril::fleet {

enum class Verb { List, Update, History, Help };

// Which modules an update takes: every listed module that matches any of the criteria.
struct Selection {
    bool all = false;
    std::vector<uint32_t> serials;   // -d and --serials
    std::vector<std::string> models; // --model, compared without regard to case
    bool empty() const { return !all && serials.empty() && models.empty(); }
};

struct FleetArgs {
    Verb verb = Verb::Help;
    std::vector<linkType> transports = {USB, TCPIP}; // -t (repeatable)
    bool json = false;
    std::string storeDirectory; // -i; empty: the updater's default
    std::string serverUrl;      // -u; empty: the updater's default
    uint32_t debugMask = 0;     // -X: diagnostic log packages, as the updater's -X
    // update
    Selection selection;
    uint32_t build = 0; // --build; 0: the latest the server lists
    std::string file;   // --file
    unsigned jobs = 0;  // --jobs; 0: one worker per link
    bool allowDowngrade = false;
    std::string report;          // --report FILE (.json or .csv)
    unsigned verifySeconds = 30; // --verify-timeout
    // history
    uint32_t historySerial = 0; // -d with history; 0: every module
};

// Parses argv (program name first). False with `error` saying what is wrong.
bool parseArgs(int argc, char** argv, FleetArgs& args, std::string& error);

// A serial number: 1 to 8 hexadecimal digits, "0x" allowed, not 0.
bool parseSerial(const std::string& text, uint32_t& serial);

// The serial numbers of a --serials file: one per line; blank lines and text after
// '#' are ignored. False with `error` naming the file and line of the first bad entry.
bool parseSerialList(const std::string& text, const std::string& fileName,
                     std::vector<uint32_t>& serials, std::string& error);

const char* usageText();

} // namespace tandril::fleet
