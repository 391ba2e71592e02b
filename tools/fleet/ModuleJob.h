// One module's update, start to end, on the updater's own library: firmware chosen and
// fetched into the store, the module connected and its identity read again on that
// link, the updater's transfer, and a bounded wait for the module to come back with
// the file's build and version.
#pragma once

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <string>

#include "Events.h"

namespace tandril::fleet {

// Hears a module's work as it goes; called on the worker's thread.
class JobListener {
public:
    // The module entered `phase` (never a final one: the Outcome says how it ended).
    virtual void phase(const FleetModule& module, Phase phase, uint64_t bytesTotal) = 0;
    // More bytes of the current phase are done.
    virtual void progress(const FleetModule& module, Phase phase, uint64_t bytesDone,
                          uint64_t bytesTotal) = 0;

protected:
    ~JobListener() = default;
};

struct JobSettings {
    std::string storeRoot;
    std::string serverUrl;
    std::string file;   // a given firmware file; empty: the store's, downloaded when missing
    uint32_t build = 0; // 0: the latest the server lists
    bool allowDowngrade = false;
    unsigned verifySeconds = 30;
    // Downloads run a few at a time; a worker holds a slot while it fetches.
    std::counting_semaphore<>* downloadSlots = nullptr;
};

// Updates one module and says how it ended. The caller holds the module's lock (and
// its router's) in the store.
Outcome updateModule(const FleetModule& module, const JobSettings& settings, JobListener& listener);

} // namespace tandril::fleet
