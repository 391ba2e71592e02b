// The shared-device server: serves the module of one device link (USB, TCP/IP or
// serial) to any number of client processes over ZeroMQ.
//
// Clients connect a DEALER socket to the server's ROUTER frontend and send one packet
// per frame (address, data size, data: 2 to 30 bytes). The server hands the packets to
// the module one request at a time and sends each client back the answers to its own
// requests, one packet per frame. A client that sent the stream-enable set (command
// 93, option byte 0x81, data size 7) also receives the module's streamed values, in
// frames of stream packets back to back (at most 4095 bytes). Other processes find the
// server by the local multicast query (on this host) or by UDP beacons (on a network
// interface); the server answers them only once its model is set.
//
// How the server treats what clients send:
// - Frames that are not one well-formed packet, packets to odd addresses other than
//   cmdMAGIC, and everything to the force-route address 0xAF are dropped.
// - A UEI bytes transfer (full packets with the continue bit, sequence numbers from 0)
//   is collected and handed to the module as one series, so no other client's packet
//   can come between. A series that stops is given up after kServerPoolSilenceMs
//   without a packet of its own or kServerPoolTtl UEI packets of other clients; one
//   longer than kServerPoolMaxPackets is refused.
// - A client gets only packets that can answer its request: for a UEI request one from
//   the same address with the same command, option and index (and the rest of a
//   multi-packet answer); for cmdMAGIC an empty packet from the module; for another
//   command a packet of the same command. An answer that comes late, or a packet that
//   answers nobody, is dropped before the next request goes out.
// - cmdMAGIC carrying data, and a piece of a bytes series that belongs to no series of
//   its client, can be no request and are dropped too.
// - Clients take turns: each client's requests wait in a queue of its own (at most
//   kServerClientQueueMax; a client that sends more loses its oldest), and the module
//   gets one request at a time, from the clients in turn (round robin by identity). A
//   client therefore waits for at most one request of each other client, however many
//   it sends. A request that waited longer than kServerRequestMaxWaitMs for its turn is
//   dropped: its client has stopped waiting for the answer.
// - Clients that went away are forgotten: their waiting requests are dropped when their
//   connection ends, and streamed values and answers to an identity that is no longer
//   connected fail at once, and the identity is dropped.
// - Discovery does not announce the server while its module is away
//   (vServer_SetModuleAway), and the local query is answered only when it comes from
//   this machine.
//
// A program that holds the module talks to its own server through an in-process stream
// (vServer_OpenLocalStream): its requests take their turns with everybody else's, with
// no socket between.
//
// Threads: the broker (all client traffic on the frontend, time-outs, streamed values
// to clients, beacon answers); the device link's reader, which hands each answer to
// its client as it comes and gathers streamed values through the link's user packet
// filter; the series task, which writes bytes series with room to spare in the link's
// transmit queue; a multicast discovery task or a beacon. A single request goes to
// the module from the thread that took it (the broker, or an in-process client's
// writer) or, when it had to wait its turn, from the broker; so a request crosses no
// server thread but the broker and the reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tandril2/common/vError.h"
#include "Tandril2/common/vPacket.h"
#include "Tandril2/common/vStream.h"

struct vServer;

constexpr uint32_t kServerAnswerWaitMs = 2000;   // per packet of an answer
constexpr uint32_t kServerPoolTtl = 2000;        // other clients' UEI packets a pool outlives
constexpr uint32_t kServerPoolSilenceMs = 5000;  // a pool that gets nothing for this long goes
constexpr size_t kServerPoolMaxPackets = 4096;   // longest series taken (98 304 payload bytes)
constexpr size_t kServerMaxAnswerPackets = 4096; // longest multi-packet answer passed on
constexpr size_t kServerStreamFrameMax = 4095;   // bytes of stream packets per frame
constexpr size_t kServerStreamFlushAt = 4065;    // a batch above this goes out at once
constexpr uint32_t kServerStreamFlushMs = 20;    // no streamed value waits longer than this
constexpr uint32_t kServerBeaconPublishMs = 2000;
constexpr size_t kServerClientQueueMax = 8; // a client's requests waiting for their turn
constexpr uint32_t kServerRequestMaxWaitMs = 2 * kServerAnswerWaitMs; // waited longer: dropped

// A server for the device link `deviceId`, nothing opened yet. `interfaceAddress`
// (IPv4, network byte order; 0 means 127.0.0.1) is the interface to serve on unless
// `localOnly` is set. Null when the link does not exist or its kind cannot be served.
vServer* vServer_Create(int32_t deviceId, uint32_t interfaceAddress, uint8_t localOnly);
// Binds the frontend, starts the tasks and takes the device link's received packets.
// vErrParam (null), vErrBusy (started already), vErrResource (a socket or a task
// could not be made; vServer_Destroy cleans up).
vErr vServer_Start(vServer* server);
// Stops everything, frees the server and nulls *server. vErrParam (null).
vErr vServer_Destroy(vServer** server);
// The frontend's TCP port. vErrParam (null argument).
vErr vServer_GetPort(vServer* server, uint16_t* port);
// The interface served on (after start: the one actually used). vErrParam.
vErr vServer_GetInterface(vServer* server, uint32_t* address);
// The module's address and model announced to discovery. vErrParam (null).
vErr vServer_SetModuleAddress(vServer* server, uint8_t address);
vErr vServer_SetModel(vServer* server, uint8_t model);
// Forgets every request that has not reached the module yet: those clients get no
// answer. vErrParam (null).
vErr vServer_FlushFIFO(vServer* server);
// The local multicast slot the server holds (0..49), -1 in beacon mode or not started.
int vServer_GetDiscoverySlot(vServer* server);
// Marks the module away (the holder lost its device link) or back. While it is away
// requests get no answer and discovery does not find the module; requests taken
// before either change are dropped, never sent late. vErrParam (null).
vErr vServer_SetModuleAway(vServer* server, uint8_t away);
// Copies up to `capacity` of the stream-enable sets clients sent (the latest per module
// address and stream slot; a set naming command 0 stops its slot) and returns how
// many were copied; 0 for a null server.
size_t vServer_GetStreamEnables(vServer* server, vPacket* packets, size_t capacity);
// A stream into the server of this process that serves on that interface and port:
// what is written (one packet per write) takes its turn as a client's request, and the
// answers and streamed values come back through get, which waits up to a second for
// them (less once the route packet a stopping link sends last was written). Once the
// server is gone, writes go nowhere and get finds nothing. vErrParam (null stream), vErrNotFound
// (no such server here), vErrMemory, vErrResource.
vErr vServer_OpenLocalStream(uint32_t interfaceAddress, uint16_t port, vStream** stream);
// Hands what the server sends the in-process stream straight to the receive side of
// the link over it (vLink_Receive) instead of through the stream's get, sparing the
// link's reader a hand-off per answer. vErrParam (not an in-process stream, link 0).
vErr vServer_DeliverToLink(vStream* stream, int32_t linkId);
