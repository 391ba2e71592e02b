/*
 * Wraps one link id of the lower vLink layer; an id of 0 means no link is held. Connecting creates
 * the link from an owned specifier under a process-wide lock, optionally wrapped in a server when
 * the configuration is enabled, then polls until it runs. Raw packets and UEI records are sent
 * with vLink_PutPacket(s) and taken with vLink_AwaitFirst, whose filters decode matching replies
 * straight into the caller's record. exchangeUEI chains a send and a receive with different option
 * bits. Stream slots live on the module's stream entity and are mirrored in a local StreamTable
 * that must be attached to the link.
 */
#include "Tandril2/objects/Link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vLogger.h"
#include "Tandril2/common/vPacketDebug.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/share/vServing.h"

namespace Vornic::Tandril {

namespace {

// Serialises the creation of links by every Link of the process, so that two Links
// asking for the same module share one link instead of opening it twice.
std::mutex linkCreateHelperSerializer;

// 200 polls of 10 ms let a new link take about 2 s to reach the running state.
constexpr int kConnectPolls = 200;
constexpr uint32_t kStatusPollMs = 10;
constexpr uint8_t kMaxSendLength = vPACKET_MAX_DATA - 1; // the command byte takes one
constexpr size_t kTransmitLimit = 500;                   // of the transmit queue's 1000 packets
constexpr uint32_t kTransmitStallMs = 5000;

bool sBadModuleAddress(uint8_t address) {
    return vPacket_CheckModuleAddress(address) != vErrNone;
}

struct Match {
    const uint8_t* bytes;
    uint8_t length;
};

// A match length of 0 accepts any packet.
uint8_t sMatchFilter(const vPacket* packet, void* reference) {
    const auto* match = static_cast<const Match*>(reference);
    return packet->dataSize >= match->length &&
           std::memcmp(packet->data, match->bytes, match->length) == 0;
}

// Used for the module-address query, whose answer carries no data.
uint8_t sEmptyPacketFilter(const vPacket* packet, void*) {
    return packet->dataSize == 0;
}

struct FirstOfModel {
    uint8_t model;
    linkSpec* found;
};

// Model 0 takes any module. Returns false once a copy of a matching specifier is held, and true
// after a mismatch or a failed copy.
bool sFirstOfModel(const linkSpec* spec, bool* found, void* reference) {
    auto* want = static_cast<FirstOfModel*>(reference);
    if (want->model != 0 && spec->model != want->model)
        return true;
    want->found = vLinkSpec_Copy(spec);
    *found = want->found != nullptr;
    return want->found == nullptr;
}

} // namespace

// specifier is an owned copy that is destroyed when replaced or with the Link. streams is the
// local table of streamed values and callbacks.
struct Link::impl {
    Link* owner;
    int32_t linkId = 0;
    vLogger* logger = nullptr;
    vEtherConfig config;
    std::string name;
    linkSpec* specifier = nullptr;
    StreamTable streams;

