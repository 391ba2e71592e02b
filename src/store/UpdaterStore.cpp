/*
 * Keeps a per-user store as a root directory with one subdirectory per module. UpdaterStore makes
 * sure the root exists, creates a module's directory in AddDevice, and finds entries by listing
 * the root or a module's directory through vDirectory_List. Each listing uses a callback and a
 * context pointer: result_t for a search, a vector for a collection. Each UpdaterStoreItem it
 * hands out loads its ".settings" file on construction; WriteFile and ReadBirdFile then work on
 * files inside that item's directory. Directories writable by others are reported once per
 * process, through a set that all calls share.
 */
#include "store/UpdaterStore.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "Tandril2/common/vDirectory.h"
#include "base/Log.h"
#include "store/AtomicFile.h"
#include "store/BuildPath.h"

namespace {

// Read and search for everyone and write for the owner, before the process umask applies.
constexpr mode_t kDirectoryMode = 0755;

std::string serialText(unsigned int serial) {
    char text[9];
    // Eight uppercase digits with leading zeros: 0x1A2B gives "00001A2B"; nine bytes hold them and
    // the terminator.
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// A name that stays inside its directory when joined to it.
bool isPlainName(const char* name) {
    // "fw.bird" passes, while null, "", ".", ".." and "a/b" fail.
    return name && *name && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           !std::strchr(name, '/');
}

// Anyone who may write a store directory may swap the firmware in it: say so on the
// log stream (whatever its mask), once per directory and process.
void warnIfOthersMayWrite(const std::string& path, const struct stat& st) {
    if (!(st.st_mode & S_IWOTH))
        return;
    // The set and its mutex are shared by every call. The path text is the key, so one directory
    // reached through two spellings is reported twice.
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> lock(mutex);
    if (warned.insert(path).second)
        Log::log(0, "UpdaterStore: Warning - [%s] is writable by other users.\n", path.c_str());
}

void ensureDirectory(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a directory is taken as that directory. vDirectory_Ensure
    // is tried whenever stat fails, for any reason.
    if (stat(path.c_str(), &st) != 0) {
        vErr err = vDirectory_Ensure(path.c_str(), kDirectoryMode);
        if (err != vErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path +
                                     " error " + std::to_string(static_cast<int>(err)));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    } else {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
        warnIfOthersMayWrite(path, st);
    }
}

// Splits a listed entry's full path into its directory and its name.
void splitPath(const char* full, std::string& dir, std::string& name) {
    const char* slash = std::strrchr(full, '/');
    if (!slash) {
        dir.clear();
        name = full;
        return;
    }
    // "/store/00001A2B" gives "/store" and "00001A2B", "/x" gives "/" and "x", and a path without
    // "/" gives an empty dir.
    dir = slash == full ? std::string("/") : std::string(full, slash);
    name = slash + 1;
}

// Context of one FindDevice search: the text sought, whether an entry matched, and where to put
// the match (may be null).
struct result_t {
    bool found = false;
    std::string text;
    UpdaterStoreItem* item = nullptr;
};

// Returns true to go on listing and false at the first match, so only that entry is taken.
bool findItem(const vDirectoryListData* entry, void* reference) {
    auto* result = static_cast<result_t*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             entry->isDirectory ? 1 : 0, static_cast<int>(entry->size), result->text.c_str());
    std::string dir, name;
    splitPath(entry->path, dir, name);
    // Only the entry's own name counts: the root's path may hold the same digits, and
    // then every entry would match.
    if (name == "." || name == ".." || name.find(result->text) == std::string::npos)
        return true;
    // The match is a substring test, so "1A2B" finds "00001A2B", and a plain file whose name
    // matches is returned as a STORE_ITEM_FILE item.
    result->found = true;
    struct stat st;
    if (entry->isDirectory && stat(entry->path, &st) == 0)
        warnIfOthersMayWrite(entry->path, st);
    // Building the item loads that entry's settings file, creating it when missing.
    if (result->item)
        *result->item = UpdaterStoreItem(
            dir.c_str(), name.c_str(), entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return false;
}

bool collectItem(const vDirectoryListData* entry, void* reference) {
    auto* items = static_cast<std::vector<UpdaterStoreItem>*>(reference);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
             entry->isDirectory ? 1 : 0, static_cast<int>(entry->size));
    std::string dir, name;
    splitPath(entry->path, dir, name);
    // Names beginning with "." are skipped, which leaves out ".", ".." and the module's
    // ".settings" file.
    if (name.empty() || name[0] == '.')
        return true;
    items->emplace_back(dir.c_str(), name.c_str(),
                        entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

} // namespace

UpdaterStoreItem::UpdaterStoreItem() : kind(STORE_ITEM_NONE) {}

UpdaterStoreItem::UpdaterStoreItem(const char* itemPath, const char* itemName,
                                   store_item_t itemKind)
    : path(itemPath ? itemPath : ""), name(itemName ? itemName : ""), kind(itemKind) {
    // Without both parts the path would be "/.settings" or similar, far outside the store.
    if (IsValid())
        settings.Load(BuildPath(path, name, KeyValueStore::DEFAULT_FILENAME).c_str());
}

bool UpdaterStoreItem::IsValid() const {
    return !path.empty() && !name.empty();
}

vErr UpdaterStoreItem::WriteFile(const char* fileName, const unsigned char* bytes,
                                 unsigned long length) {
    // A null buffer is reported before the name is checked.
    if (!bytes)
        return vErrNotFound;
    if (!isPlainName(fileName))
        return vErrParam;
    // The name check above keeps the target inside path/name.
    std::string target = BuildPath(path, name, fileName);
    int error = 0;
    vErr err = ReplaceFileContents(target.c_str(), bytes, length, &error);
    if (err != vErrNone)
        Log::log(DEBUG_Updater, "UpdaterStore: writing %s failed: %s\n", target.c_str(),
                 std::strerror(error));
    return err;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* fileName) {
    std::string target = BuildPath(path, name, fileName ? fileName : "");
    Failure why;
    // VerifyFile runs first, so a missing or foreign file fails with "Invalid bird" before Load is
    // tried. A null name gives a path ending in "/", which is not a regular file and fails here.
    if (!BirdFile::VerifyFile(target.c_str(), &why))
        throw FailureError("Invalid bird " + target, why);
    return BirdFile(target.c_str());
}

UpdaterStore::UpdaterStore(const char* path) : basePath(path ? path : "") {
    // A null path is treated like an empty one and throws.
    if (basePath.empty())
        throw std::runtime_error("UpdaterStore: no store directory given");
    ensureDirectory(basePath);
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned int serial) {
    return AddDevice(serialText(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    if (!isPlainName(name))
        throw std::runtime_error(std::string("UpdaterStore: invalid device name [") +
                                 (name ? name : "") + "]");
    // The directory is made before the item, so the item's settings file can be created inside it.
    ensureDirectory(BuildPath(basePath, name));
    return UpdaterStoreItem(basePath.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(unsigned int serial, UpdaterStoreItem* item) {
    return FindDevice(serialText(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item) {
    if (!name)
        return false;
    result_t result;
    result.text = name;
    result.item = item;
    // The listing's result is not checked, so a root that cannot be listed reads as no match.
    vDirectory_List(basePath.c_str(), findItem, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             result.found ? "Found" : "Not Found", name);
    return result.found;
}

bool UpdaterStore::FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& items) {
    UpdaterStoreItem device;
    // A module without a directory is not an error: items stays untouched and true is returned.
    if (!FindDevice(serial, &device))
        return true;
    // Entries are appended after any already in items.
    vDirectory_List(BuildPath(device.path, device.name).c_str(), collectItem, &items);
    return true;
}
