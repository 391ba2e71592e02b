#include "Tandril2/share/vServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Tandril2/common/discover.h"
#include "Tandril2/common/vByteOrder.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vLink.h"
#include "Tandril2/common/vStream.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/common/vUEI.h"
#include "Tandril2/share/vMulticast.h"
#include "Tandril2/share/vServedDiscovery.h"
#include "Tandril2/share/vZeroMQ.h"
#include "Tandril2/share/zBeaconInterface.h"
#include "base/Log.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kBrokerWaitMs = 1000;
constexpr int kMaxInterfaces = 50;
constexpr int kSlotRounds = 50;
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnableOption = 0x81; // a set of option 1
constexpr uint8_t kStreamEnableSize = 7;
// The series task keeps the device link's transmit queue (1000 packets, oldest dropped
// when full) well below its limit, so a long series is never cut.
constexpr size_t kTransmitRoom = 500;
constexpr uint32_t kTransmitStallMs = 5000;
constexpr uint32_t kWaitSliceMs = 50;
// Streamed batches waiting for the broker; the oldest go when a stalled broker lets
// more pile up.
constexpr size_t kMaxReadyBatches = 256;
constexpr int kWakeHighWater = 1000;
// Frontend messages the broker takes in one go before it looks at the rest again.
constexpr int kFrontendBurst = 1000;
// Bytes an in-process client may leave unread; streamed values beyond it are dropped,
// as a remote client's socket drops them at its high-water mark.
constexpr size_t kLocalUnreadMax = 1 << 20;
// How long an in-process client's get waits for something to come.
constexpr int kLocalGetWaitMs = 1000;

// Clients are known by a key: a tag, then a remote client's ZeroMQ identity or an
// in-process client's number. The tag keeps the two apart whatever identity a remote
// client chooses for itself.
constexpr uint8_t kRemoteTag = 'R';
constexpr uint8_t kLocalTag = 'L';

// A client's multi-packet bytes transfer being collected.
struct Pool {
    Bytes client;
    std::vector<vPacket> packets;
    uint8_t lastSequence = 0;
    uint32_t ttl = kServerPoolTtl;
    Clock::time_point lastPacket;
};

// One request of a client: a packet, or a whole bytes series.
struct Request {
    std::vector<vPacket> packets;
    Clock::time_point arrived;
    uint32_t epoch = 0; // the flush epoch it was taken in
};

// A client's requests waiting for their turn, and the connection they came on.
struct ClientQueue {
    std::deque<Request> waiting;
    int connection = -1;   // the descriptor of the client's connection, as ZeroMQ reports it
    uint64_t lastTurn = 0; // when it was last given the module (0: never)
};

// The request that has the module: its client waits for the answers.
struct Current {
    Bytes client;
    vPacket request{}; // the packet the module answers (a series' last)
    uint8_t moduleAddress = 0;
    Clock::time_point deadline; // for the next packet of the answer
    size_t answers = 0;
    uint64_t number = 0;
    bool writing = false;  // a series still being written by the series task
    bool answered = false; // answered while still being written
};

// A series for the series task to write.
struct SeriesJob {
    std::vector<vPacket> packets;
    uint64_t number = 0;
};

// Orders client keys by length, then bytes: any strict order serves the turns.
struct KeyOrder {
    bool operator()(const Bytes& a, const Bytes& b) const {
        if (a.size() != b.size())
            return a.size() < b.size();
        return !a.empty() && std::memcmp(a.data(), b.data(), a.size()) < 0;
    }
};

// Clients the server remembers while they wait for nothing; those served longest ago go
// beyond it (their turn order restarts from "never", which only favours them).
constexpr size_t kRememberedClients = 1024;

} // namespace

// An in-process client (the holder's own client link): the server and the stream both
// hold it. Its writes reach the server's turns under attachMutex; answers and streamed
// values come back through `unread` without a socket or a thread of the server's.
struct vServerLocalClient {
    Bytes key;
    // The link over the stream, once known: what the server sends goes to its receive
    // side whole (vLink_Receive), sparing the link's reader a hand-off.
    std::atomic<int32_t> linkId{0};
    std::mutex attachMutex;
    vServer* server = nullptr; // null once the server is gone
    std::mutex unreadMutex;
    std::condition_variable arrived;
    std::deque<uint8_t> unread;
    bool stopWritten = false; // the link wrote its last packet: a waiting get returns
};

struct vServer {
    int32_t deviceId = 0;
    uint32_t serialNumber = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    uint32_t specType = 0;
    uint8_t localOnly = 0;
    uint32_t interfaceAddress = 0;
    bool started = false;

    zactor_t* brokerActor = nullptr;
    zactor_t* discoveryActor = nullptr; // the beacon, or the multicast task
    bool discoveryIsBeacon = false;
    std::atomic<int> discoverySlot{-1};
    uint64_t beaconPublishTime = 0; // broker only
    bool beaconPublishing = false;  // broker only
    uint32_t beaconHost = 0;

    uint16_t frontendPort = 0;
    // The broker reads the frontend and sends streamed values; the device link's reader
    // sends answers on it. Every use of the socket is under frontendMutex.
    std::mutex frontendMutex;
    zsock_t* frontend = nullptr;
    zsock_t* wakeBind = nullptr;    // broker only
    zsock_t* wakeConnect = nullptr; // the device link's reader only: wakes the broker
    zsock_t* monitor = nullptr;     // broker only: the frontend's disconnections

    // Streamed values: the reader appends, the broker sends. One buffer and one
    // queue under one lock keep the batches in the order the module sent them.
    std::mutex streamMutex;
    Bytes streamBuffer;
    Clock::time_point streamStarted;
    std::deque<Bytes> streamReady;
    std::atomic<bool> streamPending{false};

    // The turns: whoever takes a request (the broker, an in-process client's write) or
    // ends one (the device link's reader, the broker at a time-out, the series task)
    // gives the module the next request, all under turnMutex.
    std::mutex turnMutex;
    std::map<Bytes, ClientQueue, KeyOrder> clients;
    uint64_t turns = 0;               // turns given so far
    std::set<int> closed;             // connections that ended (their frames answer nobody)
    std::list<Pool> packetPools;      // bytes series being collected
    std::vector<Bytes> streamClients; // clients that enabled streamed values
    std::optional<Current> current;
    uint64_t requestNumber = 0;
    std::deque<SeriesJob> series;
    std::condition_variable seriesReady;
    std::vector<std::shared_ptr<vServerLocalClient>> locals;
    uint32_t localCount = 0;

    std::thread seriesTask;
    std::atomic<uint32_t> flushEpoch{0};
    std::atomic<bool> stopping{false};

    // While the module is away the server takes requests but lets none through, and
    // discovery does not find the module here.
    std::atomic<bool> moduleAway{false};
    // The stream-enable sets clients sent, the latest per module address and stream
    // slot, so that the holder can send them again to a module that restarted.
    std::mutex enablesMutex;
    std::vector<vPacket> streamEnables;
};

