// The table through which the portable library reaches this platform, and this
// platform's transports.
#include "Tandril2/common/vPlatform.h"

#include <cstring>
#include <iterator>

#include "Tandril2/common/discover.h"
#include "Tandril2/common/vLink.h"
#include "Tandril2/common/vLinkTransport.h"
#include "Tandril2/common/vStreamsocket.h"
#include "Tandril2/unix/tdusb_driver.h"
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

vErr sOpenUsb(const vLinkIdentity& identity, vStream** stream) {
    return vStream_CreateUSB(static_cast<uint32_t>(identity.ident0), stream);
}

vErr sOpenTcpip(const vLinkIdentity& identity, vStream** stream) {
    return vStream_CreateSocket(static_cast<uint32_t>(identity.ident1),
                                static_cast<uint16_t>(identity.ident2), stream);
}

int32_t sCreateUsb(const linkSpec& spec) {
    return vLink_CreateUSB(spec.serial_num);
}

int32_t sCreateTcpip(const linkSpec& spec) {
    return vLink_CreateTCPIP(spec.serial_num, spec.ip_address, static_cast<uint16_t>(spec.ip_port));
}

vErr sOpenSerial(const vLinkIdentity& identity, vStream** stream) {
    return sOpenSerialStream(identity.portName, identity.baudRate, stream);
}

int32_t sCreateSerial(const linkSpec& spec) {
    // The name shares its bytes with other fields and may fill them all.
    char port[kLinkSpecPortNameSize + 1] = {};
    std::memcpy(port, spec.port_name, kLinkSpecPortNameSize);
    return vLink_CreateSerial(spec.serial_num, port, spec.baudrate);
}

void sFindUsb(uint32_t type, vDiscoveryRun* run, uint32_t) {
    _findLinkSpecs_usb(type, run);
}

void sFindTcpip(uint32_t, vDiscoveryRun* run, uint32_t netInterface) {
    _findLinkSpecs_tcpip(run, netInterface);
}

// A serial entry keeps no port name, so a serial link cannot be reopened; serial
// modules are not discoverable.
constexpr vLinkTransport kUsb = {USB, sCreateUsb, sOpenUsb, sFindUsb, false};
constexpr vLinkTransport kTcpip = {TCPIP, sCreateTcpip, sOpenTcpip, sFindTcpip, false};
constexpr vLinkTransport kSerial = {SERIAL, sCreateSerial, sOpenSerial, nullptr, false};
constexpr const vLinkTransport* kTransports[] = {&kUsb, &kTcpip, &kSerial};

// This file is always linked (the library reads vPlatform), so its transports join the
// table as the program starts.
[[maybe_unused]] const bool sRegistered =
    vLinkTransport_Register(kTransports, std::size(kTransports)) == vErrNone;

} // namespace

const vPlatformBackend vPlatform = {sOpenSerialStream, sSerialRateSupported, Tandril_libusb_exit};
