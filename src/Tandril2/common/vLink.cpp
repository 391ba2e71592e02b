#include "Tandril2/common/vLink.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Tandril2/common/discover.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vLinkManagerInternal.h"
#include "Tandril2/common/vLinkTransport.h"
#include "Tandril2/common/vPlatform.h"
#include "Tandril2/common/vTime.h"
#include "base/Log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kMagicBurst = 6;    // magic packets per synchronisation attempt
constexpr int kStartPolls = 2000; // vLink_Sync waits 2 s in 1 ms steps
// vLink_Start waits as long for its threads, which are ready within microseconds: a
// millisecond's sleep per check would be most of the cost of making a link.
constexpr auto kStartWait = 2s;
constexpr auto kStartPoll = 20us;
constexpr uint32_t kWriterWaitMs = 1000; // the writer re-checks `running` at least this often
constexpr uint32_t kAwaitSliceMs = 50;   // a waiting caller re-checks the link's status this often
constexpr size_t kPoolSize = 4096;
constexpr size_t kPoolTakeLimit = kPoolSize - vPACKET_MAX_SERIAL; // 4066: room for one more packet
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetPauseMs = 100;
constexpr uint32_t kSyncSettleMs = 100;
// The transports' reads wait only briefly, so the reader tells a silent module by time:
// a synchronisation that got no answer this long is sent again, and a packet that
// stops arriving half-way this long is given up (the framing is then unknown).
constexpr auto kResyncQuiet = 250ms;
constexpr auto kStallQuiet = 250ms;
constexpr auto kIOErrorPause = 100ms;
// Between polls of a stream that does not wait by itself the reader sleeps a quarter of the time
// since the last traffic, within these bounds: answers that follow a write are picked up within a
// fraction of their own delay, while an idle link wakes only 100 times a second.
constexpr auto kPollMin = 20us;
constexpr auto kIdleAfter = 200ms;
constexpr auto kHotSpin = 100us; // as long as a caller watches for its answer before it blocks
constexpr auto kWaitNoted = 1ms; // the longest wait the watch's estimate takes in
constexpr int kIdleReadWaitMs = 50;
constexpr auto kSlowMiss = 1ms;
constexpr int kQuickMissLimit = 64;
constexpr auto kPollMax = 10ms;

void sTracePacket(const char* where, int32_t id, const vPacket* packet) {
    if (!vTrace_IsActive(vTRACE_PACKETS))
        return;
    // On the stack: the reader and writer threads must not meet an allocation failure here.
    char data[3 * sizeof packet->data + 1] = "";
    const size_t count = std::min<size_t>(packet->dataSize, sizeof packet->data);
    for (size_t i = 0; i < count; i++)
        snprintf(data + 3 * i - (i ? 1 : 0), 4, i ? " %02X" : "%02X", packet->data[i]);
    vTrace(vTRACE_PACKETS, " %s(%d) ADDR:%02X, LEN:%02X, [%s]\n", where, id, packet->address,
           packet->dataSize, data);
}

int64_t sNow() {
    return Clock::now().time_since_epoch().count();
}

void sNoteActivity(vLink* link) {
    link->lastActivity.store(sNow(), std::memory_order_relaxed);
}

void sWakeReader(vLink* link) {
    {
        std::lock_guard lock(link->wakeMutex);
        link->woken = true;
    }
    link->wake.notify_one();
}

// Sleeps the reader for at most `pause`; returns early when woken or stopped.
void sReaderPause(vLink* link, Clock::duration pause) {
    std::unique_lock lock(link->wakeMutex);
    link->wake.wait_for(lock, pause, [link] { return link->woken || !link->running.load(); });
    link->woken = false;
}

void sAwaitInput(vLink* link) {
    Clock::duration quiet{sNow() - link->lastActivity.load(std::memory_order_relaxed)};
    Clock::duration pause = std::clamp<Clock::duration>(quiet / 4, kPollMin, kPollMax);
    sReaderPause(link, pause);
}

// A link with no traffic for a while is idle: the reader's gets then wait longer on
// the stream's descriptor, and bytes the module sends on its own are taken the moment
// they come. A stopping link notices within one such wait.
int sReadWait(const vLink* link) {
    Clock::duration quiet{sNow() - link->lastActivity.load(std::memory_order_relaxed)};
    return quiet >= kIdleAfter ? kIdleReadWaitMs : kStreamIdleWaitMs;
}

bool sUsable(const vLink* link) {
    return link != nullptr && link->check.load() == vLINK_CHECK;
}

void sLog(vLink* link, uint8_t type, const vPacket* packet) {
    if (!link->logEnabled.load(std::memory_order_relaxed))
        return;
    uint8_t bytes[vPACKET_MAX_SERIAL];
    size_t length = 0;
    if (vPacket_GetBytes(packet, bytes, sizeof bytes, &length) != vErrNone)
        return;
    std::lock_guard lock(link->logMutex);
    if (link->log != nullptr)
        vPacketLog_Put(link->log, type, static_cast<uint8_t>(length), bytes);
}