namespace {

// Servers of this process by interface and port, for in-process clients.
std::mutex gServersMutex;
std::map<std::pair<uint32_t, uint16_t>, vServer*> gServers;

// ---- Packets and frames ----

// Discovery announces the server once it knows its module's model, and only while the
// module is there.
bool sAnnounced(const vServer* server) {
    return server->model.load() != 0 && !server->moduleAway.load();
}

// One packet from a frame: 2 to 30 bytes whose length is the data size + 2.
bool sFrameToPacket(const uint8_t* data, size_t size, vPacket* packet) {
    if (size < 2 || size > vPACKET_MAX_SERIAL || data[1] + 2u != size) {
        vTrace(vTRACE_SERVER, "Bad content packet: dSize: %d\n", static_cast<int>(size));
        return false;
    }
    vPacket_Reset(packet);
    for (size_t i = 0; i < size; i++) {
        if (vPacket_AddByte(packet, data[i]) != vErrNone)
            return false;
    }
    return vPacket_IsComplete(packet);
}

bool sContinues(const vPacket* packet) {
    return vUEI_isUEIPayload(packet) && vUEI_getBytesFullPacket(packet) &&
           vUEI_getBytesContinue(packet);
}

// Every packet is answered except the inner packets of a bytes series (the module
// answers its last packet) and the force-route packet, which clients may not send at all.
bool sNeedsAnswer(const vPacket* packet) {
    return packet->address != cmdFORCEROUTE && !sContinues(packet);
}

// Remote clients may not switch the module's routing, and odd addresses other than
// cmdMAGIC are no module's.
bool sRefused(const vPacket* packet) {
    if (packet->address == cmdFORCEROUTE) {
        vTrace(vTRACE_SERVER, "Blocking cmdFORCEROUTE from remote client\n");
        return true;
    }
    return (packet->address & 1) != 0 && packet->address != cmdMAGIC;
}

// A packet that can be no request: cmdMAGIC carrying data (the question is the empty
// packet).
bool sMalformed(const vPacket* packet) {
    if (packet->address == cmdMAGIC && packet->dataSize != 0) {
        vTrace(vTRACE_SERVER, "cmdMAGIC with data dropped\n");
        return true;
    }
    return false;
}

// Accepts only a packet that can be the answer to the request.
bool sAnswers(const vPacket* packet, const vPacket* request, uint8_t moduleAddress) {
    if (request->dataSize == 0) {
        uint8_t from = request->address == cmdMAGIC ? moduleAddress : request->address;
        return packet->dataSize == 0 && (from == 0 || packet->address == from);
    }
    if (packet->dataSize == 0 || packet->data[0] != request->data[0])
        return false;
    if (vUEI_isNotUEIPayload(request) || request->dataSize < 3)
        return true;
    return packet->address == request->address && packet->dataSize >= 3 &&
           (packet->data[1] & ueiOPTION_MASK) == (request->data[1] & ueiOPTION_MASK) &&
           (packet->data[2] & ueiSPECIFIER_INDEX_MASK) ==
               (request->data[2] & ueiSPECIFIER_INDEX_MASK);
}

uint8_t sAcceptAll(const vPacket*, void*) {
    return 1;
}

void sTraceDropped(const vPacket* packet) {
    if (packet->dataSize < 2) {
        vTrace(vTRACE_SERVER, "Weird Packet: Address: %d, Size: %d\n", packet->address,
               packet->dataSize);
        return;
    }
    std::string data;
    char hex[8];
    for (uint8_t i = 0; i < packet->dataSize; i++) {
        std::snprintf(hex, sizeof hex, "0x%X ", packet->data[i]);
        data += hex;
    }
    vTrace(vTRACE_SERVER, "Address: %d, Size: %d Data: %s\n", packet->address, packet->dataSize,
           data.c_str());
}

// ---- Sending to clients ----

enum class Sent { Ok, Gone, Busy };

// Sends a remote client its payload on the ROUTER without waiting. Gone: no such client
// any more (the frontend is in mandatory mode); Busy: it cannot take more now. With
// frontendMutex held.
Sent sSendRemote(zsock_t* frontend, const Bytes& key, const uint8_t* data, size_t size) {
    void* socket = zsock_resolve(frontend);
    if (zmq_send(socket, key.data() + 1, key.size() - 1, ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return zmq_errno() == EHOSTUNREACH ? Sent::Gone : Sent::Busy;
    zmq_send(socket, data, size, ZMQ_DONTWAIT);
    return Sent::Ok;
}

// The in-process client with that key; null when it has gone. With turnMutex held.
vServerLocalClient* sLocal(vServer* server, const Bytes& key) {
    for (const auto& local : server->locals)
        if (local->key == key)
            return local.get();
    return nullptr;
}

// Hands an in-process client packets back to back: to its link's receive side when
// that is known, else for its stream's get. Gone when it has no stream. With turnMutex
// held.
Sent sSendLocal(vServer* server, const Bytes& key, const uint8_t* data, size_t size) {
    vServerLocalClient* local = sLocal(server, key);
    if (local == nullptr)
        return Sent::Gone;
    if (int32_t linkId = local->linkId.load(); linkId != 0) {
        vPacket packet{};
        packet.check = vPACKET_CHECK;
        for (size_t at = 0; at + 2 <= size; at += 2u + data[at + 1])
            if (sFrameToPacket(data + at, std::min<size_t>(size - at, 2u + data[at + 1]), &packet))
                vLink_Receive(linkId, &packet);
        return Sent::Ok;
    }
    {
        std::lock_guard lock(local->unreadMutex);
        if (local->unread.size() + size > kLocalUnreadMax)
            return Sent::Busy;
        local->unread.insert(local->unread.end(), data, data + size);
    }
    local->arrived.notify_one();
    return Sent::Ok;
}

// The broker sleeps on the frontend's notification descriptor, which only tells of
// changes; a send by another thread may take in the change that an arriving message
// made, so that thread wakes the broker when a message waits. Device link's reader only.
void sWakeBroker(vServer* server) {
    static const uint8_t kWake = 0;
    zmq_send(zsock_resolve(server->wakeConnect), &kWake, 1, ZMQ_DONTWAIT);
}

// An answer for the client of the current request. The device link's reader, with
// turnMutex held.
void sDeliverAnswer(vServer* server, const Bytes& key, const vPacket* packet) {
    uint8_t bytes[vPACKET_MAX_SERIAL];
    size_t length = 0;
    if (vPacket_GetBytes(packet, bytes, sizeof bytes, &length) != vErrNone)
        return;
    if (key.front() == kLocalTag) {
        if (sSendLocal(server, key, bytes, length) != Sent::Ok)
            vTrace(vTRACE_SERVER, "failed to hand an answer to an in-process client\n");
        return;
    }
    bool waiting = false;
    {
        std::lock_guard lock(server->frontendMutex);
        if (sSendRemote(server->frontend, key, bytes, length) != Sent::Ok)
            vTrace(vTRACE_SERVER, "failed to send an answer\n");
        waiting = (zsock_events(server->frontend) & ZMQ_POLLIN) != 0;
    }
    if (waiting)
        sWakeBroker(server);
}

// ---- Streaming (device link's reader thread, then the broker) ----

// Moves the gathered stream packets into the queue for the broker. Under streamMutex.
void sCloseBatch(vServer* server) {
    if (server->streamBuffer.empty())
        return;
    if (server->streamReady.size() >= kMaxReadyBatches)
        server->streamReady.pop_front();
    server->streamReady.push_back(std::move(server->streamBuffer));
    server->streamBuffer.clear();
}

// Takes the module's streamed values out of the received packets and gathers them into
// frames for the streaming clients. A batch goes out on a heartbeat, when it is nearly
// full, or (by the broker) when its first value has waited kServerStreamFlushMs.
void sGatherStream(vServer* server, const vPacket* packet, bool stream, bool heartbeat) {
    bool notify = false;
    {
        std::lock_guard lock(server->streamMutex);
        if (stream) {
            if (server->streamBuffer.empty()) {
                server->streamStarted = Clock::now();
                notify = true; // the broker starts its flush clock
            }
            uint8_t bytes[vPACKET_MAX_SERIAL];
            size_t length = 0;
            vPacket_GetBytes(packet, bytes, sizeof bytes, &length);
            server->streamBuffer.insert(server->streamBuffer.end(), bytes, bytes + length);
        }
        if (!server->streamBuffer.empty() &&
            (heartbeat || server->streamBuffer.size() > kServerStreamFlushAt)) {
            sCloseBatch(server);
            notify = true;
        }
        if (notify)
            server->streamPending.store(true);
    }
    if (notify)
        sWakeBroker(server);
}

// ---- Turns (any thread but the device link's reader, with turnMutex held) ----

// True when some client's request waits for its turn.
bool sAnyWaiting(const vServer* server) {
    for (const auto& [key, client] : server->clients)
        if (!client.waiting.empty())
            return true;
    return false;
}

// Gives the module the next request in turn while it has none: the oldest waiting
// request of the client that was given the module longest ago (round robin by
// client), so a client that asks while another floods waits for one request only.
void sDispatch(vServer* server) {
    while (!server->current && !server->stopping.load()) {
        auto next = server->clients.end();
        for (auto it = server->clients.begin(); it != server->clients.end(); ++it)
            if (!it->second.waiting.empty() &&
                (next == server->clients.end() || it->second.lastTurn < next->second.lastTurn))
                next = it;
        if (next == server->clients.end())
            return;
        Request request = std::move(next->second.waiting.front());
        next->second.waiting.pop_front();
        next->second.lastTurn = ++server->turns;
        // Its client has stopped waiting for an answer by now: the module is not held
        // up with it (so the backlog of a flood is gone soon after the flood).
        if (Clock::now() - request.arrived > std::chrono::milliseconds(kServerRequestMaxWaitMs)) {
            vTrace(vTRACE_SERVER, "request waited too long: dropped\n");
            continue;
        }
        // Taken before a flush or before the module went away or came back: meant for
        // what is no longer there, and never sent late.
        if (request.epoch != server->flushEpoch.load() || server->moduleAway.load())
            continue;
        // Whatever is queued now answers nobody: every earlier request has had its turn.
        vLink_DrainPackets(server->deviceId, sAcceptAll, nullptr);
        const vPacket& last = request.packets.back();
        Current current{next->first, last, server->moduleAddress.load(),
                        {},          0,    ++server->requestNumber};
        if (request.packets.size() > 1) {
            // A series waits for transmit room between its packets: the series task
            // writes it, and the module stays with it until its answer.
            current.writing = true;
            server->series.push_back(SeriesJob{std::move(request.packets), current.number});
            server->seriesReady.notify_one();
            server->current = std::move(current);
            return;
        }
        if (vLink_PutPacket(server->deviceId, &last) != vErrNone) {
            sTraceDropped(&last);
            vTrace(vTRACE_SERVER, "Failed to PUT packet\n");
            continue;
        }
        if (!sNeedsAnswer(&last))
            continue;
        current.deadline = Clock::now() + std::chrono::milliseconds(kServerAnswerWaitMs);
        server->current = std::move(current);
    }
}

// Ends the current request when its answer did not come in time, and gives the module
// the next one.
void sExpire(vServer* server) {
    if (server->current && !server->current->writing && Clock::now() >= server->current->deadline) {
        if (server->current->answers == 0) {
            sTraceDropped(&server->current->request);
            vTrace(vTRACE_SERVER, "Failed to AWAIT packet\n");
        }
        server->current.reset();
    }
    sDispatch(server);
}

// Keeps the memory of clients bounded: the idle client served longest ago goes first.
void sForgetIdle(vServer* server) {
    while (server->clients.size() > kRememberedClients) {
        auto oldest = server->clients.end();
        for (auto it = server->clients.begin(); it != server->clients.end(); ++it)
            if (it->second.waiting.empty() &&
                (oldest == server->clients.end() || it->second.lastTurn < oldest->second.lastTurn))
                oldest = it;
        if (oldest == server->clients.end())
            return;
        server->clients.erase(oldest);
    }
}

// Queues a client's request behind its own earlier ones. A client that has
// kServerClientQueueMax waiting loses its oldest: only that client pays for its flood.
void sEnqueue(vServer* server, const Bytes& key, int connection, std::vector<vPacket> packets) {
    ClientQueue& client = server->clients[key];
    if (connection >= 0)
        client.connection = connection;
    if (client.waiting.size() >= kServerClientQueueMax) {
        vTrace(vTRACE_SERVER, "client queue full: oldest request dropped\n");
        client.waiting.pop_front();
    }
    client.waiting.push_back(Request{std::move(packets), Clock::now(), server->flushEpoch.load()});
    sDispatch(server);
    sForgetIdle(server);
}

// The slot's latest set replaces the one before; a set naming command 0 stops the slot.
void sRememberStreamEnable(vServer* server, const vPacket* packet) {
    constexpr uint8_t kStopCommand = 0;
    std::lock_guard lock(server->enablesMutex);
    auto& enables = server->streamEnables;
    std::erase_if(enables, [packet](const vPacket& known) {
        return known.address == packet->address && (known.data[2] & ueiSPECIFIER_INDEX_MASK) ==
                                                       (packet->data[2] & ueiSPECIFIER_INDEX_MASK);
    });
    if (packet->data[3] != kStopCommand)
        enables.push_back(*packet);
}

void _handleStreamEnable(vServer* server, const Bytes& key, const vPacket* packet) {
    if (packet->dataSize != kStreamEnableSize || packet->data[0] != kStreamCommand)
        return;
    if (packet->data[1] != kStreamEnableOption) {
        vTrace(vTRACE_SERVER, "unknown stream enable: %d\n", packet->data[1]);
        return;
    }
    sRememberStreamEnable(server, packet);
    vTrace(vTRACE_SERVER, "ZeroMQ - Streaming Enable - Size: %zu\n", server->streamClients.size());
    if (std::find(server->streamClients.begin(), server->streamClients.end(), key) !=
        server->streamClients.end())
        return;
    server->streamClients.push_back(key);
    vTrace(vTRACE_SERVER, "Added stream entry\n");
}

uint8_t sSeriesKey(const vPacket* packet, int byte) {
    return packet->dataSize > byte ? packet->data[byte] : 0;
}

bool sSameSeries(const vPacket* a, const vPacket* b) {
    return a->address == b->address && sSeriesKey(a, 0) == sSeriesKey(b, 0) &&
           sSeriesKey(a, 1) == sSeriesKey(b, 1) &&
           (sSeriesKey(a, 2) & ueiSPECIFIER_INDEX_MASK) ==
               (sSeriesKey(b, 2) & ueiSPECIFIER_INDEX_MASK);
}

// Collects a client's bytes transfer and queues it whole. True when the packet was
// taken (pooled, queued with its series, or dropped as out of sequence).
bool _handleSetUEIBytes(vServer* server, const Bytes& key, int connection, const vPacket* packet) {
    if (vUEI_isNotUEIPayload(packet))
        return false;
    auto& pools = server->packetPools;
    Pool* mine = nullptr;
    for (auto it = pools.begin(); it != pools.end();) {
        if (it->client == key) {
            mine = &*it;
            ++it;
        } else if (it->ttl == 0) {
            vTrace(vTRACE_SERVER, "setUEIBytes is stale, destroying\n");
            it = pools.erase(it);
        } else {
            it->ttl--;
            ++it;
        }
    }
    uint8_t sequence = vUEI_getBytesSequence(packet);
    if (mine == nullptr) {
        if (packet->dataSize != vPACKET_MAX_DATA || !vUEI_getBytesContinue(packet) || sequence != 0)
            return false;
        pools.push_back(Pool{key, {*packet}, 0, kServerPoolTtl, Clock::now()});
        return true;
    }
    // Another request of the same client goes its own way.
    if (packet->dataSize < 4 || !sSameSeries(&mine->packets.front(), packet))
        return false;
    mine->lastPacket = Clock::now();
    if (sequence != ((mine->lastSequence + 1) & ueiBYTES_SEQUENCE_MASK)) {
        vTrace(vTRACE_SERVER, "BOOM: Sequence mix up. ttl will clean it up. \n");
        return true;
    }
    mine->packets.push_back(*packet);
    if (sContinues(packet)) {
        mine->lastSequence = sequence;
        if (mine->packets.size() >= kServerPoolMaxPackets) {
            vTrace(vTRACE_SERVER, "setUEIBytes too long, dropped\n");
            pools.remove_if([mine](const Pool& p) { return &p == mine; });
        }
        return true;
    }
    vTrace(vTRACE_SERVER, "Pool Packet: %d\n", static_cast<int>(mine->packets.size()));
    std::vector<vPacket> series = std::move(mine->packets);
    pools.remove_if([mine](const Pool& p) { return &p == mine; });
    sEnqueue(server, key, connection, std::move(series));
    return true;
}

// Pools whose client has said nothing for a while are given up. With turnMutex held.
void sPrunePools(vServer* server) {
    auto now = Clock::now();
    server->packetPools.remove_if([now](const Pool& pool) {
        return now - pool.lastPacket > std::chrono::milliseconds(kServerPoolSilenceMs);
    });
}

// What a client sent, as one frame: dropped when it can be no request, else collected
// into its series or queued for its turn. `connection` is -1 for an in-process client.
void sTakeFrame(vServer* server, const Bytes& key, int connection, const uint8_t* data,
                size_t size) {
    vPacket packet{};
    packet.check = vPACKET_CHECK;
    if (!sFrameToPacket(data, size, &packet) || sRefused(&packet) || sMalformed(&packet))
        return;
    std::lock_guard lock(server->turnMutex);
    if (connection >= 0 && server->closed.count(connection) != 0)
        return; // read after its connection ended: it answers nobody
    _handleStreamEnable(server, key, &packet);
    if (_handleSetUEIBytes(server, key, connection, &packet))
        return;
    // A piece of a bytes series that no series of its client took: the module would
    // answer nobody, and the piece would confuse the module's own series.
    if (sContinues(&packet)) {
        vTrace(vTRACE_SERVER, "a piece of no series dropped\n");
        return;
    }
    sEnqueue(server, key, connection, {packet});
}

// ---- The device link's reader: streamed values and answers ----

// Hands the packet to the client of the current request when it answers it. True when
// it was taken.
bool sTakeAnswer(vServer* server, const vPacket* packet) {
    bool wake = false;
    {
        std::lock_guard lock(server->turnMutex);
        std::optional<Current>& current = server->current;
        if (!current || !sAnswers(packet, &current->request, current->moduleAddress))
            return false;
        sDeliverAnswer(server, current->client, packet);
        current->answers++;
        if (sContinues(packet) && current->answers < kServerMaxAnswerPackets) {
            current->deadline = Clock::now() + std::chrono::milliseconds(kServerAnswerWaitMs);
        } else if (current->writing) {
            current->answered = true; // the series task ends it once its writes are done
        } else {
            current.reset();
            // The reader may not put packets on its own link: the broker gives the
            // module the next request.
            wake = sAnyWaiting(server);
        }
    }
    if (wake)
        sWakeBroker(server);
    return true;
}

// The device link's user filter: streamed values go to the streaming clients, answers
// to the client of the current request; the rest goes on to the link's queue (and is
// drained, answering nobody, before the next request goes out).
uint8_t _serverPacketFilter(const vPacket* packet, void* reference) {
    auto* server = static_cast<vServer*>(reference);
    bool stream = vUEI_isStreamPacket(packet);
    bool heartbeat = packet->dataSize == 2 && packet->data[0] == cmdHEARTBEAT;
    if (stream || heartbeat) {
        sGatherStream(server, packet, stream, heartbeat);
        return stream ? 1 : 0;
    }
    return sTakeAnswer(server, packet) ? 1 : 0;
}

// ---- Series task: writes bytes series with room to spare in the transmit queue ----

// Waits while the device link's transmit queue is too full to take more without
// losing packets. False when it does not drain (the link is stuck) or the server stops.
bool sAwaitTransmitRoom(vServer* server) {
    uint64_t start = vTime_GetMSTicks();
    for (;;) {
        vErr room = vLink_AwaitTransmitRoom(server->deviceId, kTransmitRoom, kWaitSliceMs);
        if (room == vErrNone)
            return true;
        if (room != vErrTimeout || server->stopping.load() ||
            vTime_GetMSTicks() - start > kTransmitStallMs)
            return false;
        vTime_MSSleep(1);
    }
}

void sWriteSeries(vServer* server, const SeriesJob& job) {
    bool delivered = true;
    for (const vPacket& packet : job.packets) {
        if (!sAwaitTransmitRoom(server) || vLink_PutPacket(server->deviceId, &packet) != vErrNone) {
            sTraceDropped(&packet);
            vTrace(vTRACE_SERVER, "Failed to PUT packet\n");
            delivered = false;
            break;
        }
    }
    std::lock_guard lock(server->turnMutex);
    std::optional<Current>& current = server->current;
    if (!current || current->number != job.number)
        return;
    current->writing = false;
    if (delivered && !current->answered) {
        current->deadline = Clock::now() + std::chrono::milliseconds(kServerAnswerWaitMs);
        return;
    }
    current.reset();
    sDispatch(server);
}

void _serverWorker_series(vServer* server) {
    std::unique_lock lock(server->turnMutex);
    for (;;) {
        server->seriesReady.wait(
            lock, [server] { return server->stopping.load() || !server->series.empty(); });
        if (server->stopping.load())
            return;
        SeriesJob job = std::move(server->series.front());
        server->series.pop_front();
        lock.unlock();
        sWriteSeries(server, job);
        lock.lock();
    }
}

// ---- Broker ----

// Sends the batches the reader closed, and the open batch once it has waited long
// enough. Returns how long the broker may sleep before the open batch is due.
int sServeStream(vServer* server) {
    std::deque<Bytes> batches;
    int wait = kBrokerWaitMs;
    {
        std::lock_guard lock(server->streamMutex);
        if (!server->streamBuffer.empty()) {
            auto age = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                             server->streamStarted);
            if (age.count() >= kServerStreamFlushMs)
                sCloseBatch(server);
            else
                wait = static_cast<int>(kServerStreamFlushMs - age.count());
        }
        batches.swap(server->streamReady);
        server->streamPending.store(!server->streamBuffer.empty());
    }
    if (batches.empty())
        return wait;
    std::lock_guard turn(server->turnMutex);
    auto& clients = server->streamClients;
    for (auto it = clients.begin(); it != clients.end();) {
        bool gone = false;
        for (const Bytes& batch : batches) {
            Sent sent = Sent::Ok;
            if (it->front() == kLocalTag) {
                sent = sSendLocal(server, *it, batch.data(), batch.size());
            } else {
                std::lock_guard frontend(server->frontendMutex);
                sent = sSendRemote(server->frontend, *it, batch.data(), batch.size());
            }
            if (sent == Sent::Gone) {
                gone = true;
                break;
            }
        }
        if (gone) {
            vTrace(vTRACE_SERVER, "stream client gone\n");
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
    return wait;
}

// One message from the frontend: the client's key, its frame, and whether it was
// exactly those two parts. `connection` is the descriptor it came on. With
// frontendMutex held.
struct Incoming {
    Bytes key;
    Bytes frame;
    int connection = -1;
    bool twoParts = false;
};

bool sReceive(zsock_t* frontend, Incoming* in) {
    void* socket = zsock_resolve(frontend);
    int parts = 0;
    int more = 1;
    while (more) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, socket, parts == 0 ? ZMQ_DONTWAIT : 0) < 0) {
            zmq_msg_close(&part);
            return parts > 0 && in->twoParts;
        }
        const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&part));
        if (parts == 0) {
            in->key.assign(1, kRemoteTag);
            in->key.insert(in->key.end(), data, data + zmq_msg_size(&part));
        } else if (parts == 1) {
            // The identity part is made by the socket; the client's own part tells the
            // connection it came on.
            in->frame.assign(data, data + zmq_msg_size(&part));
            in->connection = zmq_msg_get(&part, ZMQ_SRCFD);
        }
        more = zmq_msg_more(&part);
        zmq_msg_close(&part);
        parts++;
    }
    in->twoParts = parts == 2;
    return parts > 0;
}

