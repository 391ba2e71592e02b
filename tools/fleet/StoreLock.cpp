/*
 * Fleet locks with an optional wait, plus a scan of which modules are being updated. The
 * constructor makes the lock directory, opens or creates the named file and retries a non-blocking
 * flock every kRetry. It stops when it holds the lock, when the wait runs out (Busy) or when flock
 * fails otherwise (Error). busySerials walks the directory, keeps names shaped like module locks
 * and probes each with a momentary shared lock.
 */
#include "StoreLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "Inventory.h"

namespace tandril::fleet {
namespace {

// A lock another process holds is tried again this often while the wait lasts.
constexpr auto kRetry = std::chrono::milliseconds(50);

} // namespace

std::string StoreLock::ofSerial(uint32_t serial) {
    return serialText(serial) + ".lock";
}

StoreLock::StoreLock(const std::string& storeRoot, const std::string& name, Mode mode,
                     std::chrono::milliseconds wait) {
    const std::string dir = storeRoot + "/.fleet-locks";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        why_ = "lock directory " + dir + ": " + std::strerror(errno);
        return;
    }
    const std::string path = dir + "/" + name;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        why_ = "lock " + path + ": " + std::strerror(errno);
        return;
    }
    const int operation = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    // With the default wait of 0 the first EWOULDBLOCK ends the loop, so there is one try; a 200
    // ms wait gives about five.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (flock(fd_, operation) == 0) {
            state_ = State::Held;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            why_ = "lock " + path + ": " + std::strerror(errno);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kRetry);
    }
    state_ = State::Busy;
    why_ = "busy: another tandril-fleet process is updating it";
}

std::vector<uint32_t> StoreLock::busySerials(const std::string& storeRoot) {
    std::vector<uint32_t> busy;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(storeRoot + "/.fleet-locks", error)) {
        const std::string name = entry.path().filename().string();
        uint32_t serial = 0;
        char hex[9] = {};
        // Only 8 uppercase hex digits plus ".lock" pass: "0001ABCD.lock" does, but "listing.lock"
        // (12 characters) and "0001abcd.lock" do not.
        if (name.size() != 13 || name.substr(8) != ".lock" ||
            std::sscanf(name.c_str(), "%8[0-9A-F]", hex) != 1 || std::strlen(hex) != 8)
            continue;
        serial = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
        // The temporary's shared lock is released when the expression ends. Only Busy, meaning an
        // exclusive holder, counts, so an Error is skipped.
        if (StoreLock(storeRoot, name, Mode::Shared).state() == State::Busy)
            busy.push_back(serial);
    }
    return busy;
}

StoreLock::~StoreLock() {
    // Closing the descriptor releases the lock; the file stays for the next holder.
    if (fd_ >= 0)
        close(fd_);
}

} // namespace tandril::fleet
