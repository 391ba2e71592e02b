// A virtual USB bus for unmodified libusb and hidapi code, on umockdev: devices
// described by data are plugged into an emulated sysfs and /dev, and their usbfs
// URBs and hidraw reports are answered here. Everything that runs in the process
// (and every child it starts) sees the bus, so one bus per process.
//
// The process must run under umockdev's preload library: call runUnderPreload()
// before anything else (it re-executes the program once with the preload set).
//
// Threads: umockdev answers each device node on a worker thread of its own; device
// callbacks (OUT data, HID reports, claims) run there and must not block or plug and
// unplug devices. The bus's timer thread is where delayed behaviour goes.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Timer.h"
#include "UsbDeviceSpec.h"
#include "VirtualUsbDevice.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace tandril::sim::usb {

// Re-executes the running program under umockdev's preload library unless it already
// runs under it (also disables AddressSanitizer's link-order check, which the preload
// trips). Returns only in the re-executed program; false when the preload cannot be set.
bool runUnderPreload();

class VirtualUsbBus {
public:
    // Throws std::runtime_error when the process does not run under the preload.
    VirtualUsbBus();
    ~VirtualUsbBus();
    VirtualUsbBus(const VirtualUsbBus&) = delete;
    VirtualUsbBus& operator=(const VirtualUsbBus&) = delete;

    Timer& timer() { return *timer_; }
    std::string root() const; // the emulated file system's root directory

private:
    friend class VirtualUsbDevice;
    friend struct VirtualUsbDevice::Node;
    // A device number that no node answers under; 0 when all 126 are taken.
    int takeDeviceNumber();
    void releaseDeviceNumber(int number);
    int takePort();
    int takeHidrawNumber();
    UMockdevTestbed* testbed_;
    std::mutex mutex_;
    int nextDevnum_ = 2, nextPort_ = 1, nextHidraw_ = 0;
    std::set<int> devnumsInUse_;
    std::unique_ptr<Timer> timer_; // made after the testbed, ended first
};

} // namespace tandril::sim::usb