// Takes what clients sent, up to a burst. False when nothing more waits.
bool _serverWorker_broker_frontend(vServer* server) {
    for (int i = 0; i < kFrontendBurst; i++) {
        Incoming in;
        {
            std::lock_guard lock(server->frontendMutex);
            if ((zsock_events(server->frontend) & ZMQ_POLLIN) == 0 ||
                !sReceive(server->frontend, &in))
                return false;
        }
        if (in.twoParts)
            sTakeFrame(server, in.key, in.connection, in.frame.data(), in.frame.size());
    }
    return true;
}

// A client connection ended: its waiting requests would answer nobody.
void _serverWorker_broker_monitor(vServer* server) {
    zmsg_t* event = zmsg_recv(server->monitor);
    if (event == nullptr)
        return;
    zframe_t* head = zmsg_first(event);
    if (head != nullptr && zframe_size(head) >= 6) {
        // The event's number and value, in this machine's byte order.
        uint16_t kind = 0;
        int32_t connection = 0;
        std::memcpy(&kind, zframe_data(head), sizeof kind);
        std::memcpy(&connection, zframe_data(head) + sizeof kind, sizeof connection);
        std::lock_guard lock(server->turnMutex);
        if (kind == ZMQ_EVENT_ACCEPTED)
            server->closed.erase(connection); // the descriptor serves a new client
        if (kind == ZMQ_EVENT_DISCONNECTED) {
            server->closed.insert(connection);
            for (auto it = server->clients.begin(); it != server->clients.end();) {
                if (it->second.connection == connection) {
                    vTrace(vTRACE_SERVER, "client gone: %zu requests dropped\n",
                           it->second.waiting.size());
                    // Nothing it started is kept for it: its streamed values and an
                    // unfinished series would only wait for a send that fails.
                    std::erase(server->streamClients, it->first);
                    server->packetPools.remove_if(
                        [&](const Pool& pool) { return pool.client == it->first; });
                    it = server->clients.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    zmsg_destroy(&event);
}

// The linkSpec discovery announces for this server.
linkSpec _createNetworkSpec(vServer* server) {
    linkSpec spec{};
    spec.type = server->specType;
    spec.serial_num = server->serialNumber;
    spec.module = server->moduleAddress.load();
    spec.model = server->model.load();
    spec.ip_address = server->beaconHost;
    spec.ip_port = server->frontendPort;
    vTrace(vTRACE_BEACON_INTERFACE, "Creating Network Spec: Address: %d, Port: %d\n",
           spec.ip_address, spec.ip_port);
    return spec;
}

void _serverWorker_broker_beacon(vServer* server) {
    char* sender = zstr_recv(server->discoveryActor);
    zframe_t* payload = sender != nullptr ? zframe_recv(server->discoveryActor) : nullptr;
    size_t textLength = std::strlen(kBeaconSearchText);
    bool search = payload != nullptr && zframe_size(payload) >= textLength &&
                  std::memcmp(zframe_data(payload), kBeaconSearchText, textLength) == 0;
    if (search && !sAnnounced(server)) {
        vTrace(vTRACE_SERVER, "Discovery not allowed (beacon), model not set.\n");
    } else if (search && !server->beaconPublishing) {
        linkSpec spec = _createNetworkSpec(server);
        zsock_send(server->discoveryActor, "sbi", "PUBLISH", reinterpret_cast<const char*>(&spec),
                   sizeof spec, kBeaconIntervalMs);
        server->beaconPublishTime = vTime_GetMSTicks();
        server->beaconPublishing = true;
    }
    zframe_destroy(&payload);
    zstr_free(&sender);
}

// Milliseconds until the current request's answer is due, at most `wait`.
int sUntilDeadline(vServer* server, int wait) {
    std::lock_guard lock(server->turnMutex);
    if (!server->current || server->current->writing)
        return wait;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(server->current->deadline -
                                                                      Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, wait));
}

void _serverWorker_broker(zsock_t* pipe, void* argument) {
    auto* server = static_cast<vServer*>(argument);
    vTrace(vTRACE_SERVER, "broker create\n");
    zsock_signal(pipe, 0);
    int frontendFd = -1;
    {
        std::lock_guard lock(server->frontendMutex);
        frontendFd = zsock_fd(server->frontend);
    }
    zmq_pollitem_t items[5] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(server->wakeBind), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(server->monitor), 0, ZMQ_POLLIN, 0},
                               {nullptr, frontendFd, ZMQ_POLLIN, 0},
                               {nullptr, 0, ZMQ_POLLIN, 0}};
    int count = 4;
    if (server->discoveryIsBeacon)
        items[count++].socket = zsock_resolve(server->discoveryActor);
    bool more = true; // frontend messages may wait (the descriptor only tells of changes)
    int wait = kBrokerWaitMs;
    for (;;) {
        int ready = zmq_poll(items, count, more ? 0 : sUntilDeadline(server, wait));
        if (ready < 0 && zmq_errno() != EINTR)
            break;
        if (ready > 0 && (items[0].revents & ZMQ_POLLIN)) {
            vTrace(vTRACE_SERVER, "pre exit 1\n");
            break;
        }
        if (ready > 0 && (items[1].revents & ZMQ_POLLIN)) {
            while (vZeroMQ_Readable(server->wakeBind)) {
                zframe_t* wake = zframe_recv(server->wakeBind);
                zframe_destroy(&wake);
            }
        }
        // Departures before new requests, so no request of a departed client is sent.
        while (ready > 0 && (items[2].revents & ZMQ_POLLIN) && vZeroMQ_Readable(server->monitor))
            _serverWorker_broker_monitor(server);
        more = _serverWorker_broker_frontend(server);
        if (ready > 0 && count == 5 && (items[4].revents & ZMQ_POLLIN))
            _serverWorker_broker_beacon(server);
        {
            std::lock_guard lock(server->turnMutex);
            sExpire(server);
            sPrunePools(server);
        }
        wait = kBrokerWaitMs;
        if (server->streamPending.load()) {
            wait = sServeStream(server);
            // Its sends may have taken in the notice of a frame that came meanwhile.
            std::lock_guard lock(server->frontendMutex);
            more = more || (zsock_events(server->frontend) & ZMQ_POLLIN) != 0;
        }
        if (server->beaconPublishing &&
            vTime_GetMSTicks() - server->beaconPublishTime > kServerBeaconPublishMs) {
            zstr_sendx(server->discoveryActor, "SILENCE", nullptr);
            server->beaconPublishing = false;
            vTrace(vTRACE_SERVER, "Beacon silenced\n");
        }
    }
    vTrace(vTRACE_SERVER, "broker task exit\n");
}

// ---- In-process clients' stream ----

// The stream's reference: its share of the client, which the server shares until one
// of them goes.
struct LocalHandle {
    std::shared_ptr<vServerLocalClient> client;
};

vServerLocalClient* sClientOf(void* reference) {
    auto* handle = static_cast<LocalHandle*>(reference);
    return handle != nullptr ? handle->client.get() : nullptr;
}

// Waits up to kLocalGetWaitMs for what the server handed the client (it is woken when
// something comes, so the wait costs nothing); vErrNotReady when nothing came, at once
// after the link wrote the route packet a stopping link sends last.
vErr sLocalGet(uint8_t* byte, void* reference) {
    vServerLocalClient* local = sClientOf(reference);
    if (local == nullptr || byte == nullptr)
        return vErrParam;
    std::unique_lock lock(local->unreadMutex);
    local->arrived.wait_for(lock, std::chrono::milliseconds(kLocalGetWaitMs),
                            [local] { return !local->unread.empty() || local->stopWritten; });
    local->stopWritten = false;
    if (local->unread.empty())
        return vErrNotReady;
    *byte = local->unread.front();
    local->unread.pop_front();
    return vErrNone;
}

vErr sLocalPut(const uint8_t*, void*) {
    return vErrUnimplemented;
}

// One packet per write, as a remote client's frame. Once the server has gone it goes
// nowhere, as a frame to a server that stopped.
vErr sLocalWrite(const uint8_t* data, size_t length, void* reference) {
    vServerLocalClient* local = sClientOf(reference);
    if (local == nullptr || data == nullptr)
        return vErrParam;
    if (length >= 1 && data[0] == cmdFORCEROUTE) {
        // Never answered, and a stopping link's last: its reader need not wait on.
        {
            std::lock_guard lock(local->unreadMutex);
            local->stopWritten = true;
        }
        local->arrived.notify_one();
    }
    std::lock_guard lock(local->attachMutex);
    if (local->server != nullptr)
        sTakeFrame(local->server, local->key, -1, data, length);
    return vErrNone;
}

// The stream's end: the server forgets the client and what it waited for.
vErr sLocalDelete(void* reference) {
    auto* handle = static_cast<LocalHandle*>(reference);
    if (handle == nullptr)
        return vErrIO;
    vServerLocalClient* local = handle->client.get();
    {
        std::lock_guard lock(local->attachMutex);
        if (vServer* server = local->server) {
            std::lock_guard turn(server->turnMutex);
            server->clients.erase(local->key);
            std::erase(server->streamClients, local->key);
            std::erase_if(server->locals,
                          [local](const auto& known) { return known.get() == local; });
            local->server = nullptr;
        }
    }
    delete handle;
    return vErrNone;
}

// The stream's reference when it is an in-process stream, else null.
vServerLocalClient* sLocalStreamClient(vStream* stream) {
    return vStream_IsValid(stream) && stream->destroy == sLocalDelete ? sClientOf(stream->reference)
                                                                      : nullptr;
}

// The server lets its in-process clients go before it is freed: their streams answer
// nothing from then on.
void sDetachLocals(vServer* server) {
    std::vector<std::shared_ptr<vServerLocalClient>> locals;
    {
        std::lock_guard turn(server->turnMutex);
        locals.swap(server->locals);
    }
    for (const auto& local : locals) {
        std::lock_guard lock(local->attachMutex);
        local->server = nullptr;
    }
}

// ---- Discovery ----

bool sFromThisMachine(uint32_t source) {
    return (ntohl(source) >> 24) == IN_LOOPBACKNET;
}

// The local multicast query: exactly 4 bytes holding the magic value.
bool sIsQuery(const uint8_t* data, int length) {
    return length == 4 && vByteOrder_GetLE32(data) == kVEtherQueryValue;
}

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* argument) {
    auto* server = static_cast<vServer*>(argument);
    const uint32_t group = inet_addr(kVEtherGroup);
    vMulticast* receiver = nullptr;
    vMulticast* sender = nullptr;
    for (int round = 0; round < kSlotRounds && sender == nullptr; round++) {
        for (int slot = 0; slot < kVEtherSlots && receiver == nullptr; slot++) {
            receiver =
                vMulticast_Create(0, group, static_cast<uint16_t>(kVEtherQueryPort + slot), false);
            if (receiver != nullptr)
                server->discoverySlot.store(slot);
        }
        if (receiver == nullptr)
            break;
        sender = vMulticast_Create(
            0, group, static_cast<uint16_t>(kVEtherReplyPort + server->discoverySlot.load()), true);
        if (sender == nullptr) {
            vMulticast_Destroy(&receiver);
            server->discoverySlot.store(-1);
        }
    }
    vTrace(vTRACE_SERVER, "multicast task start\n");
    vTrace(vTRACE_SERVER, "Discovery port offset: %d\n", server->discoverySlot.load());
    zsock_signal(pipe, 0);
    while (sender != nullptr) {
        // Larger than a query, so that a longer datagram shows as such.
        uint8_t datagram[64];
        uint32_t source = 0;
        int length = vMulticast_ReceiveFrom(receiver, datagram, sizeof datagram, &source);
        // The local query comes from this machine's loopback; another machine's datagram
        // must not make the server work (its answer would go to loopback anyway).
        if (length >= 0 && !sFromThisMachine(source)) {
            vTrace(vTRACE_SERVER, "query from another machine ignored\n");
        } else if (sIsQuery(datagram, length)) {
            vTrace(vTRACE_SERVER, "We got the multicast magic value\n");
            if (!sAnnounced(server)) {
                vTrace(vTRACE_SERVER, "Discovery not allowed (Multicast), model not set.\n");
            } else {
                linkSpec spec = _createNetworkSpec(server);
                int sent =
                    vMulticast_Send(sender, reinterpret_cast<const uint8_t*>(&spec), sizeof spec);
                vTrace(vTRACE_SERVER, "Sent: %d to the reply port\n", sent);
            }
        } else if (length >= 0) {
            vTrace(vTRACE_SERVER, "We something else on multicast\n");
        }
        if (vZeroMQ_Readable(pipe))
            break;
    }
    // Without a slot the task waits for its stop all the same.
    if (sender == nullptr) {
        zmsg_t* stop = zmsg_recv(pipe);
        zmsg_destroy(&stop);
    }
    vMulticast_Destroy(&receiver);
    vMulticast_Destroy(&sender);
    vTrace(vTRACE_SERVER, "multicast task exit\n");
}

