/*
 * Keeps the latest streamed value per key for one link and hands values to callbacks on a thread
 * of the table's own. attach installs sFilter as the link's user packet filter and records the
 * table in a process-wide registry, so each link has at most one table. On the reader thread, take
 * decodes each stream packet, updates its entry under mutex_ and, if the entry has a callback,
 * queues a copy. run, started by the first non-empty setCallback, drains that queue and calls
 * callbacks with the lock released. The destructor detaches before stopping and joining that
 * thread.
 */
#include "Tandril2/objects/StreamTable.h"

#include <algorithm>

#include "Tandril2/common/vLink.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/common/vUEI.h"

namespace Vornic::Tandril {

namespace {

// A link has one user packet filter; Links that share a link must not take it from
// each other, so the table that holds it is recorded here.
std::mutex holdersMutex;
// Guarded by holdersMutex. attach and detach keep that lock while they change the filter, so the
// check and the install happen as one step.
std::map<int32_t, const StreamTable*> holders;

constexpr uint8_t kValueOffset = 3; // command, option, specifier, then the value
// Payload bytes beyond four are not read into the 32-bit value.
constexpr uint8_t kMaxWidth = 4;

} // namespace

// Detaching first removes the filter, so nothing new is queued while the thread stops. Samples
// still in the queue are discarded, because run returns as soon as it sees stopping_.
StreamTable::~StreamTable() {
    detach();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Link id 0 means "not attached", so it is never treated as already held. The registry and linkId_
// change only after the filter is installed, so a failed install leaves both as they were.
vErr StreamTable::attach(int32_t linkId) {
    std::lock_guard registry(holdersMutex);
    if (linkId_ == linkId && linkId != 0)
        return vErrNone;
    auto held = holders.find(linkId);
    if (held != holders.end() && held->second != this)
        return vErrBusy;
    if (linkId_ != 0)
        return vErrBusy; // still on another link: detach first
    if (vErr result = vLink_InstallUserPacketFilter(linkId, sFilter, this); result != vErrNone)
        return result;
    holders[linkId] = this;
    linkId_ = linkId;
    return vErrNone;
}

void StreamTable::detach() {
    {
        std::lock_guard registry(holdersMutex);
        if (linkId_ == 0)
            return;
        // Once this returns the reader thread is out of the filter for good.
        vLink_InstallUserPacketFilter(linkId_, nullptr, nullptr);
        holders.erase(linkId_);
        linkId_ = 0;
    }
    std::lock_guard lock(mutex_);
    // Only the enabled flag is cleared. Values, counters, slots and callbacks stay, and slotOf now
    // returns -1.
    for (auto& [key, entry] : entries_)
        entry.status.enabled = false;
}

// A nonzero return tells the link that the packet was consumed.
uint8_t StreamTable::sFilter(const vPacket* packet, void* table) {
    return static_cast<StreamTable*>(table)->take(packet) ? 1 : 0;
}

bool StreamTable::take(const vPacket* packet) {
    if (!vUEI_isStreamPacket(packet))
        return false;
    StreamSample sample;
    // Masking keeps flag bits from splitting one value across several keys. The subindex is always
    // 0 here.
    sample.key = {packet->address, packet->data[0],
                  static_cast<uint8_t>(packet->data[1] & ueiOPTION_MASK),
                  static_cast<uint8_t>(packet->data[2] & ueiSPECIFIER_INDEX_MASK), 0};
    // Example: with dataSize 5 the width is 2 and the value is data[3]<<8 | data[4]. With dataSize
    // 9 the width is min(6, 4) = 4.
    sample.width = static_cast<uint8_t>(std::min<int>(packet->dataSize - kValueOffset, kMaxWidth));
    for (uint8_t i = 0; i < sample.width; i++)
        sample.value = sample.value << 8 | packet->data[kValueOffset + i];
    sample.timeMs = vTime_GetMSTicks();
    sample.packet = *packet;

    std::lock_guard lock(mutex_);
    // operator[] creates the entry on its first value, so status finds the key even if it was
    // never enabled.
    Entry& entry = entries_[sample.key];
    entry.value = sample.value;
    entry.width = sample.width;
    entry.status.values++;
    entry.status.lastMs = sample.timeMs;
    entry.status.fresh = true;
    if (entry.callback) {
        // The limit is shared by all keys. The drop is counted on the key whose sample found the
        // queue full.
        if (queue_.size() < kQueueLimit) {
            queue_.push_back(sample);
            wake_.notify_one();
        } else {
            entry.status.dropped++;
        }
    }
    return true;
}

vErr StreamTable::getValue(const StreamKey& key, uint32_t* value, uint8_t* width) {
    if (value == nullptr || width == nullptr)
        return vErrParam;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.status.values == 0)
        return vErrNotFound;
    *value = it->second.value;
    *width = it->second.width;
    // Each read clears fresh. A second read of the same value still writes it out but returns
    // vErrStreamStale.
    bool fresh = it->second.status.fresh;
    it->second.status.fresh = false;
    return fresh ? vErrNone : vErrStreamStale;
}

int StreamTable::slotOf(const StreamKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.status.enabled ? it->second.status.slot : -1;
}

void StreamTable::setEnabled(const StreamKey& key, bool enabled, uint8_t slot) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    entry.status.enabled = enabled;
    // Disabling resets the slot to 0.
    entry.status.slot = enabled ? slot : 0;
}

// If the calling thread is the callback thread, the wait is skipped: waiting for its own callback
// would never end. Once started, the thread runs until destruction. Removing a callback still
// creates the entry.
vErr StreamTable::setCallback(const StreamKey& key, StreamCallback callback) {
    std::unique_lock lock(mutex_);
    // The callback being replaced may be running: wait for it, unless it is the one
    // asking (a callback may replace itself).
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
        idle_.wait(lock, [&] { return !calling_ || callingKey_ != key; });
    if (callback && !thread_.joinable()) {
        try {
            thread_ = std::thread(&StreamTable::run, this);
        } catch (const std::system_error&) {
            return vErrResource;
        }
    }
    entries_[key].callback = std::move(callback);
    return vErrNone;
}

vErr StreamTable::status(const StreamKey& key, StreamStatus* status) const {
    if (status == nullptr)
        return vErrParam;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        return vErrNotFound;
    *status = it->second.status;
    return vErrNone;
}

void StreamTable::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        StreamSample sample = queue_.front();
        queue_.pop_front();
        // The callback of the moment; it runs unlocked so that it may use the table.
        auto it = entries_.find(sample.key);
        // The callback is copied under the lock, so a setCallback during the call cannot destroy
        // the function object that is running.
        StreamCallback callback = it != entries_.end() ? it->second.callback : nullptr;
        calling_ = true;
        callingKey_ = sample.key;
        lock.unlock();
        if (callback)
            callback(sample);
        lock.lock();
        calling_ = false;
        // notify_all, because several setCallback calls may be waiting, each for a different key.
        idle_.notify_all();
    }
}

} // namespace Vornic::Tandril
