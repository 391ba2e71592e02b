// Values that modules stream by themselves, as one Link sees them: the latest value
// per option, whether it was read yet, and the callbacks that want every value.
//
// The table sits on its link as the link's user packet filter, so every stream packet
// is taken on the link's reader thread and never reaches the receive queue. Callbacks
// run on a thread of the table's own, never on the reader thread, so a slow callback
// cannot hold up reception: values wait in a queue of kQueueLimit entries, and values
// that find it full are counted as dropped.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "Tandril2/common/vError.h"
#include "Tandril2/common/vPacket.h"

namespace Vornic::Tandril {

// Which value: module address, command, bare option, index, subindex.
struct StreamKey {
    uint8_t module = 0;
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t index = 0;
    uint8_t subindex = 0;
    auto operator<=>(const StreamKey&) const = default;
};

// One streamed value as a callback receives it.
struct StreamSample {
    StreamKey key;
    uint32_t value = 0;  // big-endian payload bytes after the specifier (at most four)
    uint8_t width = 0;   // payload bytes: 2 or 4 for a 16- or 32-bit value
    uint64_t timeMs = 0; // vTime_GetMSTicks when it arrived
    vPacket packet{};    // the packet as received
};

using StreamCallback = std::function<void(const StreamSample&)>;

struct StreamStatus {
    bool enabled = false; // this link asked the module to stream the value
    uint8_t slot = 0;     // the module's stream slot it uses (when enabled)
    uint64_t values = 0;  // values received since the entry was made
    uint64_t dropped = 0; // values a full callback queue could not take
    uint64_t lastMs = 0;  // when the last one arrived (0: none yet)
    bool fresh = false;   // the last value has not been read with getValue
};

class StreamTable {
public:
    static constexpr size_t kQueueLimit = 500;

    StreamTable() = default;
    // Detaches from the link and joins the callback thread.
    ~StreamTable();
    StreamTable(const StreamTable&) = delete;
    StreamTable& operator=(const StreamTable&) = delete;

    // Installs the table as the user packet filter of the link. One table per link:
    // vErrBusy when another table holds it; vErrParam (unknown link id).
    vErr attach(int32_t linkId);
    // Removes the filter (when this table installed it) and forgets every enabled
    // stream: they belonged to that link.
    void detach();

    // Takes a stream packet into the table; false for any other packet.
    bool take(const vPacket* packet);

    // The latest value of the key: vErrNone the first time it is read, vErrStreamStale
    // afterwards; vErrNotFound while no value of the key has arrived. vErrParam (null).
    vErr getValue(const StreamKey& key, uint32_t* value, uint8_t* width);
    // The module's slot this table uses for the key, or -1.
    int slotOf(const StreamKey& key) const;
    void setEnabled(const StreamKey& key, bool enabled, uint8_t slot);
    // Calls `callback` with every value of the key from now on (on the table's thread);
    // an empty callback removes it. When this returns, the callback it replaced is not
    // running and is never called again. vErrResource when the thread cannot be started.
    vErr setCallback(const StreamKey& key, StreamCallback callback);
    // vErrNotFound when the key was never enabled, called back or received.
    vErr status(const StreamKey& key, StreamStatus* status) const;

private:
    struct Entry {
        StreamStatus status;
        uint32_t value = 0;
        uint8_t width = 0;
        StreamCallback callback;
    };
    void run();
    static uint8_t sFilter(const vPacket* packet, void* table);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_; // a callback returned
    bool calling_ = false;
    StreamKey callingKey_;
    std::map<StreamKey, Entry> entries_;
    std::deque<StreamSample> queue_;
    std::thread thread_;
    bool stopping_ = false;
    int32_t linkId_ = 0;
};

} // namespace Vornic::Tandril