vErr sQueue(vLink* link, uint8_t address, uint8_t size, const uint8_t* data) {
    static const uint8_t kNoData = 0;
    vPacket* packet = vPacket_CreateWithData(address, size, size ? data : &kNoData);
    if (packet == nullptr)
        return vErrMemory;
    vErr result = vPacketFifo_Put(link->outFifo.load(), packet);
    vPacket_Destroy(&packet);
    return result;
}

vErr sQueueForceRoute(vLink* link, uint8_t value) {
    return sQueue(link, cmdFORCEROUTE, 1, &value);
}

// ---- Reader ----

void sStartSync(vLink* link) {
    vTrace(vTRACE_LINK, " sInPipeProcess(%d) -- syncing\nsyncStart\n", link->id);
    link->status.store(vLinkStatusSyncing);
    link->syncState = kSyncStateStart;
    link->syncStarted = Clock::now();
    vPacket_Reset(link->packet);
    bool queued = true;
    for (int i = 0; i < kMagicBurst; i++)
        queued = sQueue(link, cmdMAGIC, 0, nullptr) == vErrNone && queued;
    if (queued)
        link->syncState = kSyncStateByte1;
}

// The answer to the magic packets is A 0x00 A 0x00 for the module address A.
void sSyncByte(vLink* link, uint8_t byte) {
    switch (link->syncState) {
    case kSyncStateByte1:
        if (byte != 0 && (byte & 1) == 0) {
            link->syncAddress = byte;
            link->syncState = kSyncStateByte2;
        } else {
            sStartSync(link);
        }
        break;
    case kSyncStateByte2:
        link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            link->syncState = kSyncStateNone;
            link->status.store(vLinkStatusRunning);
            vTrace(vTRACE_LINK, "synced\n");
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    default: // kSyncStateStart or no synchronisation under way: begin anew
        sStartSync(link);
        break;
    }
}

// A heartbeat A 0x02 0x00 S (S: 0 up, 1 down) is answered with S + 2 and not queued.
bool sHandleHBBackChannel(vLink* link, const vPacket* packet) {
    if (packet->dataSize != 2 || packet->data[0] != cmdHEARTBEAT)
        return false;
    uint8_t status = packet->data[1];
    if (status <= 1) {
        vTrace(vTRACE_PACKETS, " sHandleHBBackChannel(%d) %s\n", link->id,
               status == 0 ? "sending HB UP" : "sending HB DOWN");
        const uint8_t answer[2] = {cmdHEARTBEAT, static_cast<uint8_t>(status + 2)};
        sQueue(link, packet->address, 2, answer);
    }
    return true;
}

// A received packet: the user filter first, heartbeats answered, the rest queued.
vErr sReceived(vLink* link, const vPacket* packet) {
    sTracePacket("sHandlePacket", link->id, packet);
    sLog(link, vPacketLogReceived, packet);
    bool consumed = false;
    {
        std::lock_guard lock(link->userFilterMutex);
        if (link->userFilter != nullptr)
            consumed = link->userFilter(packet, link->userFilterRef) == 1;
    }
    vErr result = vErrNone;
    if (!consumed && !sHandleHBBackChannel(link, packet)) {
        result = vPacketFifo_Put(link->inFifo.load(), packet);
        link->received.fetch_add(1, std::memory_order_release);
    }
    return result;
}

vErr sHandlePacket(vLink* link) {
    vErr result = sReceived(link, link->packet);
    vPacket_Reset(link->packet);
    return result;
}

void* sInPipeProcess(void* argument) {
    auto* link = static_cast<vLink*>(argument);
    // Short pauses between polls only help when the kernel keeps them short.
    vThread_PreferShortSleeps();
    link->syncState = kSyncStateNone;
    link->syncAddress = 1;
    link->status.store(vLinkStatusRunning);
    link->readerReady.store(true);
    link->lastReceived.store(sNow(), std::memory_order_relaxed);
    Clock::time_point lastByte = Clock::now();
    int quickMisses = 0;
    while (link->running.load()) {
        uint8_t byte = 0;
        auto before = Clock::now();
        vStream_SetReadWait(sReadWait(link));
        vErr read = vStream_Read(link->stream, &byte, 1);
        if (read == vErrNotReady) {
            int status = link->status.load();
            auto now = Clock::now();
            if (status == vLinkStatusIOError) {
                sStartSync(link);
            } else if (status == vLinkStatusSyncing) {
                if (link->syncState == kSyncStateNone || now - link->syncStarted >= kResyncQuiet)
                    sStartSync(link);
            } else if (link->packet->received > 0 && now - lastByte >= kStallQuiet) {
                vTrace(vTRACE_LINK, " sInPipeProcess(%d) packet stalled\n", link->id);
                sStartSync(link);
            }
            // Socket and serial gets wait for their descriptor, so the loop can go on
            // at once; a transport that answers "not ready" without waiting gets the
            // reader's own pauses (a framed stream answers so for every byte it
            // collects, hence the allowance before pausing).
            if (now - before < kSlowMiss) {
                if (++quickMisses >= kQuickMissLimit)
                    sAwaitInput(link);
            } else {
                quickMisses = 0;
            }
            continue;
        }
        quickMisses = 0;
        if (read == vErrPacket) {
            // A framed transport dropped a damaged frame: the data are lost, the
            // transport is fine.
            sStartSync(link);
            continue;
        }
        if (read != vErrNone) {
            if (link->status.load() != vLinkStatusIOError)
                vTrace(vTRACE_LINK, " sInPipeProcess(%d) IO_ERROR [vStream_Read()==>%d]\n",
                       link->id, read);
            link->status.store(vLinkStatusIOError);
            sReaderPause(link, kIOErrorPause);
            continue;
        }
        lastByte = Clock::now();
        sNoteActivity(link);
        link->lastReceived.store(sNow(), std::memory_order_relaxed);
        if (link->status.load() == vLinkStatusSyncing) {
            sSyncByte(link, byte);
            continue;
        }
        if (vPacket_AddByte(link->packet, byte) != vErrNone || (link->packet->address & 1) != 0) {
            vTrace(vTRACE_LINK, " sInPipeProcess(%d) Out of sync\n", link->id);
            sStartSync(link);
            continue;
        }
        if (vPacket_IsComplete(link->packet) && sHandlePacket(link) != vErrNone)
            link->status.store(vLinkStatusFifoError);
    }
    return nullptr;
}

