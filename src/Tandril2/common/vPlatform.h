// What the portable library needs of the platform it runs on, as one table of
// functions. The platform layer defines the table (unix/unix_platform.cpp); the rest
// of the library reaches the platform's streams, USB access and discovery only
// through it, so nothing in common/ includes a platform header.
#pragma once

#include <cstdint>

#include "Tandril2/common/vError.h"
#include "Tandril2/common/vStream.h"

struct vDiscoveryRun; // discover.h

struct vPlatformBackend {
    // The stream to the USB module with that serial number. vErrParam (null out
    // pointer, serial number 0), vErrMemory, vErrResource, or the open's code
    // (vErrNotFound, vErrConfiguration, vErrBusy, vErrPermission, vErrIO, ...).
    vErr (*openUsbStream)(uint32_t serialNumber, vStream** stream);
    // The COBS-framed stream on a serial port in raw mode, eight data bits, no
    // parity, one stop bit. vErrParam (null arguments, a rate the port cannot take),
    // vErrResource, vErrNotFound (no such port), vErrPermission, vErrIO.
    vErr (*openSerialStream)(const char* portName, uint32_t baudRate, vStream** stream);
    // Whether a serial port can run at that rate.
    bool (*serialRateSupported)(uint32_t baudRate);
    // Offers every USB module attached to this machine to the run, as `type`.
    void (*findUsbModules)(uint32_t type, vDiscoveryRun* run);
    // Queries the TCP/IP modules by multicast and offers every answer to the run.
    // `netInterface` 0 or 127.0.0.1: every interface that can multicast.
    void (*findTcpipModules)(vDiscoveryRun* run, uint32_t netInterface);
};

// The platform this library was built for.
extern const vPlatformBackend vPlatform;