uint32_t sTextAddress(const char* text) {
    in_addr a{};
    return inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0;
}

// Starts the beacon on the interface. The interface setting is read when the beacon
// is configured, so the lock is held until then.
bool sStartBeacon(vServer* server, const char* interfaceText) {
    if (!zBeaconInterface_setAndLock(interfaceText))
        return false;
    vTrace(vTRACE_SERVER, "Setting interface for user: (s)%s - (i)%d\n", interfaceText,
           static_cast<int>(server->interfaceAddress));
    server->discoveryActor = zactor_new(zbeacon, nullptr);
    char* host = nullptr;
    if (server->discoveryActor != nullptr) {
        zsock_send(server->discoveryActor, "si", "CONFIGURE", static_cast<int>(kBeaconPort));
        host = zstr_recv(server->discoveryActor);
    }
    zBeaconInterface_unlock();
    if (server->discoveryActor == nullptr)
        return false;
    vTrace(vTRACE_SERVER, "Beacon hostname(Server): %s - Port: %d\n", host ? host : "",
           kBeaconPort);
    server->beaconHost = host != nullptr ? sTextAddress(host) : 0;
    zstr_free(&host);
    zsock_send(server->discoveryActor, "sb", "SUBSCRIBE", kBeaconSearchText,
               std::strlen(kBeaconSearchText));
    zsock_set_rcvtimeo(server->discoveryActor, 100);
    return server->beaconHost != 0;
}