// ---- Writer ----

void sWritten(vLink* link) {
    sNoteActivity(link);
    sWakeReader(link);
}

// Writes one packet to the stream; with writeMutex held.
void sWriteOne(vLink* link, const vPacket* packet) {
    uint8_t bytes[vPACKET_MAX_SERIAL];
    size_t length = 0;
    if (vPacket_GetBytes(packet, bytes, sizeof bytes, &length) != vErrNone)
        return;
    sTracePacket("sOutPipeProcess", link->id, packet);
    // Logged before it leaves, so its answer can never be logged ahead of it.
    sLog(link, vPacketLogSent, packet);
    vErr result = vStream_Write(link->stream, bytes, length);
    if (result != vErrNone)
        vTrace(vTRACE_LINK, "sOutPipeProcess error writing: %d\n", result);
    sWritten(link);
}

// Serialised packets gathered for one pooled stream write; used with writeMutex held.
class Pool {
public:
    explicit Pool(vLink* link) : link_(link) {}
    // Adds the packet; false once the buffer has no room left for a packet of the
    // largest size (then write() it before adding more).
    bool add(const vPacket* packet) {
        size_t length = 0;
        if (vPacket_GetBytes(packet, buffer_ + total_, kPoolSize - total_, &length) == vErrNone) {
            sTracePacket("sOutPipeProcess", link_->id, packet);
            sLog(link_, vPacketLogSent, packet);
            total_ += length;
        }
        return total_ <= kPoolTakeLimit;
    }
    void write() {
        if (total_ == 0)
            return;
        vErr result = vStream_Write(link_->stream, buffer_, total_);
        if (result != vErrNone)
            vTrace(vTRACE_LINK, "sOutPipeProcess error writing pooled: %d\n", result);
        sWritten(link_);
        total_ = 0;
    }

private:
    vLink* link_;
    uint8_t buffer_[kPoolSize]; // only the first total_ bytes are ever written out
    size_t total_ = 0;
};

// Packs the packet and whatever else is queued into one stream write; with
// writeMutex held.
void sWritePooled(vLink* link, vPacket* first) {
    Pool pool(link);
    bool room = pool.add(first);
    vPacket_Destroy(&first);
    while (room) {
        vPacket* packet = vPacketFifo_Get(link->outFifo.load());
        if (packet == nullptr)
            break;
        room = pool.add(packet);
        vPacket_Destroy(&packet);
    }
    pool.write();
}

// The writer's filter: takes the oldest queued packet and, in the same step under
// the queue's lock, marks the writer as holding one, so that no caller can write
// past it to the stream before it is out.
uint8_t sTakeForWriter(const vPacket*, void* reference) {
    static_cast<vLink*>(reference)->writerHolds.store(true);
    return 1;
}

// Queues packets for the writer thread, or, when nothing is queued or being written
// before them, writes them to the stream at once: the caller then spares the hand-off
// to the writer thread. A single packet on a pooled link is always queued, so that
// the writer can pack what follows it into the same write; a burst given at once is
// packed here. A caller never waits for somebody else's write: it queues behind it.
vErr sSend(vLink* link, const vPacket* packets, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (!vVALIDPACKET(&packets[i]))
            return vErrParam;
    vPacketFifoRef fifo = link->outFifo.load();
    bool pooled = link->pooled.load();
    if ((!pooled || count > 1) && link->running.load() &&
        link->status.load() == vLinkStatusRunning) {
        std::unique_lock lock(link->writeMutex, std::try_to_lock);
        if (lock.owns_lock() && link->stream != nullptr && !link->writerHolds.load() &&
            vPacketFifo_GetLength(fifo) == 0) {
            if (!pooled) {
                for (size_t i = 0; i < count; i++)
                    sWriteOne(link, &packets[i]);
                return vErrNone;
            }
            Pool pool(link);
            for (size_t i = 0; i < count; i++)
                if (!pool.add(&packets[i]))
                    pool.write();
            pool.write();
            return vErrNone;
        }
    }
    for (size_t i = 0; i < count; i++)
        if (vErr result = vPacketFifo_Put(fifo, &packets[i]); result != vErrNone)
            return result;
    return vErrNone;
}

