// TCP socket stream: a non-blocking connection that reconnects by itself when the
// peer resets it (unless the process turned that off), and reports an orderly close by
// the peer as a lost connection.
#pragma once

#include <cstdint>

#include "Tandril2/common/vStream.h"

// Connects at once to `address` (IPv4, network byte order) and `port` (host order),
// giving up after 5 s without an answer (as does every reconnection).
// vErrParam (null out pointer), vErrMemory, vErrResource (connection or options failed).
vErr vStream_CreateSocket(uint32_t address, uint16_t port, vStream** stream);

// Whether socket streams of this process renew a connection the peer reset (on unless
// turned off). A program that must never take a module back from a host that took it
// over (a TCP/IP module serves the newest connection) turns it off and rebuilds its
// links itself; a reset connection is then a lost one.
void vStream_SetSocketReconnect(bool on);
