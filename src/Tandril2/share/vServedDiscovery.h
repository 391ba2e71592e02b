// The served half of discovery: finding shared-device servers (vServer_ZeroMQ.h) by the
// local multicast query on this machine or by UDP beacons on a network interface, and
// the interface helpers both sides use. The constants of the wire are in discover.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tandril2/common/discover.h"

// The served kinds' entry of the transport table: offers every server found to the
// run. Local multicast query when `netInterface` is 0/127.0.0.1 (or the machine has no
// IPv4 interface), beacons on that interface otherwise. `type` is not looked at: a
// server announces its own kind.
void vDiscovery_FindServed(uint32_t type, vDiscoveryRun* run, uint32_t netInterface);
// The same as one enumeration of its own. Returns the count the callback counted.
uint8_t vDiscovery_Enumerate_vEtherModules(vDiscoveryCallback callback, void* reference,
                                           uint32_t netInterface);
// Fills `addresses` (network byte order) with the machine's IPv4 interfaces as the
// CZMQ interface list reports them, at most `capacity`. Returns the count, 0 for a null array.
int vDiscovery_GetIPv4Interfaces(uint32_t* addresses, int capacity);
// Writes the dotted text of `address` (network byte order). Returns its length, or 0
// when `size` is below 16 or the conversion fails.
int vDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);
// The kind a served link of that transport is announced as (VETHER_USB for USB,
// VETHER_TCPIP for TCP/IP, VETHER_SERIAL for serial); INVALID for a transport that is
// not served.
uint32_t vDiscovery_ServedKind(uint32_t type);
// The transport that holds a module served as that kind (USB for VETHER_USB, ...); any
// other type as it is.
uint32_t vDiscovery_HeldKind(uint32_t type);