// Keeps a smoothed time that callers waited for a packet; one long wait counts as
// kWaitNoted, so quick answers bring the watch back within a few requests.
void sNoteWait(vLink* link, Clock::duration waited) {
    int64_t sample = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::min<Clock::duration>(waited, kWaitNoted))
                         .count();
    int64_t smoothed = link->answerNs.load(std::memory_order_relaxed);
    link->answerNs.store(smoothed + (sample - smoothed) / 4, std::memory_order_relaxed);
}

// An answer usually comes within a round trip. Waking a caller that sleeps costs the
// reader a hand-off to another processor, so while the receive queue stays empty the
// caller watches the reader's count of received packets a little while (no lock
// taken) before it blocks. Only an empty queue is watched, so the filter still sees
// each packet once.
void sAwaitSoon(vLink* link) {
    // A link whose packets usually take longer than that (a served or a slow link) is
    // not watched: the caller would only spend the processor and hand it back and forth.
    if (link->answerNs.load(std::memory_order_relaxed) > std::chrono::nanoseconds(kHotSpin).count())
        return;
    uint64_t seen = link->received.load(std::memory_order_acquire);
    if (vPacketFifo_GetLength(link->inFifo.load()) != 0)
        return;
    auto until = Clock::now() + kHotSpin;
    while (link->received.load(std::memory_order_acquire) == seen && link->running.load() &&
           Clock::now() < until)
        std::this_thread::yield();
}

void* sOutPipeProcess(void* argument) {
    auto* link = static_cast<vLink*>(argument);
    link->writerReady.store(true);
    while (link->running.load()) {
        vPacket* packet =
            vPacketFifo_AwaitFirst(link->outFifo.load(), sTakeForWriter, link, kWriterWaitMs);
        if (packet == nullptr) {
            link->writerHolds.store(false); // taken but not copied: nothing is held
            continue;
        }
        std::lock_guard lock(link->writeMutex);
        if (link->pooled.load()) {
            sWritePooled(link, packet);
        } else {
            sWriteOne(link, packet);
            vPacket_Destroy(&packet);
        }
        link->writerHolds.store(false);
    }
    std::lock_guard lock(link->writeMutex);
    while (vPacket* packet = vPacketFifo_Get(link->outFifo.load())) {
        sWriteOne(link, packet);
        vPacket_Destroy(&packet);
    }
    link->writerHolds.store(false);
    return nullptr;
}

// ---- Creation helpers ----

uint8_t sAcceptAll(const vPacket*, void*) {
    return 1;
}

void sDrainAll(vPacketFifoRef fifo) {
    vPacketFifo_DrainPackets(fifo, sAcceptAll, nullptr);
}

vErr sTearDown(const vLinkEntryRef& entry) {
    std::shared_ptr<vLink> link = entry->link;
    if (!link)
        return vErrUnknown;
    {
        std::lock_guard lock(link->userFilterMutex);
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
    }
    vLink_Stop(link.get());
    // What owns the link's traffic goes with it, while the queues it uses still exist.
    vLinkAttachment attachment = sSetEntryAttachment(entry.get(), {});
    if (attachment.object != nullptr && attachment.release != nullptr)
        attachment.release(attachment.object);
    if (entry->linkedId != 0) {
        int32_t linked = entry->linkedId;
        vLink_Destroy(&linked);
    }
    link->check.store(0);
    vPacketFifoRef fifo = link->inFifo.exchange(0);
    if (fifo != 0)
        vPacketFifo_Destroy(&fifo);
    fifo = link->outFifo.exchange(0);
    if (fifo != 0)
        vPacketFifo_Destroy(&fifo);
    if (link->packet != nullptr)
        vPacket_Destroy(&link->packet);
    {
        std::lock_guard lock(link->logMutex);
        link->logEnabled.store(false);
        if (link->log != nullptr)
            vPacketLog_Destroy(&link->log);
    }
    {
        // A caller may be writing to it straight from vLink_PutPacket.
        std::lock_guard lock(link->writeMutex);
        if (link->stream != nullptr)
            vStream_Destroy(&link->stream);
    }
    return vErrNone;
}

// Initialises and starts a new entry's link over `stream` (which the link then owns),
// with a synchronisation for transports that need one. On failure the entry is
// destroyed and 0 returned.
int32_t sFinishCreate(const vLinkEntryRef& entry, vStream* stream, vErr made, bool sync) {
    int32_t id = entry->id;
    vErr result = made;
    if (result == vErrNone && vLink_Init(id, stream) != id) {
        vStream_Destroy(&stream);
        result = vErrConnection;
    }
    if (result == vErrNone) {
        sChangeUseCount(entry.get(), 1);
        result = vLink_Start(id);
        if (result == vErrNone && sync)
            result = vLink_Sync(id);
    }
    if (result != vErrNone) {
        vTrace(vTRACE_LINK, "link %d could not be made: %s\n", id, vError_GetErrorText(result));
        vLink_Destroy(&id);
        return 0;
    }
    return id;
}

