#include "Tandril2/share/vServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "Tandril2/common/discover.h"
#include "Tandril2/common/packetfifo.h"
#include "Tandril2/common/vByteOrder.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vLink.h"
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
// The sync task keeps the device link's transmit queue (1000 packets, oldest dropped
// when full) well below its limit, so a long series is never cut.
constexpr size_t kTransmitRoom = 500;
constexpr uint32_t kTransmitStallMs = 5000;
constexpr uint32_t kWaitSliceMs = 50;
// Streamed batches waiting for the broker; the oldest go when a stalled broker lets
// more pile up.
constexpr size_t kMaxReadyBatches = 256;
constexpr int kSyncHighWater = 10000;
constexpr int kStreamHighWater = 1000;

// A client's multi-packet bytes transfer being collected.
struct Pool {
    Bytes clientId;
    std::vector<vPacket> packets;
    uint8_t lastSequence = 0;
    uint32_t ttl = kServerPoolTtl;
    Clock::time_point lastPacket;
};

} // namespace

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
    zactor_t* syncActor = nullptr;
    zactor_t* discoveryActor = nullptr; // the beacon, or the multicast task
    bool discoveryIsBeacon = false;
    std::atomic<int> discoverySlot{-1};
    uint64_t beaconPublishTime = 0; // broker only
    bool beaconPublishing = false;  // broker only
    uint32_t beaconHost = 0;

    uint16_t frontendPort = 0;
    zsock_t* frontend = nullptr;         // broker only
    zsock_t* syncBind = nullptr;         // broker only
    zsock_t* syncConnect = nullptr;      // sync task only
    zsock_t* streamingBind = nullptr;    // broker only
    zsock_t* streamingConnect = nullptr; // the device link's reader only
    zsock_t* monitor = nullptr;          // broker only: the frontend's disconnections

    // Streamed values: the reader appends, the broker sends. One buffer and one
    // queue under one lock keep the batches in the order the module sent them.
    std::mutex streamMutex;
    Bytes streamBuffer;
    Clock::time_point streamStarted;
    std::deque<Bytes> streamReady;
    std::atomic<bool> streamPending{false};

    std::list<Pool> packetPools; // broker only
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

bool sFrameToPacket(zframe_t* frame, vPacket* packet) {
    return frame != nullptr && sFrameToPacket(zframe_data(frame), zframe_size(frame), packet);
}

zframe_t* sPacketFrame(const vPacket* packet) {
    uint8_t bytes[vPACKET_MAX_SERIAL];
    size_t length = 0;
    if (vPacket_GetBytes(packet, bytes, sizeof bytes, &length) != vErrNone)
        return nullptr;
    return zframe_new(bytes, length);
}

bool sContinues(const vPacket* packet) {
    return vUEI_isUEIPayload(packet) && vUEI_getBytesFullPacket(packet) &&
           vUEI_getBytesContinue(packet);
}

// The one rule of the broker and the sync task: every packet is answered except the
// inner packets of a bytes series (the module answers its last packet) and the
// force-route packet, which clients may not send at all.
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

struct AnswerTo {
    const vPacket* request;
    uint8_t moduleAddress;
};

// Accepts only a packet that can be the answer to the request.
uint8_t sAnswerFilter(const vPacket* packet, void* reference) {
    const auto* want = static_cast<const AnswerTo*>(reference);
    const vPacket* request = want->request;
    if (request->dataSize == 0) {
        uint8_t from = request->address == cmdMAGIC ? want->moduleAddress : request->address;
        return packet->dataSize == 0 && (from == 0 || packet->address == from);
    }
    if (packet->dataSize == 0 || packet->data[0] != request->data[0])
        return 0;
    if (vUEI_isNotUEIPayload(request) || request->dataSize < 3)
        return 1;
    return packet->address == request->address && packet->dataSize >= 3 &&
           (packet->data[1] & ueiOPTION_MASK) == (request->data[1] & ueiOPTION_MASK) &&
           (packet->data[2] & ueiSPECIFIER_INDEX_MASK) ==
               (request->data[2] & ueiSPECIFIER_INDEX_MASK);
}

uint8_t sAcceptAll(const vPacket*, void*) {
    return 1;
}

// ---- Sending to clients ----

enum class Sent { Ok, Gone, Busy };