// Chooses beacon mode (serving on a network interface) or the local multicast query,
// and writes the frontend's address text.
bool _configureInterface(vServer* server, char* bindText, size_t size) {
    uint32_t interfaces[kMaxInterfaces];
    int count = vDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    vTrace(vTRACE_SERVER, "_configureInterface found count: %d\n", count);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (!server->localOnly && count > 0) {
        if (server->interfaceAddress == 0 || server->interfaceAddress == loopback)
            server->interfaceAddress = interfaces[0];
        if (vDiscovery_ConvertIPv4Interface(server->interfaceAddress, bindText, size) == 0)
            return false;
        server->discoveryIsBeacon = true;
        return sStartBeacon(server, bindText);
    }
    server->beaconHost = loopback;
    if (server->localOnly)
        server->interfaceAddress = loopback;
    if (vDiscovery_ConvertIPv4Interface(server->interfaceAddress, bindText, size) == 0)
        return false;
    server->discoveryActor = zactor_new(_serverWorker_multicastDiscovery, server);
    return server->discoveryActor != nullptr && server->discoverySlot.load() >= 0;
}

// Connects the broker's monitor socket to the frontend's disconnection events.
bool sMonitorFrontend(vServer* server) {
    static std::atomic<unsigned long> counter{0};
    char endpoint[64];
    std::snprintf(endpoint, sizeof endpoint, "inproc://tandril-monitor-%lu", ++counter);
    if (zmq_socket_monitor(zsock_resolve(server->frontend), endpoint,
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0)
        return false;
    server->monitor = zsock_new(ZMQ_PAIR);
    return server->monitor != nullptr && zsock_connect(server->monitor, "%s", endpoint) == 0;
}

bool _initServer(vServer* server) {
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (server->frontend == nullptr)
        return false;
    // Sends to clients that went away fail at once instead of vanishing, so their
    // identities can be forgotten.
    zsock_set_router_mandatory(server->frontend, 1);
    zsock_set_linger(server->frontend, 0);
    char bindText[INET_ADDRSTRLEN] = "";
    if (!_configureInterface(server, bindText, sizeof bindText))
        return false;
    int port = zsock_bind(server->frontend, "tcp://%s:*", bindText);
    vTrace(vTRACE_SERVER, "_findPortAndBindSocket: %d - %s\n", port, bindText);
    if (port <= 0)
        return false;
    server->frontendPort = static_cast<uint16_t>(port);
    if (!sMonitorFrontend(server))
        return false;
    vTrace(vTRACE_SERVER, "_initServer: server->frontendPort: %d\n", port);
    if (vZeroMQ_MakePair(&server->wakeBind, &server->wakeConnect, kWakeHighWater) != vErrNone)
        return false;
    server->brokerActor = zactor_new(_serverWorker_broker, server);
    if (server->brokerActor == nullptr)
        return false;
    try {
        server->seriesTask = std::thread(_serverWorker_series, server);
    } catch (const std::system_error& error) {
        vTrace(vTRACE_SERVER, "no series task: %s\n", error.what());
        return false;
    }
    if (vLink_InstallUserPacketFilter(server->deviceId, _serverPacketFilter, server) != vErrNone)
        return false;
    vLink_DrainPackets(server->deviceId, sAcceptAll, nullptr);
    std::lock_guard lock(gServersMutex);
    gServers[{server->interfaceAddress, server->frontendPort}] = server;
    return true;
}

void _deinitServer(vServer* server) {
    vTrace(vTRACE_SERVER, "PIPE! - Task\n");
    {
        std::lock_guard lock(gServersMutex);
        auto it = gServers.find({server->interfaceAddress, server->frontendPort});
        if (it != gServers.end() && it->second == server)
            gServers.erase(it);
    }
    {
        std::lock_guard lock(server->turnMutex);
        server->stopping.store(true);
    }
    server->seriesReady.notify_all();
    vLink_RemoveUserPacketFilter(server->deviceId, server);
    if (server->seriesTask.joinable())
        server->seriesTask.join();
    sDetachLocals(server);
    zactor_destroy(&server->brokerActor);
    zactor_destroy(&server->discoveryActor);
    zsock_destroy(&server->wakeBind);
    zsock_destroy(&server->wakeConnect);
    if (server->monitor != nullptr)
        zmq_socket_monitor(zsock_resolve(server->frontend), nullptr, 0);
    zsock_destroy(&server->monitor);
    zsock_destroy(&server->frontend);
    server->packetPools.clear();
    vTrace(vTRACE_SERVER, "server task exit\n");
}

} // namespace

