// One device on the virtual USB bus (see VirtualUsbBus.h for the threads).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "UsbDeviceSpec.h"

namespace tandril::sim::usb {

class VirtualUsbBus;

// One device on the bus. It may leave and return; each return gets a new device
// number, and handles opened before it left see a vanished device.
class VirtualUsbDevice {
public:
    VirtualUsbDevice(VirtualUsbBus& bus, DeviceSpec spec);
    ~VirtualUsbDevice(); // unplugs
    VirtualUsbDevice(const VirtualUsbDevice&) = delete;
    VirtualUsbDevice& operator=(const VirtualUsbDevice&) = delete;

    // Not from a device callback (use the bus's timer). plug() on a plugged device and
    // unplug() on an unplugged one do nothing. plug() false with `error` set on failure.
    bool plug(std::string* error = nullptr);
    void unplug();
    bool plugged() const;
    int deviceNumber() const; // of the current (or last) appearance, 0 before the first
    const DeviceSpec& spec() const { return spec_; }

    // Callbacks, set before plugging. `onOut` gets each OUT transfer's bytes (the data
    // is taken unless a fault was queued); `onReport` each hidraw output report;
    // `onClaim` true when a host claims the interface, false when it lets it go.
    std::function<void(uint8_t endpoint, const uint8_t* data, size_t n)> onOut;
    std::function<void(const uint8_t* data, size_t n)> onReport;
    std::function<void(bool claimed)> onClaim;

    // Data for the host on an IN endpoint. `endTransfer` false leaves a transfer that
    // takes it open (the host sees the bytes only when its transfer times out).
    void pushIn(uint8_t endpoint, std::vector<uint8_t> data, bool endTransfer = true);
    // One input report for hidraw readers.
    void pushReport(std::vector<uint8_t> report);
    // The next transfers on `endpoint` meet `fault` (once per queued fault).
    void queueFault(uint8_t endpoint, Fault fault, unsigned count = 1);
    bool halted(uint8_t endpoint) const;
    // Lengths of the OUT transfers that reached the device, in order.
    std::vector<size_t> outTransferSizes() const;
    unsigned clearHalts() const; // CLEAR_HALT requests seen

    struct Node; // one appearance on the bus (umockdev handler, FIFO flag, clients)

private:
    friend struct Node;
    // Stops serving earlier appearances that no host holds open any more.
    void retireNodes();
    void detach(Node& node);
    VirtualUsbBus& bus_;
    DeviceSpec spec_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Node>> nodes_; // every appearance; the last may be current
    bool plugged_ = false;
    int port_;
    std::map<uint8_t, std::deque<std::pair<std::vector<uint8_t>, bool>>> inQueue_;
    std::map<uint8_t, std::deque<Fault>> faults_;
    std::map<uint8_t, bool> halted_;
    std::deque<std::vector<uint8_t>> reports_;
    std::vector<size_t> outSizes_;
    unsigned clearHalts_ = 0;
    std::vector<std::string> sysPaths_; // current appearance, parents first
};

} // namespace tandril::sim::usb
