#include "StoreLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

StoreLock::~StoreLock() {
    // Closing the descriptor releases the lock; the file stays for the next holder.
    if (fd_ >= 0)
        close(fd_);
}

} // namespace tandril::fleet
