// The open transport table: how a link of each kind is made from a specifier, how its
// stream is opened again, and how modules of that kind are found. Each transport's
// owner registers its entries (the platform: USB, TCP/IP, serial; the sharing service:
// the served kinds) when the program starts; the link engine and discovery only look
// kinds up and name none of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tandril2/common/vError.h"
#include "Tandril2/common/vStream.h"

struct linkSpec;      // discover.h
struct vDiscoveryRun; // discover.h

// What the link table remembers of a link, and all a transport gets to open it again:
// serial number or client address, then IPv4 address and port (TCP/IP) or port and
// client number (served); a serial link's port name and rate, so that it can be reopened.
struct vLinkIdentity {
    int32_t ident0;
    int32_t ident1;
    int32_t ident2;
    char portName[256]; // empty but for serial links; a longer name is cut
    uint32_t baudRate;
};

struct vLinkTransport {
    uint32_t type; // linkType
    // The link to the module the specifier names (0 on failure); null: no link of this
    // kind is made from a specifier alone.
    int32_t (*create)(const linkSpec& spec);
    // A new stream for a link of this kind (vLink_Reset); null: it cannot be reopened.
    vErr (*open)(const vLinkIdentity& identity, vStream** stream);
    // Offers every module of this kind to the run, as `type`; null: not discoverable.
    // `netInterface` (IPv4, network byte order) 0 or 127.0.0.1: no particular interface.
    void (*find)(uint32_t type, vDiscoveryRun* run, uint32_t netInterface);
    // The far end takes exactly one packet per write (no pooled writes).
    bool packetPerWrite;
};

constexpr uint32_t kLinkTransportKinds = 16; // types 0..15 can be registered

// Registers the entries of one owner. vErrParam (null list, a null entry, type 0 or
// beyond kLinkTransportKinds), vErrBusy (another entry holds that type already; the
// entries before it stay registered). Registering the very same entry again is vErrNone.
vErr vLinkTransport_Register(const vLinkTransport* const* transports, size_t count);
// The entry registered for the type, or null.
const vLinkTransport* vLinkTransport_Find(uint32_t type);
