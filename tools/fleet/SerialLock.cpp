/*
 * Takes one module's lock without waiting. It makes the lock directory if needed, opens or creates
 * <SERIAL>.lock there and tries a non-blocking exclusive flock, recording Held, Busy or Error
 * (with a reason in why_). Once opened, the descriptor stays open until destruction, whatever the
 * outcome.
 */
#include "SerialLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Inventory.h"

namespace tandril::fleet {

SerialLock::SerialLock(const std::string& storeRoot, uint32_t serial) {
    const std::string dir = storeRoot + "/.fleet-locks";
    // EEXIST is fine, since every run shares the directory.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        why_ = "lock directory " + dir + ": " + std::strerror(errno);
        return;
    }
    const std::string path = dir + "/" + serialText(serial) + ".lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        why_ = "lock " + path + ": " + std::strerror(errno);
        return;
    }
    int rc;
    do {
        // A signal interrupting the call retries it rather than counting as busy.
        rc = flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        state_ = State::Held;
    } else if (errno == EWOULDBLOCK) {
        state_ = State::Busy;
        why_ = "busy: another tandril-fleet process is updating it";
    } else {
        why_ = "lock " + path + ": " + std::strerror(errno);
    }
}

SerialLock::~SerialLock() {
    // Closing the descriptor releases the lock; the file stays for the next holder.
    if (fd_ >= 0)
        close(fd_);
}

} // namespace tandril::fleet
