// The table through which the portable library reaches this platform.
#include "Tandril2/common/vPlatform.h"

#include "Tandril2/unix/unix_discovery.h"
#include "Tandril2/unix/unix_streamserial.h"
#include "Tandril2/unix/unix_streamusb.h"

namespace {

// A link's serial line: eight data bits, no parity, one stop bit.
vErr sOpenSerialStream(const char* portName, uint32_t baudRate, vStream** stream) {
    const int speed = vSerial_SpeedIndex(baudRate);
    if (speed < 0)
        return vErrParam;
    return vStream_CreateSerial_Packetized(portName, static_cast<uint32_t>(speed), 0, 0, 0, stream);
}

bool sSerialRateSupported(uint32_t baudRate) {
    return vSerial_SpeedIndex(baudRate) >= 0;
}

} // namespace

const vPlatformBackend vPlatform = {
    vStream_CreateUSB,  sOpenSerialStream,    sSerialRateSupported,
    _findLinkSpecs_usb, _findLinkSpecs_tcpip,
};
