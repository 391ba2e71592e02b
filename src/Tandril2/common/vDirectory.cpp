/*
 * Wraps POSIX directory calls: checking, creating a directory with its parents, listing with a
 * per-entry callback, finding the home directory, and joining path parts into a caller's fixed
 * buffer. Failures come back as vErr codes, not exceptions. Listing builds each entry's full path
 * with vDirectory_JoinPath and skips any entry whose path does not fit.
 */
#include "Tandril2/common/vDirectory.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

bool vDirectory_Exists(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

vErr vDirectory_Ensure(const char* path, mode_t mode) {
    if (path == nullptr)
        return vErrParam;
    if (vDirectory_Exists(path))
        return vErrNone;
    // Everything is allocated before the first mkdir, so running out of memory can
    // neither escape to the caller nor leave a half-made tree.
    std::string copy;
    std::vector<size_t> created; // lengths of the prefixes made, shortest first
    try {
        copy = path;
        // One slot per separator plus one covers every prefix the loop can make, so push_back
        // below never allocates.
        created.reserve(static_cast<size_t>(std::count(copy.begin(), copy.end(), '/')) + 1);
    } catch (const std::bad_alloc&) {
        return vErrMemory;
    }
    bool failed = false;
    // Every prefix ending before a separator, then the whole path; a leading "/"
    // or a doubled separator gives an empty or repeated prefix that is passed over.
    for (size_t at = copy.find('/', 1);; at = copy.find('/', at + 1)) {
        const size_t end = at == std::string::npos ? copy.size() : at;
        const char saved = copy[end];
        // Cutting the string at end tests one prefix; for "/a/b" the loop tries "/a" and then the
        // whole "/a/b".
        copy[end] = '\0';
        if (end > 0 && copy[end - 1] != '/' && !vDirectory_Exists(copy.c_str())) {
            // A prefix made by someone else between the check and mkdir gives EEXIST, which is
            // passed over; the check after the loop decides the result.
            if (mkdir(copy.c_str(), mode) == 0)
                created.push_back(end);
            else if (errno != EEXIST)
                failed = true;
        }
        copy[end] = saved;
        if (failed || at == std::string::npos)
            break;
    }
    // "Already exists" may also mean a file is in the way.
    if (!failed && vDirectory_Exists(path))
        return vErrNone;
    // Leave no half-made tree behind.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        // Removal runs deepest first, since rmdir needs each directory empty; cutting the copy at
        // a recorded length restores that prefix.
        copy[*it] = '\0';
        rmdir(copy.c_str());
    }
    // Every failure after allocation is reported as vErrPermission, whatever errno said.
    return vErrPermission;
}

vErr vDirectory_List(const char* path, vDirectoryListCallback callback, void* reference) {
    if (path == nullptr || callback == nullptr)
        return vErrParam;
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return vErrNotFound;
    char full[vDIRECTORY_LIST_PATH_SIZE];
    // Nothing filters "." and "..", so they reach the callback like any other entry.
    while (struct dirent* entry = readdir(dir)) {
        if (vDirectory_JoinPath(full, sizeof full, path, entry->d_name) != vErrNone)
            continue;
        struct stat st;
        if (stat(full, &st) != 0)
            continue;
        vDirectoryListData data{full, static_cast<uint32_t>(st.st_size), S_ISDIR(st.st_mode)};
        if (!callback(&data, reference))
            break;
    }
    closedir(dir);
    // Reports success even when the callback stopped early or entries were skipped.
    return vErrNone;
}

vErr vDirectory_GetHomeDirectory(char* dst, size_t length) {
    if (dst == nullptr || length == 0)
        return vErrParam;
    dst[0] = '\0';
    std::string home;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // A hint of zero or less means the limit is indeterminate, so a fixed size is used.
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // The password database is tried first; HOME is only a fallback.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
        home = found->pw_dir;
    else if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0')
        home = env;
    else
        return vErrNotFound;
    // The terminator needs a byte too, so a home exactly `length` characters long does not fit.
    if (home.size() >= length)
        return vErrOverrun;
    std::memcpy(dst, home.c_str(), home.size() + 1);
    return vErrNone;
}

vErr vDirectory_JoinPath(char* dst, size_t length, const char* a, const char* b) {
    return vDirectory_BuildPath(dst, length, a, b, nullptr);
}

vErr vDirectory_BuildPath(char* dst, size_t length, const char* first, ...) {
    if (dst == nullptr)
        return vErrParam;
    // A fixed array: the call allocates nothing, so it cannot throw.
    const char* parts[vDIRECTORY_MAX_PARTS];
    size_t count = 0;
    va_list args;
    va_start(args, first);
    // Parts run up to the first null argument, so every caller must end its list with a null, as
    // vDirectory_JoinPath does.
    for (const char* part = first; part != nullptr; part = va_arg(args, const char*)) {
        if (count == vDIRECTORY_MAX_PARTS) {
            va_end(args);
            if (length > 0)
                dst[0] = '\0';
            return vErrParam;
        }
        parts[count++] = part;
    }
    va_end(args);
    if (length > 0)
        dst[0] = '\0';
    // Writing into dst starts before the parts are read, so a part that is dst itself is refused.
    for (size_t i = 0; i < count; ++i)
        if (parts[i] == dst)
            return vErrParam;
    if (count == 0)
        return vErrNone;
    size_t used = std::strlen(parts[0]);
    // A first part may be at most length - 2 characters; with length 8, six fit.
    if (used + 1 >= length) // one byte is always left spare
        return vErrOverrun;
    std::memcpy(dst, parts[0], used + 1);
    for (size_t i = 1; i < count; ++i) {
        const char* part = parts[i];
        size_t partLength = std::strlen(part);
        // A separator is added only when neither side supplies one: "a/" + "b" and "a" + "/b" both
        // give "a/b".
        bool separate = !(used > 0 && dst[used - 1] == '/') && part[0] != '/';
        size_t need = partLength + (separate ? 1 : 0);
        if (used + need + 1 >= length) {
            // On overrun dst is left empty, never holding a partial path.
            dst[0] = '\0';
            return vErrOverrun;
        }
        if (separate)
            dst[used++] = '/';
        std::memcpy(dst + used, part, partLength + 1);
        used += partLength;
    }
    return vErrNone;
}