vServer* vServer_Create(int32_t deviceId, uint32_t interfaceAddress, uint8_t localOnly) {
    uint32_t type = 0;
    vLinkIdentity identity{};
    if (vLink_GetKind(deviceId, &type, &identity) != vErrNone) {
        vTrace(vTRACE_SERVER, "Could not find device Item\n");
        return nullptr;
    }
    uint32_t specType = vDiscovery_ServedKind(type);
    if (specType == INVALID) {
        vTrace(vTRACE_SERVER, "Unhandled linkType: %d\n", static_cast<int>(type));
        return nullptr;
    }
    auto* server = new (std::nothrow) vServer;
    if (server == nullptr)
        return nullptr;
    server->deviceId = deviceId;
    server->serialNumber = static_cast<uint32_t>(identity.ident0);
    server->specType = specType;
    server->localOnly = localOnly;
    server->interfaceAddress = interfaceAddress != 0 ? interfaceAddress : htonl(INADDR_LOOPBACK);
    return server;
}

vErr vServer_Start(vServer* server) {
    if (server == nullptr)
        return vErrParam;
    if (server->started)
        return vErrBusy;
    server->started = true;
    vZeroMQ_Prepare();
    if (!_initServer(server)) {
        vTrace(vTRACE_SERVER, "Could not find open port\n");
        return vErrResource;
    }
    return vErrNone;
}

