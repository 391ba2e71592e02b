// What the portable library needs of the platform it runs on, as one table of
// functions. The platform layer defines the table (unix/unix_platform.cpp) and
// registers its transports (USB, TCP/IP, serial) in the transport table
// (vLinkTransport.h); the rest of the library reaches the platform only through these,
// so nothing in common/ includes a platform header.
#pragma once

#include <cstdint>

#include "Tandril2/common/vError.h"
#include "Tandril2/common/vStream.h"

struct vPlatformBackend {
    // The COBS-framed stream on a serial port in raw mode, eight data bits, no
    // parity, one stop bit. vErrParam (null arguments, a rate the port cannot take),
    // vErrResource, vErrNotFound (no such port), vErrPermission, vErrIO.
    vErr (*openSerialStream)(const char* portName, uint32_t baudRate, vStream** stream);
    // Whether a serial port can run at that rate.
    bool (*serialRateSupported)(uint32_t baudRate);
    // Lets go of the USB library's state; the next USB use makes it anew.
    void (*releaseUsb)();
};

// The platform this library was built for.
extern const vPlatformBackend vPlatform;
