/*
 * Builds the raw bytes a virtual device shows the host: a device descriptor followed by one
 * configuration holding its interfaces, an optional HID descriptor and endpoints, plus string
 * descriptors and printable fault names.
 */
#include "UsbDeviceSpec.h"

namespace tandril::sim::usb {

namespace {

// Appends v low byte first, the order USB descriptors use for 16-bit fields.
void putLe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

} // namespace

std::vector<uint8_t> stringDescriptor(const std::string& text) {
    // The length byte counts the two header bytes plus two per character, so "AB" gives {6, 3,
    // 'A', 0, 'B', 0}.
    std::vector<uint8_t> d{uint8_t(2 + 2 * text.size()), 3};
    for (char c : text)
        putLe16(d, uint8_t(c));
    return d;
}

const char* faultName(Fault fault) {
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::Stall:
        return "stall";
    case Fault::IoError:
        return "I/O error";
    case Fault::Nak:
        return "NAK";
    }
    // Reached only for a value outside the four named faults.
    return "unknown";
}

std::vector<uint8_t> usbDescriptors(const DeviceSpec& spec) {
    std::vector<uint8_t> d{18, 1};
    putLe16(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    putLe16(d, spec.vendor);
    putLe16(d, spec.product);
    putLe16(d, spec.bcdDevice);
    d.insert(d.end(), {1, 2, 3, 1}); // strings: manufacturer, product, serial; one configuration

    // Bytes 2 and 3 (total length) and byte 4 (interface count) are placeholders, patched once
    // every interface and endpoint has been appended.
    std::vector<uint8_t> c{9, 2, 0, 0, 0, 1, 0, 0x80, 50};
    uint8_t interfaces = 0;
    bool first = true;
    for (const auto& itf : spec.interfaces) {
        if (itf.alternate == 0)
            ++interfaces;
        // Only the first interface becomes HID, and only when a report descriptor is given; class
        // 3 then replaces its own class.
        const bool hid = first && !spec.hidReportDescriptor.empty();
        c.insert(c.end(), {9, 4, itf.number, itf.alternate, uint8_t(itf.endpoints.size()),
                           hid ? uint8_t(3) : itf.cls, itf.subClass, itf.protocol, 0});
        if (hid) {
            c.insert(c.end(), {9, 0x21, 0x11, 0x01, 0, 1, 0x22});
            putLe16(c, uint16_t(spec.hidReportDescriptor.size()));
        }
        for (const auto& ep : itf.endpoints) {
            c.insert(c.end(), {7, 5, ep.address, ep.attributes});
            putLe16(c, ep.maxPacket);
            c.push_back(ep.attributes == 0x03 ? 1 : 0);
        }
        first = false;
    }
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    c[4] = interfaces;
    d.insert(d.end(), c.begin(), c.end());
    return d;
}

} // namespace tandril::sim::usb