// Sends identity + payload on the ROUTER without waiting. Gone: no such client any
// more (the frontend is in mandatory mode); Busy: it cannot take more now.
Sent sSendTo(zsock_t* frontend, const Bytes& id, const uint8_t* data, size_t size) {
    void* socket = zsock_resolve(frontend);
    if (zmq_send(socket, id.data(), id.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return zmq_errno() == EHOSTUNREACH ? Sent::Gone : Sent::Busy;
    zmq_send(socket, data, size, ZMQ_DONTWAIT);
    return Sent::Ok;
}

Bytes sFrameBytes(zframe_t* frame) {
    return Bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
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

// The device link's user filter: takes the module's streamed values out of the
// received packets and gathers them into frames for the streaming clients. A batch
// goes out on a heartbeat, when it is nearly full, or (by the broker) when its first
// value has waited kServerStreamFlushMs.
uint8_t _streamingPacketFilter(const vPacket* packet, void* reference) {
    auto* server = static_cast<vServer*>(reference);
    bool stream = vUEI_isStreamPacket(packet);
    bool heartbeat = packet->dataSize == 2 && packet->data[0] == cmdHEARTBEAT;
    if (!stream && !heartbeat)
        return 0;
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
    if (notify) {
        static const uint8_t kWake = 0;
        zmq_send(zsock_resolve(server->streamingConnect), &kWake, 1, ZMQ_DONTWAIT);
    }
    return stream ? 1 : 0;
}

// ---- Broker ----

// One request of a client: a packet, or a whole bytes series.
struct Request {
    std::vector<vPacket> packets;
    Clock::time_point arrived;
};

// A client's requests waiting for their turn, and the connection they came on.
struct ClientQueue {
    std::deque<Request> waiting;
    int connection = -1;   // the descriptor of the client's connection, as ZeroMQ reports it
    uint64_t lastTurn = 0; // when it was last given the module (0: never)
};

// Clients the broker remembers while they wait for nothing; those served longest ago go
// beyond it (their turn order restarts from "never", which only favours them).
constexpr size_t kRememberedClients = 1024;

struct Broker {
    vServer* server = nullptr;
    std::vector<Bytes> streamClients;
    vPacket* packet = nullptr; // scratch
    // Requests wait per client and go to the sync task one at a time; the client with
    // waiting requests that was given the module longest ago goes next (round robin by
    // identity), so a client that comes while another floods waits for one request only.
    std::map<Bytes, ClientQueue> clients;
    uint64_t turns = 0; // turns given so far
    // Connections that ended: frames of theirs still read after the end answer nobody.
    std::set<int> closed;
    bool syncBusy = false; // a request is with the sync task
    uint32_t epoch = 0;    // the flush epoch the waiting requests belong to
};

void sFanOut(Broker& broker, const Bytes& batch) {
    auto& clients = broker.streamClients;
    for (auto it = clients.begin(); it != clients.end();) {
        if (sSendTo(broker.server->frontend, *it, batch.data(), batch.size()) == Sent::Gone) {
            vTrace(vTRACE_SERVER, "stream client gone\n");
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
}

// Sends the batches the reader closed, and the open batch once it has waited long
// enough. Returns how long the broker may sleep before the open batch is due.
int sServeStream(Broker& broker) {
    vServer* server = broker.server;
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
    for (const Bytes& batch : batches)
        sFanOut(broker, batch);
    return wait;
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

void _handleStreamEnable(Broker& broker, const Bytes& id, const vPacket* packet) {
    if (packet->dataSize != kStreamEnableSize || packet->data[0] != kStreamCommand)
        return;
    if (packet->data[1] != kStreamEnableOption) {
        vTrace(vTRACE_SERVER, "unknown stream enable: %d\n", packet->data[1]);
        return;
    }
    sRememberStreamEnable(broker.server, packet);
    vTrace(vTRACE_SERVER, "ZeroMQ - Streaming Enable - Size: %zu\n", broker.streamClients.size());
    for (const Bytes& known : broker.streamClients) {
        if (known == id)
            return;
    }
    broker.streamClients.push_back(id);
    vTrace(vTRACE_SERVER, "Added stream entry\n");
}

// Hands a request to the sync task: epoch, client identity, then the packets.
void sToSync(vServer* server, const Bytes& id, const std::vector<vPacket>& packets) {
    zmsg_t* message = zmsg_new();
    uint8_t epoch[4];
    vByteOrder_PutBE32(epoch, server->flushEpoch.load());
    zmsg_addmem(message, epoch, sizeof epoch);
    zmsg_addmem(message, id.data(), id.size());
    for (const vPacket& packet : packets) {
        if (zframe_t* frame = sPacketFrame(&packet))
            zmsg_append(message, &frame);
    }
    if (zmsg_send(&message, server->syncBind) != 0) {
        vTrace(vTRACE_SERVER, "Failed to send packet out!\n");
        zmsg_destroy(&message);
    }
}

// Gives the next client in turn its oldest waiting request, when the sync task is free.
void sDispatch(Broker& broker) {
    while (!broker.syncBusy) {
        auto next = broker.clients.end();
        for (auto it = broker.clients.begin(); it != broker.clients.end(); ++it)
            if (!it->second.waiting.empty() &&
                (next == broker.clients.end() || it->second.lastTurn < next->second.lastTurn))
                next = it;
        if (next == broker.clients.end())
            return;
        const Bytes& id = next->first;
        Request request = std::move(next->second.waiting.front());
        next->second.waiting.pop_front();
        next->second.lastTurn = ++broker.turns;
        // Its client has stopped waiting for an answer by now: the module is not held
        // up with it (so the backlog of a flood is gone soon after the flood).
        if (Clock::now() - request.arrived > std::chrono::milliseconds(kServerRequestMaxWaitMs)) {
            vTrace(vTRACE_SERVER, "request waited too long: dropped\n");
            continue;
        }
        sToSync(broker.server, id, request.packets);
        broker.syncBusy = true;
    }
}

// Keeps the memory of clients bounded: the idle client served longest ago goes first.
void sForgetIdle(Broker& broker) {
    while (broker.clients.size() > kRememberedClients) {
        auto oldest = broker.clients.end();
        for (auto it = broker.clients.begin(); it != broker.clients.end(); ++it)
            if (it->second.waiting.empty() &&
                (oldest == broker.clients.end() || it->second.lastTurn < oldest->second.lastTurn))
                oldest = it;
        if (oldest == broker.clients.end())
            return;
        broker.clients.erase(oldest);
    }
}

// Queues a client's request behind its own earlier ones. A client that has
// kServerClientQueueMax waiting loses its oldest: only that client pays for its flood.
void sEnqueue(Broker& broker, const Bytes& id, int connection, std::vector<vPacket> packets) {
    ClientQueue& client = broker.clients[id];
    if (connection >= 0)
        client.connection = connection;
    if (client.waiting.size() >= kServerClientQueueMax) {
        vTrace(vTRACE_SERVER, "client queue full: oldest request dropped\n");
        client.waiting.pop_front();
    }
    client.waiting.push_back(Request{std::move(packets), Clock::now()});
    sDispatch(broker);
    sForgetIdle(broker);
}

// Forgets every request that has not reached the sync task yet (vServer_FlushFIFO).
void sForgetWaiting(Broker& broker) {
    for (auto& [id, client] : broker.clients)
        client.waiting.clear();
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

// Collects a client's bytes transfer and hands it to the sync task whole. True when
// the packet was taken (pooled, sent with its series, or dropped as out of sequence).
bool _handleSetUEIBytes(Broker& broker, const Bytes& id, int connection, const vPacket* packet) {
    if (vUEI_isNotUEIPayload(packet))
        return false;
    auto& pools = broker.server->packetPools;
    Pool* mine = nullptr;
    for (auto it = pools.begin(); it != pools.end();) {
        if (it->clientId == id) {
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
        pools.push_back(Pool{id, {*packet}, 0, kServerPoolTtl, Clock::now()});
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
    sEnqueue(broker, id, connection, std::move(series));
    return true;
}

// Pools whose client has said nothing for a while are given up.
void sPrunePools(vServer* server) {
    auto now = Clock::now();
    server->packetPools.remove_if([now](const Pool& pool) {
        return now - pool.lastPacket > std::chrono::milliseconds(kServerPoolSilenceMs);
    });
}

// One message from the frontend: the client's identity, its frame, and whether it
// was exactly those two parts. `connection` is the descriptor it came on.
struct Incoming {
    Bytes id;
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
            in->id.assign(data, data + zmq_msg_size(&part));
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

// A packet that can be no request: cmdMAGIC carrying data (the question is the empty
// packet).
bool sMalformed(const vPacket* packet) {
    if (packet->address == cmdMAGIC && packet->dataSize != 0) {
        vTrace(vTRACE_SERVER, "cmdMAGIC with data dropped\n");
        return true;
    }
    return false;
}

void _serverWorker_broker_frontend(Broker& broker) {
    Incoming in;
    if (!sReceive(broker.server->frontend, &in) || !in.twoParts ||
        broker.closed.count(in.connection) != 0)
        return;
    if (!sFrameToPacket(in.frame.data(), in.frame.size(), broker.packet) ||
        sRefused(broker.packet) || sMalformed(broker.packet))
        return;
    _handleStreamEnable(broker, in.id, broker.packet);
    if (_handleSetUEIBytes(broker, in.id, in.connection, broker.packet))
        return;
    // A piece of a bytes series that no series of its client took: the module would
    // answer nobody, and the piece would confuse the module's own series.
    if (sContinues(broker.packet)) {
        vTrace(vTRACE_SERVER, "a piece of no series dropped\n");
        return;
    }
    sEnqueue(broker, in.id, in.connection, {*broker.packet});
}

// A client connection ended: its waiting requests would answer nobody.
void _serverWorker_broker_monitor(Broker& broker) {
    zmsg_t* event = zmsg_recv(broker.server->monitor);
    if (event == nullptr)
        return;
    zframe_t* head = zmsg_first(event);
    if (head != nullptr && zframe_size(head) >= 6) {
        // The event's number and value, in this machine's byte order.
        uint16_t kind = 0;
        int32_t connection = 0;
        std::memcpy(&kind, zframe_data(head), sizeof kind);
        std::memcpy(&connection, zframe_data(head) + sizeof kind, sizeof connection);
        if (kind == ZMQ_EVENT_ACCEPTED)
            broker.closed.erase(connection); // the descriptor serves a new client
        if (kind == ZMQ_EVENT_DISCONNECTED) {
            broker.closed.insert(connection);
            for (auto it = broker.clients.begin(); it != broker.clients.end();) {
                if (it->second.connection == connection) {
                    vTrace(vTRACE_SERVER, "client gone: %zu requests dropped\n",
                           it->second.waiting.size());
                    it = broker.clients.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    zmsg_destroy(&event);
}

// An answer from the sync task: identity, packet.
void _serverWorker_broker_sync(Broker& broker) {
    zmsg_t* message = zmsg_recv(broker.server->syncBind);
    if (message == nullptr)
        return;
    zframe_t* id = zmsg_first(message);
    zframe_t* answer = zmsg_next(message);
    if (zmsg_size(message) == 1) {
        broker.syncBusy = false; // the request is done with
        sDispatch(broker);
    } else if (zmsg_size(message) == 2 &&
               sSendTo(broker.server->frontend, sFrameBytes(id), zframe_data(answer),
                       zframe_size(answer)) != Sent::Ok) {
        vTrace(vTRACE_SERVER, "failed to send sync message\n");
    }
    zmsg_destroy(&message);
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

void _serverWorker_broker(zsock_t* pipe, void* argument) {
    auto* server = static_cast<vServer*>(argument);
    Broker broker;
    broker.server = server;
    broker.packet = vPacket_Create();
    vTrace(vTRACE_SERVER, "broker create\n");
    zsock_signal(pipe, 0);
    zmq_pollitem_t items[6] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(server->syncBind), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(server->frontend), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(server->streamingBind), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(server->monitor), 0, ZMQ_POLLIN, 0},
                               {nullptr, 0, ZMQ_POLLIN, 0}};
    int count = 5;
    if (server->discoveryIsBeacon)
        items[count++].socket = zsock_resolve(server->discoveryActor);
    int wait = kBrokerWaitMs;
    while (broker.packet != nullptr) {
        int ready = zmq_poll(items, count, wait);
        if (ready < 0 && zmq_errno() != EINTR)
            break;
        if (ready > 0 && (items[0].revents & ZMQ_POLLIN)) {
            vTrace(vTRACE_SERVER, "pre exit 1\n");
            break;
        }
        if (ready > 0 && (items[3].revents & ZMQ_POLLIN)) {
            while (vZeroMQ_Readable(server->streamingBind)) {
                zframe_t* wake = zframe_recv(server->streamingBind);
                zframe_destroy(&wake);
            }
        }
        if (broker.epoch != server->flushEpoch.load()) {
            broker.epoch = server->flushEpoch.load();
            sForgetWaiting(broker);
        }
        // Departures before new requests, so no request of a departed client is sent.
        while (ready > 0 && (items[4].revents & ZMQ_POLLIN) && vZeroMQ_Readable(server->monitor))
            _serverWorker_broker_monitor(broker);
        // Answers before new requests, so a busy frontend cannot hold them back.
        for (int i = 0; ready > 0 && (items[1].revents & ZMQ_POLLIN) && i < 1000 &&
                        vZeroMQ_Readable(server->syncBind);
             i++)
            _serverWorker_broker_sync(broker);
        for (int i = 0; ready > 0 && (items[2].revents & ZMQ_POLLIN) && i < 1000 &&
                        vZeroMQ_Readable(server->frontend);
             i++)
            _serverWorker_broker_frontend(broker);
        if (ready > 0 && count == 6 && (items[5].revents & ZMQ_POLLIN))
            _serverWorker_broker_beacon(server);
        wait = kBrokerWaitMs;
        if (server->streamPending.load())
            wait = sServeStream(broker);
        sPrunePools(server);
        if (server->beaconPublishing &&
            vTime_GetMSTicks() - server->beaconPublishTime > kServerBeaconPublishMs) {
            zstr_sendx(server->discoveryActor, "SILENCE", nullptr);
            server->beaconPublishing = false;
            vTrace(vTRACE_SERVER, "Beacon silenced\n");
        }
    }
    vPacket_Destroy(&broker.packet);
    vTrace(vTRACE_SERVER, "broker task exit\n");
}

// ---- Sync task: the only one that talks to the module ----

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

// Waits up to kServerAnswerWaitMs for an answer to `request`, in slices so that a
// stopping server does not wait for the module.
vPacket* sAwaitAnswer(vServer* server, AnswerTo* want) {
    uint64_t start = vTime_GetMSTicks();
    for (;;) {
        uint64_t elapsed = vTime_GetMSTicks() - start;
        if (elapsed >= kServerAnswerWaitMs || server->stopping.load())
            return nullptr;
        uint32_t slice =
            std::min<uint32_t>(kWaitSliceMs, kServerAnswerWaitMs - static_cast<uint32_t>(elapsed));
        const uint64_t sliceStart = vTime_GetMSTicks();
        if (vPacket* answer = vLink_AwaitFirst(server->deviceId, sAnswerFilter, want, slice))
            return answer;
        // A link that is down is not waited on: the slice is slept out, so that the
        // request still gets its full answer wait should the link come back.
        const uint64_t spent = vTime_GetMSTicks() - sliceStart;
        if (spent < slice)
            vTime_MSSleep(static_cast<uint32_t>(slice - spent));
    }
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

void _serverWorker_syncCommands_syncBackend(vServer* server, zsock_t* socket, vPacket* scratch) {
    zmsg_t* message = zmsg_recv(socket);
    if (message == nullptr)
        return;
    zframe_t* epochFrame = zmsg_first(message);
    zframe_t* id = zmsg_next(message);
    bool current = zmsg_size(message) >= 3 && zframe_size(epochFrame) == 4 &&
                   vByteOrder_GetBE32(zframe_data(epochFrame)) == server->flushEpoch.load() &&
                   !server->moduleAway.load();
    // Whatever is queued now answers nobody: every earlier request has had its turn.
    // A request that goes nowhere leaves the queue alone: while the module is away its
    // holder waits there for the answers to what it sends the module itself.
    if (current)
        vLink_DrainPackets(server->deviceId, sAcceptAll, nullptr);
    bool delivered = current;
    // Client packets go to the device link one at a time, each after there is room in
    // its transmit queue, so that a long series never overruns it.
    for (zframe_t* frame = zmsg_next(message); frame != nullptr && delivered;
         frame = zmsg_next(message)) {
        if (!sFrameToPacket(frame, scratch)) {
            vTrace(vTRACE_SERVER, "bad-packet\n");
            delivered = false;
        } else if (!sAwaitTransmitRoom(server) ||
                   vLink_PutPacket(server->deviceId, scratch) != vErrNone) {
            sTraceDropped(scratch);
            vTrace(vTRACE_SERVER, "Failed to PUT packet\n");
            delivered = false;
        }
    }
    if (!delivered || !sNeedsAnswer(scratch)) {
        if (delivered)
            vTrace(vTRACE_SERVER, "don't wait on this packet\n");
        zmsg_destroy(&message);
        return;
    }
    vPacket request = *scratch;
    AnswerTo want{&request, server->moduleAddress.load()};
    size_t count = 0;
    while (count < kServerMaxAnswerPackets) {
        vPacket* answer = sAwaitAnswer(server, &want);
        if (answer == nullptr)
            break;
        count++;
        zmsg_t* reply = zmsg_new();
        zmsg_addmem(reply, zframe_data(id), zframe_size(id));
        zframe_t* frame = sPacketFrame(answer);
        if (frame != nullptr)
            zmsg_append(reply, &frame);
        if (zmsg_send(&reply, socket) != 0) {
            vTrace(vTRACE_SERVER, "Failed to SENDY-SEND!\n");
            zmsg_destroy(&reply);
        }
        bool more = sContinues(answer);
        vPacket_Destroy(&answer);
        if (!more)
            break;
    }
    if (count == 0) {
        sTraceDropped(&request);
        vTrace(vTRACE_SERVER, "Failed to AWAIT packet\n");
    }
    zmsg_destroy(&message);
}

void _serverWorker_syncCommands(zsock_t* pipe, void* argument) {
    auto* server = static_cast<vServer*>(argument);
    vPacket* scratch = vPacket_Create();
    zsock_signal(pipe, 0);
    vTrace(vTRACE_SERVER, "sync task start\n");
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(server->syncConnect), 0, ZMQ_POLLIN, 0}};
    while (scratch != nullptr) {
        int ready = zmq_poll(items, 2, kBrokerWaitMs);
        if (ready < 0 && zmq_errno() != EINTR)
            break;
        if (ready > 0 && (items[0].revents & ZMQ_POLLIN))
            break;
        if (ready > 0 && (items[1].revents & ZMQ_POLLIN)) {
            _serverWorker_syncCommands_syncBackend(server, server->syncConnect, scratch);
            // The broker gives the next request only after this one is done with.
            zmq_send(zsock_resolve(server->syncConnect), nullptr, 0, ZMQ_DONTWAIT);
        }
    }
    vPacket_Destroy(&scratch);
    vTrace(vTRACE_SERVER, "sync task exit\n");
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
    if (vZeroMQ_MakePair(&server->streamingBind, &server->streamingConnect, kStreamHighWater) !=
            vErrNone ||
        vZeroMQ_MakePair(&server->syncBind, &server->syncConnect, kSyncHighWater) != vErrNone)
        return false;
    server->brokerActor = zactor_new(_serverWorker_broker, server);
    if (server->brokerActor == nullptr)
        return false;
    server->syncActor = zactor_new(_serverWorker_syncCommands, server);
    if (server->syncActor == nullptr)
        return false;
    if (vLink_InstallUserPacketFilter(server->deviceId, _streamingPacketFilter, server) != vErrNone)
        return false;
    vLink_DrainPackets(server->deviceId, sAcceptAll, nullptr);
    return true;
}

// The kind announced for a served link of each transport; INVALID: not served.
uint32_t sServedKind(uint32_t type) {
    static constexpr struct {
        uint32_t own;
        uint32_t served;
    } kKinds[] = {{USB, VETHER_USB}, {TCPIP, VETHER_TCPIP}, {SERIAL, VETHER_SERIAL}};
    for (const auto& kind : kKinds)
        if (kind.own == type)
            return kind.served;
    return INVALID;
}

void _deinitServer(vServer* server) {
    vTrace(vTRACE_SERVER, "PIPE! - Task\n");
    server->stopping.store(true);
    vLink_RemoveUserPacketFilter(server->deviceId, server);
    zactor_destroy(&server->syncActor);
    zactor_destroy(&server->brokerActor);
    zactor_destroy(&server->discoveryActor);
    zsock_destroy(&server->syncBind);
    zsock_destroy(&server->syncConnect);
    zsock_destroy(&server->streamingBind);
    zsock_destroy(&server->streamingConnect);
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
    uint32_t specType = sServedKind(type);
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