    impl(Link* link, const char* text) : owner(link) {
        // The name is cut at kMaxName characters.
        if (text != nullptr)
            name.assign(text, strnlen(text, kMaxName));
    }
};

Link::Link(const char* name) : d(std::make_unique<impl>(this, name)) {}

Link::Link(const linkSpec* specifier, const char* name) : Link(name) {
    if (specifier != nullptr)
        d->specifier = vLinkSpec_Copy(specifier);
}

Link::~Link() {
    // The logger is destroyed before the link so it can drain what the link logged.
    if (d->logger != nullptr)
        vLogger_Destroy(&d->logger);
    disconnect();
    if (d->specifier != nullptr)
        vLinkSpec_Destroy(&d->specifier);
}

// Stopped, starting and syncing keep polling, sleeping 10 ms between reads, so polls 200 reads the
// status up to 201 times. Stopping gives vErrBusy, and any other status vErrConnection.
vErr Link::waitForLink(int polls) {
    for (int poll = 0;; poll++) {
        switch (vLink_GetStatus(d->linkId)) {
        case vLinkStatusRunning:
            return vErrNone;
        case vLinkStatusStopped:
        case vLinkStatusStarting:
        case vLinkStatusSyncing:
            if (poll >= polls)
                return vErrConnection;
            vTime_MSSleep(kStatusPollMs);
            break;
        case vLinkStatusStopping:
            return vErrBusy;
        default:
            return vErrConnection;
        }
    }
}

vErr Link::createFromSpecifier(int32_t reference) {
    // Precondition: d->specifier is non-null, as both callers check.
    const linkSpec& spec = *d->specifier;
    int32_t id = 0;
    {
        // The lock covers only creation; waiting for the running state happens after it is
        // released.
        std::lock_guard lock(linkCreateHelperSerializer);
        // A vEther specifier needs the configuration enabled and is created as a client of the
        // specifier's IP address and port, with `reference` naming the link it goes through. For
        // other types, only vErrMode is passed on, and other failures show up as id 0.
        if (vLinkType_IsVEther(spec.type)) {
            if (!d->config.enabled)
                return vErrConfiguration;
            id =
                vLink_CreateClient(spec.ip_address, static_cast<uint16_t>(spec.ip_port), reference);
        } else if (vLink_CreateFromSpec(&spec, &id) == vErrMode) {
            return vErrMode;
        }
        // With the configuration enabled, a non-vEther device link is served through a server
        // link. The call may change the port and interface, which are written back to the
        // configuration. If the server fails, the device link is destroyed and id 0 gives
        // vErrConnection.
        if (id != 0 && !vLinkType_IsVEther(spec.type) && d->config.enabled) {
            int32_t device = id;
            uint16_t port = d->config.port;
            uint32_t interfaceAddress = d->config.networkInterface;
            id = vLink_CreateServer(device, &port, &interfaceAddress, d->config.localOnly);
            if (id != 0) {
                d->config.port = port;
                d->config.networkInterface = interfaceAddress;
            } else {
                vLink_Destroy(&device);
            }
        }
    }
    if (id == 0)
        return vErrConnection;
    // The id is kept even if waitForLink then fails, so a later connect gives vErrConnection until
    // disconnect releases it.
    d->linkId = id;
    return waitForLink(kConnectPolls);
}

vErr Link::connect() {
    if (d->specifier == nullptr)
        return vErrConfiguration;
    if (d->linkId != 0)
        return vErrConnection;
    return createFromSpecifier(0);
}

vErr Link::connectThroughLinkModule(const Link* other) {
    if (other == nullptr || other->d->linkId == 0)
        return vErrInitialization;
    if (d->specifier == nullptr)
        return vErrConfiguration;
    if (d->linkId != 0)
        return vErrConnection;
    return createFromSpecifier(other->d->linkId);
}

vErr Link::findAndConnect(uint32_t type, uint32_t serialNumber, uint8_t model) {
    linkSpec* found = nullptr;
    // A non-zero serial number searches for that module; otherwise the first module of the model
    // is taken. The specifier found replaces the held one before connecting.
    if (serialNumber != 0) {
        found = vDiscovery_FindModule(type, serialNumber, d->config.networkInterface);
    } else {
        FirstOfModel want{model, nullptr};
        vDiscovery_EnumerateModules(type, sFirstOfModel, &want, d->config.networkInterface);
        found = want.found;
    }
    if (found == nullptr)
        return vErrNotFound;
    if (d->specifier != nullptr)
        vLinkSpec_Destroy(&d->specifier);
    d->specifier = found;
    return connect();
}

vErr Link::discoverAndConnect(uint32_t type, uint32_t serialNumber, uint8_t model) {
    // A held link keeps its specifier: finding the module again would replace it.
    if (d->linkId != 0)
        return vErrConnection;
    vErr result = findAndConnect(type, serialNumber, model);
    // Only not-found, initialization and connection failures are retried. The retry runs when the
    // fallback is configured and no link is held, trying USB for vEther types and VETHER for USB
    // and TCPIP.
    bool retry = result == vErrNotFound || result == vErrInitialization || result == vErrConnection;
    bool other = type == USB || type == TCPIP || vLinkType_IsVEther(type);
    if (retry && other && d->config.fallback && d->linkId == 0)
        result = findAndConnect(vLinkType_IsVEther(type) ? USB : VETHER, serialNumber, model);
    return result;
}

bool Link::isConnected() const {
    return d->linkId != 0 && vLink_GetStatus(d->linkId) == vLinkStatusRunning;
}

vLinkStatus Link::getStatus() const {
    // Without a link, the status reads as vLinkStatusFifoError.
    return d->linkId == 0 ? vLinkStatusFifoError : vLink_GetStatus(d->linkId);
}

vErr Link::disconnect() {
    // The stream table is detached before the link it listens to is destroyed.
    d->streams.detach();
    if (d->linkId != 0)
        vLink_Destroy(&d->linkId);
    d->linkId = 0;
    return vErrNone;
}

vErr Link::reset() {
    if (d->linkId != 0)
        vLink_Reset(d->linkId);
    return vErrNone;
}

int32_t Link::getLinkId() const {
    return d->linkId;
}

vErr Link::getModuleAddress(uint8_t* address) {
    if (address == nullptr)
        return vErrParam;
    *address = 0;
    if (!isConnected())
        return vErrNotReady;
    vPacket* magic = vPacket_Create();
    if (magic == nullptr)
        return vErrNotReady;
    // The query is an empty packet to the cmdMAGIC address. The answer is the first empty packet
    // that arrives, and its address is the module's.
    magic->address = cmdMAGIC;
    magic->received = 2;
    vLink_PutPacket(d->linkId, magic);
    vPacket_Destroy(&magic);
    vPacket* answer = vLink_AwaitFirst(d->linkId, sEmptyPacketFilter, nullptr, kReplyTimeoutMs);
    if (answer == nullptr)
        return vErrNotReady;
    *address = answer->address;
    vPacket_Destroy(&answer);
    return vErrNone;
}

vErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
    if (!isConnected())
        return vErrConnection;
    // kMaxSendLength is one below vPACKET_MAX_DATA because the command byte takes one place.
    if (length > kMaxSendLength || (length > 0 && data == nullptr))
        return vErrParam;
    if (sBadModuleAddress(address))
        return vErrPacket;
    uint8_t bytes[vPACKET_MAX_DATA];
    bytes[0] = command;
    if (length > 0)
        std::memcpy(bytes + 1, data, length);
    vPacket* packet = vPacket_CreateWithData(address, static_cast<uint8_t>(length + 1), bytes);
    if (packet == nullptr)
        return vErrResource;
    vLink_PutPacket(d->linkId, packet);
    vPacket_Destroy(&packet);
    return vErrNone;
}

