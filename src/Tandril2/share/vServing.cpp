#include "Tandril2/share/vServing.h"

#include <atomic>
#include <cstring>

#include "Tandril2/common/discover.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vLink.h"
#include "Tandril2/common/vLinkTransport.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/share/vServedDiscovery.h"
#include "Tandril2/share/vServer_ZeroMQ.h"
#include "Tandril2/share/vStream_ZeroMQClient.h"
#include "base/Log.h"

namespace {

constexpr int kConfigureAttempts = 5;
constexpr uint32_t kConfigurePauseMs = 10;
constexpr uint32_t kConfigureWaitMs = 1000;
constexpr uint8_t kModelQuery[] = {cmdSYSTEM, 0x48,
                                   0x20}; // get option 8 (model) of the system entity

// Numbers client links, so that every client link is an entry of its own.
std::atomic<int32_t> _clientCount{0};
// The port name of a client link into a server of this process (no socket between).
constexpr char kInProcess[] = "in-process";

uint8_t sEmptyPacket(const vPacket* packet, void*) {
    return packet->dataSize == 0;
}

uint8_t sModelAnswer(const vPacket* packet, void* reference) {
    return packet->address == *static_cast<const uint8_t*>(reference) && packet->dataSize == 4 &&
           packet->data[0] == cmdSYSTEM;
}

// Sends one packet through the client link and waits for the answer the filter takes.
// vErrParam (unknown link), vErrMemory, vErrTimeout (no answer within kConfigureWaitMs).
vErr sAsk(int32_t clientId, uint8_t address, uint8_t size, const uint8_t* data,
          vPacketFifoFilter filter, void* reference, vPacket** answer) {
    static const uint8_t kNoData = 0;
    vPacket* request = vPacket_CreateWithData(address, size, size ? data : &kNoData);
    if (request == nullptr)
        return vErrMemory;
    vErr put = vLink_PutPacket(clientId, request);
    vPacket_Destroy(&request);
    if (put != vErrNone)
        return put;
    *answer = vLink_AwaitFirst(clientId, filter, reference, kConfigureWaitMs);
    return *answer != nullptr ? vErrNone : vErrTimeout;
}

// The module's address through the client link: the answer to cmdMAGIC.
vErr _vLink_GetModuleAddress(int32_t clientId, uint8_t* address) {
    *address = 0;
    vPacket* answer = nullptr;
    vErr result = sAsk(clientId, cmdMAGIC, 0, nullptr, sEmptyPacket, nullptr, &answer);
    if (result != vErrNone)
        return result;
    *address = answer->address;
    vPacket_Destroy(&answer);
    return *address != 0 ? vErrNone : vErrIO;
}

// The module's model code (option 8 of the system entity) through the client link.
vErr _vLink_GetModel(int32_t clientId, uint8_t address, uint8_t* model) {
    vPacket* answer = nullptr;
    vErr result =
        sAsk(clientId, address, sizeof kModelQuery, kModelQuery, sModelAnswer, &address, &answer);
    if (result != vErrNone)
        return result;
    *model = answer->data[3];
    vPacket_Destroy(&answer);
    return vErrNone;
}

// Tells the server the module's address and model, which discovery announces.
vErr _vLink_ConfigureServerDetails(int32_t clientId, vServer* server) {
    uint8_t address = 0;
    vErr result = _vLink_GetModuleAddress(clientId, &address);
    vServer_SetModuleAddress(server, address);
    uint8_t model = 0;
    if (result == vErrNone)
        result = _vLink_GetModel(clientId, address, &model);
    if (result == vErrNone)
        vServer_SetModel(server, model);
    if (result != vErrNone) {
        vTrace(vTRACE_LINK, "server configuration failed: %s\n", vError_GetErrorText(result));
        vServer_FlushFIFO(server);
    }
    return result;
}

// The engine releases the server with its device link.
void sReleaseServer(void* object) {
    auto* server = static_cast<vServer*>(object);
    vServer_Destroy(&server);
}

// A client link into the server of this process at that address and port: the holder's
// own requests take their turns without a socket. Reopened the same way by vLink_Reset.
int32_t sCreateLocalClient(uint32_t address, uint16_t port) {
    vLinkIdentity identity{static_cast<int32_t>(address), port, _clientCount.fetch_add(1), {}, 0};
    std::strncpy(identity.portName, kInProcess, sizeof identity.portName - 1);
    vStream* stream = nullptr;
    vErr made = vServer_OpenLocalStream(address, port, &stream);
    if (made != vErrNone) {
        vTrace(vTRACE_LINK, "client link could not be made: %s\n", vError_GetErrorText(made));
        return 0;
    }
    int32_t id = vLink_CreateOfKind(stream, VETHER, &identity);
    if (id != 0)
        vServer_DeliverToLink(stream, id); // the link owns the stream from now on
    return id;
}

// A client of the server that serves `deviceId` already; the client holds the device.
int32_t sJoinServer(vServer* served, int32_t deviceId, uint16_t* port, uint32_t* interfaceAddress) {
    uint16_t servedPort = 0;
    uint32_t servedInterface = 0;
    vServer_GetPort(served, &servedPort);
    vServer_GetInterface(served, &servedInterface);
    int32_t clientId = sCreateLocalClient(servedInterface, servedPort);
    if (vLink_HoldWith(clientId, deviceId) == vErrNone) {
        *port = servedPort;
        *interfaceAddress = servedInterface;
    }
    return clientId;
}

vErr sOpenClient(const vLinkIdentity& identity, vStream** stream) {
    if (std::strcmp(identity.portName, kInProcess) == 0) {
        vErr opened = vServer_OpenLocalStream(static_cast<uint32_t>(identity.ident0),
                                              static_cast<uint16_t>(identity.ident1), stream);
        // Opened again for a link being reset: the link is there already.
        if (opened == vErrNone)
            vServer_DeliverToLink(*stream, vLink_FindOfKind(VETHER, &identity));
        return opened;
    }
    return vStream_CreateClient(static_cast<uint32_t>(identity.ident0),
                                static_cast<uint16_t>(identity.ident1), stream);
}

// Client links are made by vLink_CreateClient, to a server's address and port, never
// from a specifier alone; every served kind is found by the same query.
constexpr vLinkTransport kVEther = {VETHER, nullptr, sOpenClient, vDiscovery_FindServed, true};
constexpr vLinkTransport kVEtherUsb = {VETHER_USB, nullptr, sOpenClient, vDiscovery_FindServed,
                                       true};
constexpr vLinkTransport kVEtherTcpip = {VETHER_TCPIP, nullptr, sOpenClient, vDiscovery_FindServed,
                                         true};
constexpr vLinkTransport kVEtherSerial = {VETHER_SERIAL, nullptr, sOpenClient,
                                          vDiscovery_FindServed, true};
constexpr const vLinkTransport* kServedTransports[] = {&kVEther, &kVEtherUsb, &kVEtherTcpip,
                                                       &kVEtherSerial};

} // namespace

