// This platform's own module discovery: USB modules through libusb, TCP/IP modules by
// the multicast query. Reached by the library through vPlatform.
#pragma once

#include <cstdint>

#include "Tandril2/common/discover.h"

// Offers every attached USB module of the family to the run, as `type`.
void _findLinkSpecs_usb(uint32_t type, vDiscoveryRun* run);
// Sends the TCP/IP query and offers every answer within the query's time to the run.
void _findLinkSpecs_tcpip(vDiscoveryRun* run, uint32_t netInterface);