// The existing link to that module with one holder more, or 0.
int32_t sShare(uint32_t serialNumber, uint32_t type, bool evenIfServed, bool* served) {
    vLinkEntryRef entry = sShareEntryByIdentifier(static_cast<int32_t>(serialNumber),
                                                  static_cast<int32_t>(type), evenIfServed, served);
    return entry ? entry->id : 0;
}

// ---- Transports ----

vLinkIdentity sIdentity(const vLinkEntry& entry) {
    vLinkIdentity identity{entry.ident0, entry.ident1, entry.ident2, {}, entry.baudRate};
    entry.portName.copy(identity.portName, sizeof identity.portName - 1);
    return identity;
}

// A new stream for an entry. vErrParam for a transport that cannot be reopened.
vErr sOpenStream(const vLinkEntry& entry, vStream** stream) {
    const vLinkTransport* transport = vLinkTransport_Find(static_cast<uint32_t>(entry.type));
    if (transport == nullptr || transport->open == nullptr)
        return vErrParam;
    return transport->open(sIdentity(entry), stream);
}

} // namespace

const char* vLinkStatus_Name(int status) {
    switch (status) {
    case vLinkStatusStopped:
        return "Stopped";
    case vLinkStatusStarting:
        return "Starting";
    case vLinkStatusRunning:
        return "Running";
    case vLinkStatusStopping:
        return "Stopping";
    case vLinkStatusSyncing:
        return "Syncing";
    case vLinkStatusInvalid:
        return "Invalid";
    case vLinkStatusIOError:
        return "IOError";
    case vLinkStatusFifoError:
        return "FifoError";
    default:
        return "Unknown";
    }
}

int32_t vLink_CreateUSB(uint32_t serialNumber) {
    bool served = false;
    if (int32_t id = sShare(serialNumber, USB, false, &served))
        return id;
    if (served) {
        vTrace(
            vTRACE_LINK,
            "This device is already being used as a \"SERVER\". \nYou must connect by \"CLIENT\" ");
        return 0;
    }
    vLinkEntryRef entry = sCreate(static_cast<int32_t>(serialNumber), 0, USB);
    if (!entry)
        return 0;
    vStream* stream = nullptr;
    vErr made = sOpenStream(*entry, &stream);
    return sFinishCreate(entry, stream, made, true);
}

int32_t vLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
    bool served = false;
    if (int32_t id = sShare(serialNumber, TCPIP, false, &served))
        return id;
    if (served)
        return 0;
    vLinkEntryRef entry =
        sCreate2(static_cast<int32_t>(serialNumber), static_cast<int32_t>(address), port, TCPIP);
    if (!entry)
        return 0;
    vStream* stream = nullptr;
    vErr made = sOpenStream(*entry, &stream);
    return sFinishCreate(entry, stream, made, false);
}

int32_t vLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    if (!vPlatform.serialRateSupported(baudRate) || portName == nullptr)
        return 0;
    if (int32_t id = sShare(serialNumber, SERIAL, true, nullptr))
        return id;
    vLinkEntryRef entry = sCreate(static_cast<int32_t>(serialNumber), 0, SERIAL);
    if (!entry)
        return 0;
    entry->portName = portName;
    entry->baudRate = baudRate;
    vStream* stream = nullptr;
    vErr made = vPlatform.openSerialStream(portName, baudRate, &stream);
    return sFinishCreate(entry, stream, made, false);
}

vErr vLink_CreateFromSpec(const linkSpec* spec, int32_t* id) {
    if (spec == nullptr || id == nullptr)
        return vErrParam;
    *id = 0;
    const vLinkTransport* transport = vLinkTransport_Find(spec->type);
    if (transport == nullptr || transport->create == nullptr)
        return vErrMode;
    *id = transport->create(*spec);
    return *id != 0 ? vErrNone : vErrConnection;
}

int32_t vLink_Create(vStream* stream) {
    if (!vStream_IsValid(stream))
        return 0;
    vLinkEntryRef entry = sCreate(-1, 0, 0);
    if (!entry) {
        vStream_Destroy(&stream);
        return 0;
    }
    return sFinishCreate(entry, stream, vErrNone, false);
}

int32_t vLink_Init(int32_t id, vStream* stream) {
    vLinkEntryRef entry = sLookupEntryByID(id);
    if (!entry || !entry->link)
        return 0;
    vTrace(vTRACE_LINK, "vLink_Init(%d, %p)\n", id, static_cast<void*>(stream));
    vLink* link = entry->link.get();
    link->id = id;
    link->running.store(false);
    {
        std::lock_guard lock(link->writeMutex);
        link->stream = stream;
    }
    link->status.store(stream != nullptr ? vLinkStatusStopped : vLinkStatusInvalid);
    link->readerThread = nullptr;
    link->writerThread = nullptr;
    link->inFifo.store(vPacketFifo_Create());
    link->outFifo.store(vPacketFifo_Create());
    link->readerReady.store(false);
    link->writerReady.store(false);
    if (link->packet == nullptr)
        link->packet = vPacket_Create();
    else
        vPacket_Reset(link->packet);
    link->pooled.store(false);
    {
        std::lock_guard lock(link->userFilterMutex);
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
    }
    if (link->inFifo.load() == 0 || link->outFifo.load() == 0 || link->packet == nullptr)
        return 0;
    link->check.store(vLINK_CHECK);
    return id;
}

