/*
 * Keeps the process-wide table of link entries behind one mutex, and every function holds that
 * lock for its whole step, so no look-up, share, release or attach interleaves with another.
 * Entries are handed out as shared pointers, so taking one out of the list does not free it while
 * a caller still holds it. Use counts and attachments change only under the same lock, which is
 * what lets sharing and counting, or releasing and removing, happen as one step.
 */
#include "Tandril2/common/vLinkManagerInternal.h"

#include <list>
#include <mutex>
#include <new>

namespace {

// The table: newest entry first. Ids are never reused within a process.
struct LinkTable {
    // Guards `entries` and `nextId`, and also every entry's useCount and attachment.
    std::mutex mutex; // "vLink_Managed"
    std::list<vLinkEntryRef> entries;
    int32_t nextId = 1;
};

// Never destroyed: links still open when the process exits keep running threads
// that use their records until the very end.
LinkTable& sTable() {
    static LinkTable* table = new LinkTable;
    return *table;
}

// The caller must hold table.mutex; the scan runs from the head, so the newest entry with that id
// is found first.
vLinkEntryRef sFindLocked(LinkTable& table, int32_t id) {
    for (auto& entry : table.entries)
        if (entry->id == id)
            return entry;
    return nullptr;
}

} // namespace

vLinkEntryRef sLookupEntryByID(int32_t id) {
    auto& table = sTable();
    std::lock_guard lock(table.mutex);
    return sFindLocked(table, id);
}

// Compares only ident0 and type, so for TCP/IP links the address and port are not looked at; the
// newest match wins.
vLinkEntryRef sLookupEntryByIdentifier(int32_t ident0, int32_t type) {
    auto& table = sTable();
    std::lock_guard lock(table.mutex);
    for (auto& entry : table.entries)
        if (entry->ident0 == ident0 && entry->type == type)
            return entry;
    return nullptr;
}

// Type is not compared here, so entries of different transports with the same three idents match
// alike.
vLinkEntryRef sLookupEntryByTrident(int32_t ident0, int32_t ident1, int32_t ident2) {
    auto& table = sTable();
    std::lock_guard lock(table.mutex);
    for (auto& entry : table.entries)
        if (entry->ident0 == ident0 && entry->ident1 == ident1 && entry->ident2 == ident2)
            return entry;
    return nullptr;
}

vLinkEntryRef sCreate2(int32_t ident0, int32_t ident1, int32_t ident2, int32_t type) {
    vLinkEntryRef entry;
    try {
        // Allocation happens before the lock is taken, so a bad_alloc leaves the table unchanged
        // and uses up no id.
        entry = std::make_shared<vLinkEntry>();
        entry->link = std::make_shared<vLink>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    entry->ident0 = ident0;
    entry->ident1 = ident1;
    entry->ident2 = ident2;
    entry->type = type;
    auto& table = sTable();
    std::lock_guard lock(table.mutex);
    // Taken under the lock, so concurrent creations get distinct ids; the use count stays 0 and
    // the caller must add the first holder.
    entry->id = table.nextId++;
    table.entries.push_front(entry);
    return entry;
}

vLinkEntryRef sCreate(int32_t ident0, int32_t ident1, int32_t type) {
    return sCreate2(ident0, ident1, 0, type);
}

vLinkEntryRef sExtractEntry(int32_t id) {
    auto& table = sTable();
    std::lock_guard lock(table.mutex);
    for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
        if ((*it)->id == id) {
            vLinkEntryRef entry = *it;
            table.entries.erase(it);
            return entry;
        }
    }
    return nullptr;
}

int16_t sChangeUseCount(vLinkEntry* entry, int16_t delta) {
    auto& table = sTable();
    std::lock_guard lock(table.mutex);
    // Never removes the entry, even at zero; only sReleaseEntry and sExtractEntry take entries out
    // of the table.
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
    return entry->useCount;
}

vLinkEntryRef sShareEntryByIdentifier(int32_t ident0, int32_t type, bool evenIfServed,
                                      bool* served) {
    auto& table = sTable();
    std::lock_guard lock(table.mutex);
    if (served != nullptr)
        *served = false;
    for (auto& entry : table.entries) {
        if (entry->ident0 != ident0 || entry->type != type)
            continue;
        // The search stops at the first entry that matches: when that one is attached, it reports
        // served and returns null, even if an older unattached match exists further down.
        if (entry->attachment.object != nullptr && !evenIfServed) {
            if (served != nullptr)
                *served = true;
            return nullptr;
        }
        entry->useCount++;
        return entry;
    }
    return nullptr;
}

bool sAttachIfNone(vLinkEntry* entry, vLinkAttachment attachment) {
    std::lock_guard lock(sTable().mutex);
    if (entry->attachment.object != nullptr)
        return false;
    entry->attachment = attachment;
    return true;
}

vLinkAttachment sSetEntryAttachment(vLinkEntry* entry, vLinkAttachment attachment) {
    std::lock_guard lock(sTable().mutex);
    vLinkAttachment before = entry->attachment;
    entry->attachment = attachment;
    return before;
}

vLinkAttachment sGetEntryAttachment(vLinkEntry* entry) {
    std::lock_guard lock(sTable().mutex);
    return entry->attachment;
}

vLinkEntryRef sShareEntryByID(int32_t id) {
    auto& table = sTable();
    std::lock_guard lock(table.mutex);
    vLinkEntryRef entry = sFindLocked(table, id);
    if (entry)
        entry->useCount++;
    return entry;
}

int sReleaseEntry(int32_t id, vLinkEntryRef* last) {
    auto& table = sTable();
    std::lock_guard lock(table.mutex);
    for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
        vLinkEntryRef entry = *it;
        if (entry->id != id)
            continue;
        // Example: a count of 2 becomes 1, which is returned, and the entry stays. A count of 1
        // becomes 0, and the entry is erased and handed out through *last, which is set only in
        // that case and left untouched when -1 is returned.
        entry->useCount--;
        if (entry->useCount > 0)
            return entry->useCount;
        table.entries.erase(it);
        *last = entry;
        return 0;
    }
    return -1;
}

std::shared_ptr<vLink> sGetLink(int32_t id) {
    auto& table = sTable();
    std::lock_guard lock(table.mutex);
    vLinkEntryRef entry = sFindLocked(table, id);
    // Returns a copy of the shared pointer, so the record stays alive after the lock is dropped.
    return entry ? entry->link : nullptr;
}

int sLinkTableSize() {
    auto& table = sTable();
    std::lock_guard lock(table.mutex);
    return static_cast<int>(table.entries.size());
}