vErr vServer_Destroy(vServer** server) {
    if (server == nullptr || *server == nullptr)
        return vErrParam;
    _deinitServer(*server);
    delete *server;
    *server = nullptr;
    return vErrNone;
}

vErr vServer_GetPort(vServer* server, uint16_t* port) {
    if (server == nullptr || port == nullptr)
        return vErrParam;
    *port = server->frontendPort;
    return vErrNone;
}

vErr vServer_GetInterface(vServer* server, uint32_t* address) {
    if (server == nullptr || address == nullptr)
        return vErrParam;
    *address = server->interfaceAddress;
    return vErrNone;
}

vErr vServer_SetModuleAddress(vServer* server, uint8_t address) {
    if (server == nullptr)
        return vErrParam;
    server->moduleAddress.store(address);
    return vErrNone;
}

vErr vServer_SetModel(vServer* server, uint8_t model) {
    if (server == nullptr)
        return vErrParam;
    server->model.store(model);
    return vErrNone;
}

vErr vServer_FlushFIFO(vServer* server) {
    vTrace(vTRACE_SERVER, "vServer_FlushFIFO\n");
    if (server == nullptr)
        return vErrParam;
    server->flushEpoch.fetch_add(1);
    return vErrNone;
}

int vServer_GetDiscoverySlot(vServer* server) {
    return server != nullptr && !server->discoveryIsBeacon ? server->discoverySlot.load() : -1;
}