vErr vLink_Destroy(int32_t* id) {
    if (id == nullptr)
        return vErrParam;
    vLinkEntryRef last;
    int remaining = sReleaseEntry(*id, &last);
    *id = 0;
    if (remaining < 0)
        return vErrParam;
    vTrace(vTRACE_LINK, "vLink_Destroy use_count: %d\n", remaining);
    if (remaining > 0)
        return vErrNone;
    return sTearDown(last);
}

vErr vLink_Start(int32_t id) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()) || link->stream == nullptr)
        return vErrParam;
    if (link->readerThread != nullptr || link->writerThread != nullptr)
        return vErrNone;
    vTrace(vTRACE_LINK, " vLink_Start(%d)\n", id);
    link->running.store(true);
    link->status.store(vLinkStatusStarting);
    link->readerReady.store(false);
    link->writerReady.store(false);
    link->readerThread = vThread_Create(sInPipeProcess, link.get());
    if (link->readerThread != nullptr)
        link->writerThread = vThread_Create(sOutPipeProcess, link.get());
    if (link->writerThread == nullptr) {
        vLink_Stop(link.get());
        return vErrResource;
    }
    const auto deadline = Clock::now() + kStartWait;
    while (!(link->readerReady.load() && link->writerReady.load() &&
             link->status.load() == vLinkStatusRunning)) {
        if (Clock::now() >= deadline)
            return vErrIndexRange;
        std::this_thread::sleep_for(kStartPoll);
    }
    return vLink_ForceRoute(id, 1);
}

vErr vLink_Stop(vLink* link) {
    if (link == nullptr)
        return vErrParam;
    int status = link->status.load();
    if (status == vLinkStatusStopping || status == vLinkStatusStopped)
        return vErrNone;
    link->status.store(vLinkStatusStopping);
    vErr result = vErrNone;
    bool both = link->readerThread != nullptr && link->writerThread != nullptr;
    // `running` goes first, so that the writer, woken by the route packet, sends it
    // and leaves instead of waiting for more.
    link->running.store(false);
    if (both)
        result = sQueueForceRoute(link, 0);
    sWakeReader(link);
    if (link->readerThread != nullptr && vThread_Destroy(&link->readerThread) != 0)
        result = vErrUnknown;
    if (link->writerThread != nullptr && vThread_Destroy(&link->writerThread) != 0)
        result = vErrUnknown;
    link->readerReady.store(false);
    link->writerReady.store(false);
    if (link->packet != nullptr)
        vPacket_Reset(link->packet);
    link->status.store(vLinkStatusStopped);
    return result;
}

vErr vLink_Sync(int32_t id) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()))
        return vErrParam;
    link->status.store(vLinkStatusSyncing);
    sWakeReader(link.get());
    vErr result = vErrNotReady;
    for (int poll = 0; poll <= kStartPolls; poll++) {
        if (link->status.load() == vLinkStatusRunning) {
            result = vErrNone;
            break;
        }
        vTime_MSSleep(1);
    }
    // Surplus magic packets and their answers, and anything from before the
    // synchronisation, mean nothing to the callers.
    sDrainAll(link->outFifo.load());
    vTime_MSSleep(kSyncSettleMs);
    sDrainAll(link->inFifo.load());
    return result;
}

vErr vLink_Reset(int32_t id) {
    vLinkEntryRef entry = sLookupEntryByID(id);
    if (!entry || !sUsable(entry->link.get()))
        return vErrParam;
    // A transport that cannot be made again is left as it is.
    const vLinkTransport* transport = vLinkTransport_Find(static_cast<uint32_t>(entry->type));
    if (transport == nullptr || transport->open == nullptr)
        return vErrParam;
    vLink* link = entry->link.get();
    vLink_Stop(link);
    vPacketFifoRef fifo = link->inFifo.exchange(0);
    vPacketFifo_Destroy(&fifo);
    fifo = link->outFifo.exchange(0);
    vPacketFifo_Destroy(&fifo);
    {
        std::lock_guard lock(link->writeMutex);
        vStream_Destroy(&link->stream);
    }
    vStream* stream = nullptr;
    for (int attempt = 0; attempt < kResetAttempts; attempt++) {
        if (attempt > 0)
            vTime_MSSleep(kResetPauseMs);
        if (transport->open(sIdentity(*entry), &stream) == vErrNone)
            break;
    }
    // The consumer of received packets (a server's or a Link's stream filter) belongs to
    // whoever installed it, not to the transport: it stays across the rebuild.
    vPacketFifoFilter filter = nullptr;
    void* filterRef = nullptr;
    {
        std::lock_guard lock(link->userFilterMutex);
        filter = link->userFilter;
        filterRef = link->userFilterRef;
    }
    if (vLink_Init(id, stream) != id)
        return vErrConnection;
    {
        std::lock_guard lock(link->userFilterMutex);
        link->userFilter = filter;
        link->userFilterRef = filterRef;
    }
    if (stream == nullptr)
        return vErrConnection;
    return vLink_Start(id);
}