// The served kinds join the transport table as the program starts. The build names this
// symbol to the linker as undefined, so a static link always carries this file.
extern "C" const bool vServing_TransportsRegistered =
    vLinkTransport_Register(kServedTransports, std::size(kServedTransports)) == vErrNone;

int32_t vLink_CreateClient(uint32_t address, uint16_t port, int32_t ref) {
    if (ref != 0) {
        int32_t id = vLink_Share(ref);
        vTrace(vTRACE_LINK, id != 0 ? "Using existing link - ConnectThroughLinkModule\n"
                                    : "The provided ref is invalid.\n");
        return id;
    }
    const vLinkIdentity identity{
        static_cast<int32_t>(address), port, _clientCount.fetch_add(1), {}, 0};
    vStream* stream = nullptr;
    vErr made = vStream_CreateClient(address, port, &stream);
    if (made != vErrNone) {
        vTrace(vTRACE_LINK, "client link could not be made: %s\n", vError_GetErrorText(made));
        return 0;
    }
    return vLink_CreateOfKind(stream, VETHER, &identity);
}

vErr vServing_SetModuleAway(int32_t linkId, uint8_t away) {
    auto* server = static_cast<vServer*>(vLink_GetAttached(linkId));
    if (server == nullptr && vLink_GetHeld(linkId) != 0)
        server = static_cast<vServer*>(vLink_GetAttached(vLink_GetHeld(linkId)));
    return server != nullptr ? vServer_SetModuleAway(server, away) : vErrNotFound;
}

int32_t vLink_CreateServer(int32_t deviceId, uint16_t* port, uint32_t* interfaceAddress,
                           uint8_t localOnly) {
    if (port == nullptr || interfaceAddress == nullptr || deviceId == 0)
        return 0;
    uint32_t type = 0;
    vLinkIdentity identity{};
    if (vLink_GetKind(deviceId, &type, &identity) != vErrNone)
        return 0;
    // A link shared with a device that this process serves already (serial links are
    // shared so) is another client of that server.
    if (auto* served = static_cast<vServer*>(vLink_GetAttached(deviceId)))
        return sJoinServer(served, deviceId, port, interfaceAddress);
    vServer* server = vServer_Create(deviceId, *interfaceAddress, localOnly);
    if (server == nullptr)
        return 0;
    if (vServer_Start(server) != vErrNone ||
        vLink_Attach(deviceId, server, sReleaseServer) != vErrNone) {
        vServer_Destroy(&server);
        return 0;
    }
    uint16_t servedPort = 0;
    uint32_t servedInterface = 0;
    vServer_GetPort(server, &servedPort);
    vServer_GetInterface(server, &servedInterface);
    int32_t clientId = sCreateLocalClient(servedInterface, servedPort);
    if (clientId == 0)
        return 0;
    vErr configured = vErrUnknown;
    for (int attempt = 0; attempt < kConfigureAttempts && configured != vErrNone; attempt++) {
        if (attempt > 0)
            vTime_MSSleep(kConfigurePauseMs);
        configured = _vLink_ConfigureServerDetails(clientId, server);
    }
    if (configured != vErrNone) {
        vLink_Destroy(&clientId);
        return 0;
    }
    // From now on the client link holds the device link: it goes when the client does.
    vLink_HoldWith(clientId, deviceId);
    *port = servedPort;
    *interfaceAddress = servedInterface;
    return clientId;
}