// A reply that came before the link went down still counts; with nothing to take, a
// link that is down gives vErrConnection and a running one vErrTimeout.
vErr Link::noReply() const {
    return isConnected() ? vErrTimeout : vErrConnection;
}

vErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    // Only a held id is required, not a running link, so replies already queued can still be
    // taken.
    if (d->linkId == 0)
        return vErrConnection;
    if (sBadModuleAddress(address))
        return vErrPacket;
    if (length == nullptr || buffer == nullptr || *length > vPACKET_MAX_DATA ||
        (*length > 0 && match == nullptr))
        return vErrParam;
    // On entry *length is the match length; on return it is the reply's data size, so the buffer
    // needs room for vPACKET_MAX_DATA bytes.
    Match want{match, *length};
    vPacket* packet = vLink_AwaitFirst(d->linkId, sMatchFilter, &want, kReplyTimeoutMs);
    if (packet == nullptr)
        return noReply();
    *length = packet->dataSize;
    std::memcpy(buffer, packet->data, packet->dataSize);
    vPacket_Destroy(&packet);
    return vErrNone;
}

namespace {

// Packets of a UEI byte transfer handed to the link at once: as many as one pooled
// write carries.
constexpr size_t kUEIBurst = 136;

// Encodes and queues the record's packets; `subindex` < 0 for none.
vErr sPutUEI(int32_t id, const uei& record, int subindex) {
    // The fresh packet serves as the template that each burst slot starts from.
    vPacket* packet = vPacket_Create();
    if (packet == nullptr)
        return vErrResource;
    vErr result = vErrNone;
    if (record.type == ueiTypeBytes) {
        // A subindex with a bytes value gives count 0 and so vErrParam.
        size_t count = subindex < 0 ? vUEI_BytesPacketCount(record.bytesSize) : 0;
        if (count == 0)
            result = vErrParam;
        // Handed over in bursts, so that a pooled link writes each in as few stream
        // writes as it can.
        vPacket burst[kUEIBurst];
        // 300 packets go in bursts of 136, 136 and 28. Each burst first waits for transmit room,
        // and the first error stops the series.
        for (size_t first = 0; first < count && result == vErrNone; first += kUEIBurst) {
            size_t n = std::min(kUEIBurst, count - first);
            // A long series must not overrun the transmit queue, which would drop its
            // oldest packets.
            result = vLink_AwaitTransmitRoom(id, kTransmitLimit, kTransmitStallMs);
            for (size_t i = 0; i < n && result == vErrNone; i++) {
                burst[i] = *packet;
                result = vUEI_EncodeBytesPacket(&record, first + i, &burst[i]);
            }
            if (result == vErrNone)
                result = vLink_PutPackets(id, burst, n);
        }
    } else {
        result = subindex < 0
                     ? vUEI_Encode(&record, packet)
                     : vUEI_EncodeWithSubindex(&record, static_cast<uint8_t>(subindex), packet);
        if (result == vErrNone)
            result = vLink_PutPacket(id, packet);
    }
    vPacket_Destroy(&packet);
    return result;
}

} // namespace

