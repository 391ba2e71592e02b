// One appearance of a virtual USB device: the umockdev handlers of its usbfs and
// hidraw nodes, the FIFO whose readiness tells poll() that a URB can be reaped, and
// the URBs of every client that holds the node open. Private to the device.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <umockdev.h>

#include "VirtualUsbDevice.h"

namespace tandril::sim::usb {

struct VirtualUsbDevice::Node {
    struct Urb {
        UMockdevIoctlData* urb = nullptr;    // owned reference
        UMockdevIoctlData* buffer = nullptr; // owned reference
        unsigned long address = 0;           // in the client
        uint8_t type = 0, endpoint = 0;
        size_t length = 0, actual = 0;
        int status = 0;
    };
    struct Client {
        std::vector<unsigned> claimed;
        std::deque<Urb> pending, done;
    };

    VirtualUsbDevice* device;
    int devnum;
    std::string devnode, hidrawNode;
    int fifo = -1, hidFifo = -1;
    bool fifoHolding = false, hidHolding = false;
    UMockdevIoctlBase* handler = nullptr;
    UMockdevIoctlBase* hidHandler = nullptr;
    bool gone = false;
    std::map<UMockdevIoctlClient*, Client> clients;

    Node(VirtualUsbDevice* d, int number) : device(d), devnum(number) {}

    ~Node();
    static void release(Urb& u);

    // Moves pending IN URBs forward with the device's queued data and faults.
    void fillIn();
    bool reapable() const;

    // Under the device's lock after every change.
    void updateFlags();

    // Every pending URB ends: the device has gone.
    void vanish();
    std::vector<uint8_t> controlAnswer(const uint8_t* setup, bool& stall) const;
    void submit(UMockdevIoctlClient* client, Client& state, std::unique_lock<std::mutex>& lock);
    void reap(UMockdevIoctlClient* client, Client& state);
    void discard(UMockdevIoctlClient* client, Client& state);
    bool readUInt(UMockdevIoctlClient* client, unsigned& value);
    bool writeBytes(UMockdevIoctlClient* client, const void* bytes, size_t n);

    // One claim per interface across all open files, as the kernel keeps it.
    bool claimedElsewhere(UMockdevIoctlClient* client, unsigned number) const;
    void usbIoctl(UMockdevIoctlClient* client);
    void hidIoctl(UMockdevIoctlClient* client);
    void hidRead(UMockdevIoctlClient* client);
    void hidWrite(UMockdevIoctlClient* client);
    void vanished(UMockdevIoctlClient* client);
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean onHidIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean onHidRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean onHidWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
};

} // namespace tandril::sim::usb
