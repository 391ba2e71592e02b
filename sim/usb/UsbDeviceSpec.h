// A USB device described by data: its interfaces and endpoints, the descriptors
// the host reads, and the faults a transfer can meet instead of a working device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tandril::sim::usb {

struct EndpointSpec {
    uint8_t address;           // bit 7 set for IN
    uint8_t attributes = 0x02; // bulk
    uint16_t maxPacket = 512;
};

struct InterfaceSpec {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t cls = 0xFF, subClass = 0, protocol = 0;
    std::vector<EndpointSpec> endpoints;
};

struct DeviceSpec {
    uint16_t vendor = 0, product = 0, bcdDevice = 0x0100;
    std::string manufacturer, productName, serial;
    unsigned speed = 480;                  // Mbit/s, as sysfs shows it
    std::vector<InterfaceSpec> interfaces; // of the one configuration
    std::vector<uint8_t>
        hidReportDescriptor; // not empty: the first interface is HID with a hidraw node
};

// The descriptors file sysfs shows for a device: device descriptor, then the
// configuration with its interfaces (and HID descriptor) and endpoints.
std::vector<uint8_t> usbDescriptors(const DeviceSpec& spec);
// A string descriptor of `text` (ASCII, sent as UTF-16LE).
std::vector<uint8_t> stringDescriptor(const std::string& text);

// What an OUT transfer or IN transfer meets instead of a working device.
enum class Fault { None, Stall, IoError, Nak };
const char* faultName(Fault fault);

} // namespace tandril::sim::usb