vErr Link::sendUEI(const uei& record) {
    if (!isConnected())
        return vErrConnection;
    if (sBadModuleAddress(record.module))
        return vErrPacket;
    return sPutUEI(d->linkId, record, -1);
}

vErr Link::sendUEI(const uei& record, uint8_t subindex) {
    if (!isConnected())
        return vErrConnection;
    if (sBadModuleAddress(record.module))
        return vErrPacket;
    return sPutUEI(d->linkId, record, subindex);
}

// The filter decodes each matching reply into the caller's record as it accepts it, so a packet is
// taken only if it decodes.
uint8_t Link::sUEIFilter(const vPacket* packet, void* reference) {
    auto* record = static_cast<uei*>(reference);
    return vUEI_IsReplyTo(packet, record) && vUEI_DecodeReply(packet, record) == vErrNone;
}

// Each accepted packet's bytes are copied and the record's cursor, count and continue flag
// advanced, so each call takes exactly one packet of the series.
uint8_t Link::sUEIBytesFilter(const vPacket* packet, void* reference) {
    auto* record = static_cast<uei*>(reference);
    return vUEI_IsReplyTo(packet, record) && vUEI_DecodeBytesPacket(packet, record) == vErrNone;
}

vErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record) {
    return receiveUEI(module, command, option, index, record, sUEIFilter);
}

vErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* record,
                      vPacketFifoFilter filter) {
    // Matching comes entirely from the record's fields through the filter. The packet is destroyed
    // once taken, because its content is already in the record.
    if (d->linkId == 0)
        return vErrConnection;
    if (sBadModuleAddress(module))
        return vErrPacket;
    if (record == nullptr || filter == nullptr)
        return vErrParam;
    uint32_t timeout = kReplyTimeoutMs;
    // A bytes record larger than kLargePayload gets the longer reply time-out.
    if (record->type == ueiTypeBytes && record->bytesSize > kLargePayload)
        timeout = kLargeReplyTimeoutMs;
    vPacket* packet = vLink_AwaitFirst(d->linkId, filter, record, timeout);
    if (packet == nullptr)
        return noReply();
    vPacket_Destroy(&packet);
    return vErrNone;
}

vErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    if (!isConnected())
        return vErrConnection;
    if (sBadModuleAddress(module))
        return vErrPacket;
    // Only the index goes in the specifier, without the host bit, as a reply carries it.
    uei record{};
    record.module = module;
    record.command = command;
    record.option = option;
    record.specifier = index;
    vLink_DrainPackets(d->linkId, sUEIFilter, &record);
    return vErrNone;
}

