// Locks in the store that keep fleet processes out of each other's way: flocks on
// files under "<store>/.fleet-locks/", released by the kernel when the holder exits or
// dies, so a killed run never leaves anything locked.
//
// - "<SERIAL>.lock": held exclusively while a module is updated, and for the modules
//   behind a router also on the router's serial number for as long as its link is in
//   use; taken shared for the moment a listing asks a module, so a listing never
//   connects to a module (or a router) another process is updating.
// - "listing.lock": one listing at a time, since two discoveries at once miss answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tandril::fleet {

class StoreLock {
public:
    enum class Mode { Exclusive, Shared };
    enum class State { Held, Busy, Error };

    // Tries until it holds the lock or `wait` has passed. Busy: another process holds it
    // (exclusively, or at all for Exclusive). Error: the lock file cannot be made or
    // locked (`why()` says why).
    StoreLock(const std::string& storeRoot, const std::string& name, Mode mode,
              std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    State state() const { return state_; }
    const std::string& why() const { return why_; }

    // The serial numbers whose module lock is held exclusively right now (none when the
    // store has no lock directory). Flocks are per descriptor, so this process's own
    // holds count too: ask before taking any.
    static std::vector<uint32_t> busySerials(const std::string& storeRoot);

    // The lock name of a module: "0001ABCD.lock".
    static std::string ofSerial(uint32_t serial);
    static constexpr const char* kListing = "listing.lock";

private:
    int fd_ = -1;
    State state_ = State::Error;
    std::string why_;
};

} // namespace tandril::fleet