vErr vLink_GetQuietMs(int32_t id, uint32_t* ms) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()) || ms == nullptr)
        return vErrParam;
    auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::duration(sNow() - link->lastReceived.load(std::memory_order_relaxed)));
    *ms = static_cast<uint32_t>(std::clamp<int64_t>(quiet.count(), 0, UINT32_MAX));
    return vErrNone;
}

vLinkStatus vLink_GetStatus(int32_t id) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()))
        return vLinkStatusInvalid;
    return static_cast<vLinkStatus>(link->status.load());
}

vErr vLink_PutPacket(int32_t id, const vPacket* packet) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()))
        return vErrParam;
    return packet != nullptr ? sSend(link.get(), packet, 1) : vErrParam;
}

vErr vLink_Receive(int32_t id, const vPacket* packet) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()) || packet == nullptr || !vPacket_IsComplete(packet))
        return vErrParam;
    sNoteActivity(link.get());
    link->lastReceived.store(sNow(), std::memory_order_relaxed);
    return sReceived(link.get(), packet);
}

int32_t vLink_FindOfKind(uint32_t type, const vLinkIdentity* identity) {
    if (identity == nullptr)
        return 0;
    vLinkEntryRef entry =
        sLookupEntryByTrident(identity->ident0, identity->ident1, identity->ident2);
    return entry && entry->type == static_cast<int32_t>(type) ? entry->id : 0;
}

vErr vLink_PutPackets(int32_t id, const vPacket* packets, size_t count) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()) || packets == nullptr)
        return vErrParam;
    return sSend(link.get(), packets, count);
}

vErr vLink_AwaitTransmitRoom(int32_t id, size_t limit, uint32_t timeoutMs) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()))
        return vErrParam;
    uint64_t start = vTime_GetMSTicks();
    while (vPacketFifo_GetLength(link->outFifo.load()) >= limit) {
        if (!link->running.load() || vTime_GetMSTicks() - start > timeoutMs)
            return vErrTimeout;
        vTime_MSSleep(1);
    }
    return vErrNone;
}

vPacket* vLink_GetPacket(int32_t id) {
    std::shared_ptr<vLink> link = sGetLink(id);
    return sUsable(link.get()) ? vPacketFifo_Get(link->inFifo.load()) : nullptr;
}

vPacket* vLink_AwaitPacket(int32_t id, uint32_t timeoutMs) {
    std::shared_ptr<vLink> link = sGetLink(id);
    return sUsable(link.get()) ? vPacketFifo_Await(link->inFifo.load(), timeoutMs) : nullptr;
}

vPacket* vLink_GetFirst(int32_t id, vPacketFifoFilter filter, void* reference) {
    std::shared_ptr<vLink> link = sGetLink(id);
    return sUsable(link.get()) ? vPacketFifo_GetFirst(link->inFifo.load(), filter, reference)
                               : nullptr;
}

vPacket* vLink_AwaitFirst(int32_t id, vPacketFifoFilter filter, void* reference,
                          uint32_t timeoutMs) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()))
        return nullptr;
    // A link that is down is not waited on, but what it received before going down
    // is still handed out.
    if (!link->running.load() || link->status.load() != vLinkStatusRunning)
        return vPacketFifo_GetFirst(link->inFifo.load(), filter, reference);
    uint64_t start = vTime_GetMSTicks();
    const auto began = Clock::now();
    sAwaitSoon(link.get());
    while (link->running.load() && link->status.load() == vLinkStatusRunning) {
        uint64_t elapsed = vTime_GetMSTicks() - start;
        if (elapsed >= timeoutMs)
            break;
        // Nothing wakes the queue when the connection breaks (a module that restarts
        // resets it): the wait goes in slices, so that the caller learns of a broken
        // link within one slice instead of at its own deadline.
        const uint32_t slice = std::min(timeoutMs - static_cast<uint32_t>(elapsed), kAwaitSliceMs);
        const uint64_t sliceStart = vTime_GetMSTicks();
        vPacketFifoRef fifo = link->inFifo.load();
        if (vPacket* packet = vPacketFifo_AwaitFirst(fifo, filter, reference, slice)) {
            sNoteWait(link.get(), Clock::now() - began);
            return packet;
        }
        // Back before the slice ended only when the queue went away: the link is being
        // stopped, reset or destroyed, which the loop's test then sees.
        if (vTime_GetMSTicks() - sliceStart < slice && fifo == link->inFifo.load())
            vTime_MSSleep(1);
    }
    return vPacketFifo_GetFirst(link->inFifo.load(), filter, reference);
}

int vLink_DrainPackets(int32_t id, vPacketFifoFilter filter, void* reference) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()))
        return 0;
    return static_cast<int>(vPacketFifo_DrainPackets(link->inFifo.load(), filter, reference));
}

vErr vLink_InstallUserPacketFilter(int32_t id, vPacketFifoFilter filter, void* reference) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()))
        return vErrParam;
    std::lock_guard lock(link->userFilterMutex);
    link->userFilter = filter;
    link->userFilterRef = filter != nullptr ? reference : nullptr;
    return vErrNone;
}