vErr Link::exchangeUEI(uint8_t module, uint8_t command, uint8_t index, uint8_t option,
                       uint8_t requestBits, uint8_t replyBits, uei* record, int subindex) {
    if (record == nullptr)
        return vErrParam;
    // The request goes with option | requestBits and the host bit. The reply is awaited with
    // option | replyBits and the bare index, because vUEI_IsReplyTo compares the option exactly. A
    // get with replyBits 0 expects the bare option, and a set expects bare | ueiOPTION_ACK.
    uint8_t bare = option & ueiOPTION_MASK;
    index &= ueiSPECIFIER_INDEX_MASK;
    record->module = module;
    record->command = command;
    record->option = bare | requestBits;
    record->specifier = index | ueiSPECIFIER_HOST;
    vErr result =
        subindex < 0 ? sendUEI(*record) : sendUEI(*record, static_cast<uint8_t>(subindex));
    if (result != vErrNone)
        return result;
    record->option = bare | replyBits;
    record->specifier = index;
    if (vErr received = receiveUEI(module, command, record->option, index, record);
        received != vErrNone)
        return received;
    // After the reply is taken, the result is the module's code when it answered with an error.
    return vUEI_ReplyResult(record);
}

namespace {

constexpr uint8_t kStreamSetting = 1; // the stream entity's option
constexpr uint8_t kStreamSlots = 8;

// Command 3, option 1, index 0 and rate 10 pack to 0x0301000A.
uint32_t sStreamSetting(const StreamKey& key, uint8_t rate) {
    return uint32_t{key.command} << 24 | uint32_t{key.option} << 16 | uint32_t{key.index} << 8 |
           rate;
}

StreamKey sStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    // The option and index are masked as a reply carries them, and the subindex starts at 0.
    return {module, command, static_cast<uint8_t>(option & ueiOPTION_MASK),
            static_cast<uint8_t>(index & ueiSPECIFIER_INDEX_MASK), 0};
}

} // namespace

// The slot that streams the key already, else the first free one.
vErr Link::findStreamSlot(const StreamKey& key, uint8_t* slot) {
    // Reads the setting of each of the eight slots in turn. A slot whose top 24 bits equal the
    // key's, ignoring the rate, is already streaming the key. Otherwise the first slot reading 0
    // is taken. Any failed read stops the search, a non-int reply gives vErrUnknown, and no match
    // with no free slot gives vErrResource.
    int free = -1;
    for (uint8_t candidate = 0; candidate < kStreamSlots; candidate++) {
        uei record{};
        vErr result = exchangeUEI(key.module, cmdSTREAM, candidate, kStreamSetting, ueiOPTION_GET,
                                  0, &record, -1);
        if (result != vErrNone)
            return result;
        if (record.type != ueiTypeInt)
            return vErrUnknown;
        if (record.value.intVal >> 8 == sStreamSetting(key, 0) >> 8) {
            *slot = candidate;
            return vErrNone;
        }
        if (record.value.intVal == 0 && free < 0)
            free = candidate;
    }
    if (free < 0)
        return vErrResource;
    *slot = static_cast<uint8_t>(free);
    return vErrNone;
}

vErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool on,
                        uint8_t rate) {
    if (!isConnected())
        return vErrConnection;
    if (sBadModuleAddress(module))
        return vErrPacket;
    StreamKey key = sStreamKey(module, command, option, index);
    // The slot comes from the local table when the key is held there. Turning off a key not held
    // gives vErrNotFound. Turning on attaches the table to the link before asking the module for a
    // slot.
    int held = d->streams.slotOf(key);
    uint8_t slot = held < 0 ? 0 : static_cast<uint8_t>(held);
    if (!on && held < 0)
        return vErrNotFound;
    if (on) {
        if (vErr result = d->streams.attach(d->linkId); result != vErrNone)
            return result;
        if (vErr result = held < 0 ? findStreamSlot(key, &slot) : vErrNone; result != vErrNone)
            return result;
    }
    uei record{};
    record.type = ueiTypeInt;
    // Turning off writes 0, which findStreamSlot counts as a free slot.
    record.value.intVal = on ? sStreamSetting(key, rate) : 0;
    vErr result = exchangeUEI(module, cmdSTREAM, slot, kStreamSetting, ueiOPTION_SET, ueiOPTION_ACK,
                              &record, -1);
    // The local table changes only after the module has acknowledged.
    if (result == vErrNone)
        d->streams.setEnabled(key, on, slot);
    return result;
}

vErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value, uint8_t* width) {
    StreamKey key = sStreamKey(module, command, option, index);
    // The subindex is part of the key. vErrNotFound means the value is not streamed, which
    // EntityClass::getUEI uses to fall back to a request.
    key.subindex = subindex;
    return d->streams.getValue(key, value, width);
}

vErr Link::registerOptionCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  StreamCallback callback) {
    // Clearing a callback needs no link. Setting one needs a running link and the table attached
    // to it.
    if (callback && !isConnected())
        return vErrConnection;
    if (callback) {
        if (vErr result = d->streams.attach(d->linkId); result != vErrNone)
            return result;
    }
    return d->streams.setCallback(sStreamKey(module, command, option, index), std::move(callback));
}

vErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           StreamStatus* status) const {
    return d->streams.status(sStreamKey(module, command, option, index), status);
}

vErr Link::enablePooledPackets(bool on) {
    if (d->linkId == 0)
        return vErrConnection;
    return vLink_EnablePooledPackets(d->linkId, on);
}

vErr Link::getLinkSpecifier(linkSpec* specifier) const {
    if (specifier == nullptr)
        return vErrParam;
    if (d->specifier == nullptr)
        return vErrNotFound;
    *specifier = *d->specifier;
    return vErrNone;
}

vErr Link::setLinkSpecifier(const linkSpec* specifier) {
    if (specifier == nullptr)
        return vErrParam;
    // Refused while connected. The copy is made before the old specifier is destroyed, so a failed
    // copy keeps the old one.
    if (isConnected())
        return vErrBusy;
    linkSpec* copy = vLinkSpec_Copy(specifier);
    if (copy == nullptr)
        return vErrMemory;
    if (d->specifier != nullptr)
        vLinkSpec_Destroy(&d->specifier);
    d->specifier = copy;
    return vErrNone;
}

vErr Link::getConfig(vEtherConfig* config) const {
    if (config == nullptr)
        return vErrParam;
    *config = d->config;
    return vErrNone;
}

vErr Link::setConfig(const vEtherConfig& config) {
    // The configuration is read when links are created, so it cannot change while the link runs.
    if (isConnected())
        return vErrMode;
    d->config = config;
    return vErrNone;
}

const char* Link::getName() const {
    return d->name.c_str();
}

vErr Link::enablePacketLog(const char* path) {
    if (d->linkId == 0)
        return vErrConfiguration;
    if (path == nullptr)
        return vErrParam;
    // Only one logger at a time; a second call gives vErrBusy.
    if (d->logger != nullptr)
        return vErrBusy;
    if (vErr result = vLink_PacketDebug_Enable(d->linkId); result != vErrNone)
        return result;
    static const uint8_t kStart[] = "START";
    // sizeof counts the terminating zero, so six bytes are written.
    vLink_PacketDebug_Write(d->linkId, vPacketLogText, sizeof kStart, kStart);
    d->logger = vLogger_Create(d->linkId, path);
    // On failure the logger is destroyed and packet debugging disabled again, leaving no
    // half-enabled log.
    if (d->logger == nullptr || vLogger_Enable(d->logger) != vErrNone) {
        if (d->logger != nullptr)
            vLogger_Destroy(&d->logger);
        vLink_PacketDebug_Disable(d->linkId);
        return vErrResource;
    }
    return vErrNone;
}

vErr Link::disablePacketLog() {
    // Without a logger, vErrNotReady is returned and nothing else is done.
    if (d->logger == nullptr)
        return vErrNotReady;
    // The logger drains what the link has logged before it stops; only then may the
    // link drop its log.
    vLogger_Destroy(&d->logger);
    vLink_PacketDebug_Disable(d->linkId);
    return vErrNone;
}

} // namespace Vornic::Tandril
