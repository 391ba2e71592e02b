// Serving links: a device link served to other processes through a shared-device
// server of this process (vServer_ZeroMQ.h), and client links to such a server
// (vStream_ZeroMQClient.h). The served kinds (VETHER, VETHER_USB, VETHER_TCPIP,
// VETHER_SERIAL) are this module's entries of the transport table: a client link is
// reopened to its server's address and port, and served modules are found by the
// served half of discovery (vServedDiscovery.h).
#pragma once

#include <cstdint>

#include "Tandril2/common/vError.h"

// A started link through the shared-device server at `address` (IPv4, network byte
// order) and port; every call makes a new client link. With `ref` not 0: another
// holder of the existing link `ref` instead. 0 on failure (an unknown `ref`).
int32_t vLink_CreateClient(uint32_t address, uint16_t port, int32_t ref);
// Serves the device link through a new shared-device server on `*interfaceAddress` (or
// 127.0.0.1 only, with `localOnly`), tells it the module's address and model, and
// returns a client link to it; *port and *interfaceAddress receive where it serves. The
// client link then holds the device link: destroying the client releases the device,
// and the server goes with the device link. A device that this process serves already
// gets another client of its server. 0 on failure (the server could not start, or the
// module did not tell its address and model within 5 attempts); the caller still holds
// the device link then.
int32_t vLink_CreateServer(int32_t deviceId, uint16_t* port, uint32_t* interfaceAddress,
                           uint8_t localOnly);
// Tells the server of a served module whether the module is away (vServer_SetModuleAway):
// a holder whose link to the module broke calls it with 1 (discovery then stops
// announcing the server, requests get no answer) and with 0 once the module is back. `linkId` is
// the served device link or the client link vLink_CreateServer returned (a Module's link id).
// vErrNotFound (no server there).
vErr vServing_SetModuleAway(int32_t linkId, uint8_t away);
