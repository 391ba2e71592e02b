// One module's lock in the store, so that two fleet processes never work on the same
// module: an exclusive flock on "<store>/.fleet-locks/<SERIAL>.lock". The kernel
// releases it when the holder exits or dies, so a killed run never leaves a module
// locked.
#pragma once

#include <cstdint>
#include <string>

namespace tandril::fleet {

class SerialLock {
public:
    enum class State { Held, Busy, Error };

    // Tries once, without waiting. Busy: another process holds it. Error: the lock
    // file cannot be made or locked (`why()` says why).
    SerialLock(const std::string& storeRoot, uint32_t serial);
    ~SerialLock();
    SerialLock(const SerialLock&) = delete;
    SerialLock& operator=(const SerialLock&) = delete;

    State state() const { return state_; }
    const std::string& why() const { return why_; }

private:
    int fd_ = -1;
    State state_ = State::Error;
    std::string why_;
};

} // namespace tandril::fleet