vErr vServer_SetModuleAway(vServer* server, uint8_t away) {
    if (server == nullptr)
        return vErrParam;
    server->moduleAway.store(away != 0);
    // Requests taken before the change never reach the module: while it was away
    // they were meant for a module that is gone, and it must not get them late.
    server->flushEpoch.fetch_add(1);
    return vErrNone;
}

size_t vServer_GetStreamEnables(vServer* server, vPacket* packets, size_t capacity) {
    if (server == nullptr || (packets == nullptr && capacity > 0))
        return 0;
    std::lock_guard lock(server->enablesMutex);
    size_t count = std::min(capacity, server->streamEnables.size());
    std::copy_n(server->streamEnables.begin(), count, packets);
    return count;
}

vErr vServer_OpenLocalStream(uint32_t interfaceAddress, uint16_t port, vStream** stream) {
    if (stream == nullptr)
        return vErrParam;
    *stream = nullptr;
    auto client = std::make_shared<vServerLocalClient>();
    std::lock_guard lock(gServersMutex);
    auto found = gServers.find({interfaceAddress, port});
    if (found == gServers.end())
        return vErrNotFound;
    vServer* server = found->second;
    auto* handle = new (std::nothrow) LocalHandle{client};
    if (handle == nullptr)
        return vErrMemory;
    *stream = vStream_Create(sLocalGet, sLocalPut, sLocalWrite, sLocalDelete, handle);
    if (*stream == nullptr) {
        delete handle;
        return vErrResource;
    }
    std::lock_guard turn(server->turnMutex);
    uint32_t number = ++server->localCount;
    client->key = {kLocalTag, static_cast<uint8_t>(number >> 24),
                   static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 8),
                   static_cast<uint8_t>(number)};
    client->server = server;
    server->locals.push_back(std::move(client));
    return vErrNone;
}

vErr vServer_DeliverToLink(vStream* stream, int32_t linkId) {
    vServerLocalClient* local = sLocalStreamClient(stream);
    if (local == nullptr || linkId == 0)
        return vErrParam;
    local->linkId.store(linkId);
    return vErrNone;
}