vErr vLink_RemoveUserPacketFilter(int32_t id, void* reference) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()))
        return vErrParam;
    std::lock_guard lock(link->userFilterMutex);
    if (link->userFilter == nullptr || link->userFilterRef != reference)
        return vErrNotFound;
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    return vErrNone;
}

vErr vLink_EnablePooledPackets(int32_t id, bool enable) {
    vLinkEntryRef entry = sLookupEntryByID(id);
    if (!entry || !sUsable(entry->link.get()))
        return vErrParam;
    // A server takes exactly one packet per frame.
    const vLinkTransport* transport = vLinkTransport_Find(static_cast<uint32_t>(entry->type));
    if (enable && transport != nullptr && transport->packetPerWrite)
        return vErrMode;
    entry->link->pooled.store(enable);
    return vErrNone;
}

vErr vLink_ForceRoute(int32_t id, uint8_t value) {
    vLinkEntryRef entry = sLookupEntryByID(id);
    if (!entry)
        return vErrNotFound;
    if (!sUsable(entry->link.get()))
        return vErrParam;
    return sQueueForceRoute(entry->link.get(), value);
}

vErr vLink_PacketDebug_SetLogSize(int32_t id, int64_t bytes) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()) || bytes > static_cast<int64_t>(vPACKETLOG_MAX_SIZE))
        return vErrParam;
    std::lock_guard lock(link->logMutex);
    if (link->log != nullptr)
        return vErrBusy;
    link->logSize = bytes < 0 ? 0 : static_cast<uint32_t>(bytes);
    return vErrNone;
}

vErr vLink_PacketDebug_Enable(int32_t id) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()))
        return vErrParam;
    std::lock_guard lock(link->logMutex);
    if (link->log == nullptr)
        link->log = vPacketLog_Create(link->logSize);
    if (link->log == nullptr)
        return vErrResource;
    link->logEnabled.store(true);
    return vErrNone;
}

namespace {

// Runs `use` on the link's existing log under the log's lock. vErrParam for an
// unknown id, vErrNotReady when the link has no log.
template <typename F> vErr sWithLog(int32_t id, F&& use) {
    std::shared_ptr<vLink> link = sGetLink(id);
    if (!sUsable(link.get()))
        return vErrParam;
    std::lock_guard lock(link->logMutex);
    if (link->log == nullptr)
        return vErrNotReady;
    return use(*link);
}

} // namespace

vErr vLink_PacketDebug_Disable(int32_t id) {
    return sWithLog(id, [](vLink& link) {
        link.logEnabled.store(false);
        return vErrNone;
    });
}

vErr vLink_PacketDebug_Read(int32_t id, uint8_t* type, uint8_t* length, uint8_t* buffer) {
    return sWithLog(id,
                    [&](vLink& link) { return vPacketLog_Get(link.log, type, length, buffer); });
}

vErr vLink_PacketDebug_Write(int32_t id, uint8_t type, uint8_t length, const uint8_t* bytes) {
    return sWithLog(id, [&](vLink& link) { return vPacketLog_Put(link.log, type, length, bytes); });
}

// ---- Kinds, holders and attachments: what the transports and the sharing service use ----

int32_t vLink_CreateOfKind(vStream* stream, uint32_t type, const vLinkIdentity* identity) {
    if (!vStream_IsValid(stream) || identity == nullptr) {
        vStream_Destroy(&stream);
        return 0;
    }
    vLinkEntryRef entry =
        sCreate2(identity->ident0, identity->ident1, identity->ident2, static_cast<int32_t>(type));
    if (!entry) {
        vStream_Destroy(&stream);
        return 0;
    }
    entry->portName.assign(identity->portName,
                           strnlen(identity->portName, sizeof identity->portName));
    entry->baudRate = identity->baudRate;
    return sFinishCreate(entry, stream, vErrNone, false);
}

int32_t vLink_Share(int32_t id) {
    vLinkEntryRef entry = sShareEntryByID(id);
    return entry ? entry->id : 0;
}

vErr vLink_GetKind(int32_t id, uint32_t* type, vLinkIdentity* identity) {
    vLinkEntryRef entry = sLookupEntryByID(id);
    if (!entry || type == nullptr || identity == nullptr)
        return vErrParam;
    *type = static_cast<uint32_t>(entry->type);
    *identity = sIdentity(*entry);
    return vErrNone;
}

vErr vLink_Attach(int32_t id, void* object, void (*release)(void* object)) {
    vLinkEntryRef entry = sLookupEntryByID(id);
    if (!entry || object == nullptr || release == nullptr)
        return vErrParam;
    return sAttachIfNone(entry.get(), {object, release}) ? vErrNone : vErrBusy;
}

void* vLink_GetAttached(int32_t id) {
    vLinkEntryRef entry = sLookupEntryByID(id);
    return entry ? sGetEntryAttachment(entry.get()).object : nullptr;
}

int32_t vLink_GetHeld(int32_t id) {
    vLinkEntryRef entry = sLookupEntryByID(id);
    return entry ? entry->linkedId : 0;
}

vErr vLink_HoldWith(int32_t holder, int32_t held) {
    vLinkEntryRef entry = sLookupEntryByID(holder);
    if (!entry || held == 0 || held == holder)
        return vErrParam;
    entry->linkedId = held;
    return vErrNone;
}
