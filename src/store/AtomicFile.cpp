#include "store/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<unsigned> tempCounter{0};

// Nobody but the owner may change what the store holds, whatever the umask says.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

constexpr char kTempMark[] = ".tmp.";

// Reads a run of decimal digits ending at `end` (exclusive) back to `begin`; false
// when there are none or they do not fit.
bool trailingNumber(const char* begin, const char*& end, unsigned long& value) {
    const char* start = end;
    while (start > begin && start[-1] >= '0' && start[-1] <= '9')
        --start;
    if (start == end || end - start > 9)
        return false;
    value = std::strtoul(std::string(start, end).c_str(), nullptr, 10);
    end = start;
    return true;
}

// The writer's process id when `name` is one of our temporary files
// (".NAME.tmp.PID.N"), else 0.
pid_t temporaryOwner(const char* name) {
    const size_t length = std::strlen(name);
    if (length < 2 || name[0] != '.')
        return 0;
    const char* end = name + length;
    unsigned long counter = 0, pid = 0;
    if (!trailingNumber(name, end, counter) || end == name || *--end != '.' ||
        !trailingNumber(name, end, pid) || pid == 0)
        return 0;
    const size_t mark = sizeof kTempMark - 1;
    // At least one character of NAME between the leading "." and the mark.
    if (static_cast<size_t>(end - name) < 2 + mark ||
        std::strncmp(end - mark, kTempMark, mark) != 0)
        return 0;
    return static_cast<pid_t>(pid);
}

bool processIsAlive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

void RemoveStaleTemporaries(const char* directory) {
    DIR* dir = opendir(directory);
    if (!dir)
        return;
    const int dirFd = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        const pid_t owner = temporaryOwner(entry->d_name);
        if (owner == 0 || owner == getpid() || processIsAlive(owner))
            continue;
        // Only plain files of our own: never follow a link or touch another user's file.
        struct stat st;
        if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            unlinkat(dirFd, entry->d_name, 0);
    }
    closedir(dir);
}

namespace {

// Creates a fresh file beside `path`; -1 with errno set when it cannot.
int createTemporary(const std::string& dir, const std::string& base, std::string& tempPath) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = dir + "/." + base + ".tmp." + std::to_string(getpid()) + "." +
                   std::to_string(tempCounter++);
        int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

bool writeAll(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

vErr ReplaceFileContents(const char* path, const void* data, size_t length, int* osError) {
    int dummy = 0;
    int& error = osError ? *osError : dummy;
    error = 0;
    if (!path || !*path || (!data && length > 0)) {
        error = EINVAL;
        return vErrNotFound;
    }
    std::string target(path);
    size_t slash = target.find_last_of('/');
    std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    // What a killed writer left behind goes the next time the directory is written.
    RemoveStaleTemporaries(dir.c_str());
    std::string tempPath;
    int fd = createTemporary(dir, base, tempPath);
    if (fd < 0) {
        error = errno;
        return vErrNotFound;
    }
    struct stat old;
    if (stat(path, &old) == 0)
        fchmod(fd, old.st_mode & 07777 & ~kWritableByOthers);

    bool ok = writeAll(fd, static_cast<const unsigned char*>(data), length) && fsync(fd) == 0;
    if (!ok)
        error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(tempPath.c_str(), path) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(tempPath.c_str());
        return vErrIO;
    }
    // Make the rename itself survive a power cut; a failure here loses nothing already there.
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return vErrNone;
}
