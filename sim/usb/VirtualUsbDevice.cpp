/*
 * Plugs a DeviceSpec into the umockdev test bed as a sysfs USB device, adding interface, HID and
 * hidraw children when the spec has a report descriptor. Its /dev nodes are FIFOs whose ioctls,
 * reads and writes go to Node callbacks. Each plug makes a new Node with a fresh device number and
 * clears the queued IN data, reports, faults and halts. Unplug removes the sysfs entries, but the
 * Node stays in nodes_ until its clients have vanished and a later plug retires it. One mutex
 * guards the queues and the plugged state, and nodes_.back() is the current node while plugged.
 */
#include "VirtualUsbDevice.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <umockdev.h>

#include "VirtualUsbBus.h"
#include "VirtualUsbDeviceNode.h"

namespace tandril::sim::usb {

namespace {

// The dev attribute is MAJOR:MINOR with a minor of devnum - 1, so device number 5 gives "189:4".
constexpr int kUsbMajor = 189, kHidrawMajor = 241;

std::string threeDigits(int n) {
    char text[16];
    // Zero-pads to three digits, turning 7 into "007", to match the bus and device directory
    // names.
    snprintf(text, sizeof(text), "%03d", n);
    return text;
}

int makeFifo(const std::string& path) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // A leftover node from an earlier appearance is removed so that mkfifo can succeed.
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0)
        return -1;
    // Opened read-write and non-blocking so the open returns at once without a peer. The pipe size
    // change is best effort and its result is ignored. Returns -1 with errno set on failure.
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        fcntl(fd, F_SETPIPE_SZ, 4096);
    return fd;
}

} // namespace

VirtualUsbDevice::VirtualUsbDevice(VirtualUsbBus& bus, DeviceSpec spec)
    : bus_(bus), spec_(std::move(spec)), port_(bus.takePort()) {}

VirtualUsbDevice::~VirtualUsbDevice() {
    unplug();
    // Every node is detached here, including ones whose clients are still connected.
    for (auto& node : nodes_)
        detach(*node);
}

void VirtualUsbDevice::detach(Node& node) {
    if (node.handler != nullptr) {
        umockdev_testbed_detach_ioctl(bus_.testbed_, node.devnode.c_str(), nullptr);
        g_object_unref(node.handler);
        node.handler = nullptr;
    }
    if (node.hidHandler != nullptr) {
        umockdev_testbed_detach_ioctl(bus_.testbed_, node.hidrawNode.c_str(), nullptr);
        g_object_unref(node.hidHandler);
        node.hidHandler = nullptr;
    }
    // Also called for a partly built node: null handlers are skipped, but the device number is
    // still released.
    bus_.releaseDeviceNumber(node.devnum);
}

void VirtualUsbDevice::retireNodes() {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        Node& node = **it;
        // A node stays while it is not gone or while any client still holds it, which keeps valid
        // the pointer its signal handlers were given.
        if (!node.gone || !node.clients.empty()) {
            ++it;
            continue;
        }
        detach(node);
        it = nodes_.erase(it);
    }
}

bool VirtualUsbDevice::plug(std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Plugging twice is a no-op that reports success.
    if (plugged_)
        return true;
    UMockdevTestbed* tb = bus_.testbed_;
    // Gone nodes without clients are freed only here, so their device numbers return to the bus at
    // the next plug.
    retireNodes();
    const int devnum = bus_.takeDeviceNumber();
    if (devnum == 0) {
        if (error != nullptr)
            *error = "no free device number on the bus";
        return false;
    }
    auto node = std::make_unique<Node>(this, devnum);
    std::vector<std::string> paths; // added to the test bed, parents first
    // Takes back what was made so far.
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        // Removes entries in reverse, children before their parents, then releases the node's
        // device number through detach.
        for (auto it = paths.rbegin(); it != paths.rend(); ++it)
            umockdev_testbed_remove_device(tb, it->c_str());
        detach(*node);
        return false;
    };
    const std::string name = "1-" + std::to_string(port_);
    const std::string devnode = "/dev/bus/usb/001/" + threeDigits(devnum);
    const std::string busnum = "1\n", devnumText = std::to_string(devnum) + "\n";
    const std::string speed = std::to_string(spec_.speed) + "\n";
    const std::string dev = std::to_string(kUsbMajor) + ":" + std::to_string(devnum - 1) + "\n";
    auto hex4 = [](unsigned v) {
        char t[8];
        snprintf(t, sizeof(t), "%04x\n", v);
        return std::string(t);
    };
    const std::string idVendor = hex4(spec_.vendor), idProduct = hex4(spec_.product),
                      bcd = hex4(spec_.bcdDevice);
    const std::string manufacturer = spec_.manufacturer + "\n", product = spec_.productName + "\n",
                      serial = spec_.serial + "\n";
    const std::string busText = "001", devText = threeDigits(devnum),
                      devnumProp = std::to_string(devnum);
    // Name/value pairs ending in null.
    const char* attributes[] = {"busnum",
                                busnum.c_str(),
                                "devnum",
                                devnumText.c_str(),
                                "speed",
                                speed.c_str(),
                                "bConfigurationValue",
                                "1\n",
                                "dev",
                                dev.c_str(),
                                "idVendor",
                                idVendor.c_str(),
                                "idProduct",
                                idProduct.c_str(),
                                "bcdDevice",
                                bcd.c_str(),
                                "manufacturer",
                                manufacturer.c_str(),
                                "product",
                                product.c_str(),
                                "serial",
                                serial.c_str(),
                                nullptr};
    const std::string minor = std::to_string(devnum - 1);
    // The vendor/product/bcd triple without the newlines. For example, vendor 0x1FC9, product
    // 0x0130 and bcdDevice 0x0002 give "1fc9/0130/0002".
    const std::string productProp =
        idVendor.substr(0, 4) + "/" + idProduct.substr(0, 4) + "/" + bcd.substr(0, 4);
    const char* properties[] = {"DEVNAME", devnode.c_str(),     "DEVTYPE", "usb_device",
                                "BUSNUM",  busText.c_str(),     "DEVNUM",  devText.c_str(),
                                "PRODUCT", productProp.c_str(), "MAJOR",   "189",
                                "MINOR",   minor.c_str(),       nullptr};

    node->devnode = devnode;
    gchar* added = umockdev_testbed_add_devicev(tb, "usb", name.c_str(), nullptr,
                                                const_cast<gchar**>(attributes),
                                                const_cast<gchar**>(properties));
    if (added == nullptr)
        return fail("cannot add " + name);
    paths.push_back(added);
    g_free(added);
    // paths.front() is the USB device itself; the descriptors the host reads are set on it only
    // after it has been added.
    const std::string sysPath = paths.front();
    const char* sys = sysPath.c_str();
    const auto descriptors = usbDescriptors(spec_);
    umockdev_testbed_set_attribute_binary(tb, sys, "descriptors",
                                          const_cast<uint8_t*>(descriptors.data()),
                                          gssize(descriptors.size()));

    const std::string root = bus_.root();
    // The node lives under the test bed root, for example ROOT/dev/bus/usb/001/005 for device 5.
    node->fifo = makeFifo(root + devnode);
    if (node->fifo < 0)
        return fail("cannot make the node " + devnode + ": " + strerror(errno));
    node->handler = umockdev_ioctl_base_new();
    // Each handler is given the raw Node pointer, which is why nodes outlive their clients.
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(Node::onIoctl), node.get());
    g_signal_connect(node->handler, "client-connected", G_CALLBACK(Node::onConnected), node.get());
    g_signal_connect(node->handler, "client-vanished", G_CALLBACK(Node::onVanished), node.get());
    GError* gerr = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, devnode.c_str(), node->handler, &gerr)) {
        const std::string why = gerr != nullptr ? gerr->message : "?";
        if (gerr != nullptr)
            g_error_free(gerr);
        return fail("cannot serve " + devnode + ": " + why);
    }

    if (!spec_.hidReportDescriptor.empty()) {
        const std::string ifname = name + ":1.0";
        const char* ifAttrs[] = {"bInterfaceNumber", "00\n", "bInterfaceClass", "03\n", nullptr};
        const char* ifProps[] = {"DEVTYPE", "usb_interface", nullptr};
        gchar* ifsys = umockdev_testbed_add_devicev(tb, "usb", ifname.c_str(), sys,
                                                    const_cast<gchar**>(ifAttrs),
                                                    const_cast<gchar**>(ifProps));
        // hidraw numbers are never given back, so each plug of a HID device gets a new
        // /dev/hidrawN.
        const int hidraw = bus_.takeHidrawNumber();
        char hidName[32];
        snprintf(hidName, sizeof(hidName), "0003:%04X:%04X.%04X", spec_.vendor, spec_.product,
                 hidraw + 1);
        char hidId[40];
        snprintf(hidId, sizeof(hidId), "0003:0000%04X:0000%04X", spec_.vendor, spec_.product);
        const std::string hidNameProp = spec_.manufacturer + " " + spec_.productName;
        const char* hidProps[] = {"HID_ID",   hidId,
                                  "HID_NAME", hidNameProp.c_str(),
                                  "HID_UNIQ", spec_.serial.c_str(),
                                  "HID_PHYS", "usb-virtual-1/input0",
                                  nullptr};
        const char* noAttrs[] = {nullptr};
        // A failed add turns the later steps into nulls rather than stopping at once; success
        // depends only on the hidraw entry existing.
        gchar* hidsys = ifsys == nullptr
                            ? nullptr
                            : umockdev_testbed_add_devicev(tb, "hid", hidName, ifsys,
                                                           const_cast<gchar**>(noAttrs),
                                                           const_cast<gchar**>(hidProps));
        if (hidsys != nullptr)
            umockdev_testbed_set_attribute_binary(
                tb, hidsys, "report_descriptor",
                const_cast<uint8_t*>(spec_.hidReportDescriptor.data()),
                gssize(spec_.hidReportDescriptor.size()));
        node->hidrawNode = "/dev/hidraw" + std::to_string(hidraw);
        const std::string rawName = "hidraw" + std::to_string(hidraw);
        const std::string rawDev =
            std::to_string(kHidrawMajor) + ":" + std::to_string(hidraw) + "\n";
        const char* rawAttrs[] = {"dev", rawDev.c_str(), nullptr};
        const char* rawProps[] = {"DEVNAME", node->hidrawNode.c_str(), nullptr};
        gchar* rawsys = hidsys == nullptr
                            ? nullptr
                            : umockdev_testbed_add_devicev(tb, "hidraw", rawName.c_str(), hidsys,
                                                           const_cast<gchar**>(rawAttrs),
                                                           const_cast<gchar**>(rawProps));
        const bool complete = rawsys != nullptr;
        // Only entries that were actually added go into paths, so fail removes just those; g_free
        // accepts null.
        for (gchar* p : {ifsys, hidsys, rawsys}) {
            if (p != nullptr)
                paths.push_back(p);
            g_free(p);
        }
        if (!complete)
            return fail("cannot add the HID device of " + name);
        // paths.back() is the hidraw entry, and its device link points to the HID device above it.
        umockdev_testbed_set_attribute_link(tb, paths.back().c_str(), "device", "..");
        node->hidFifo = makeFifo(root + node->hidrawNode);
        node->hidHandler = umockdev_ioctl_base_new();
        g_signal_connect(node->hidHandler, "handle-ioctl", G_CALLBACK(Node::onHidIoctl),
                         node.get());
        g_signal_connect(node->hidHandler, "handle-read", G_CALLBACK(Node::onHidRead), node.get());
        g_signal_connect(node->hidHandler, "handle-write", G_CALLBACK(Node::onHidWrite),
                         node.get());
        g_signal_connect(node->hidHandler, "client-connected", G_CALLBACK(Node::onConnected),
                         node.get());
        g_signal_connect(node->hidHandler, "client-vanished", G_CALLBACK(Node::onVanished),
                         node.get());
        // The hidraw FIFO's result is checked only here, after the signals are connected.
        if (node->hidFifo < 0 ||
            !umockdev_testbed_attach_ioctl(tb, node->hidrawNode.c_str(), node->hidHandler, nullptr))
            return fail("cannot serve " + node->hidrawNode);
    }
    // Stale queues belong to the last appearance.
    inQueue_.clear();
    // Faults queued while unplugged are dropped here too. outSizes_ and clearHalts_ are left as
    // they are, so they keep counting across appearances.
    faults_.clear();
    halted_.clear();
    reports_.clear();
    sysPaths_ = std::move(paths);
    node->updateFlags();
    // The test bed announced the device before its descriptors and node existed; a
    // host that failed to take it then takes it now (one that did ignores the repeat).
    umockdev_testbed_uevent(tb, sysPaths_.front().c_str(), "add");
    // The node joins nodes_ only after every step has succeeded, so nodes_.back() is the current
    // node while plugged.
    nodes_.push_back(std::move(node));
    plugged_ = true;
    return true;
}

void VirtualUsbDevice::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_)
        return;
    plugged_ = false;
    UMockdevTestbed* tb = bus_.testbed_;
    // Hosts get every remove event, children first, before any entry disappears from sysfs.
    for (auto it = sysPaths_.rbegin(); it != sysPaths_.rend(); ++it)
        umockdev_testbed_uevent(tb, it->c_str(), "remove");
    for (auto it = sysPaths_.rbegin(); it != sysPaths_.rend(); ++it)
        umockdev_testbed_remove_device(tb, it->c_str());
    sysPaths_.clear();
    // The node remains in nodes_ until a later plug finds it gone with no clients.
    nodes_.back()->vanish();
}

bool VirtualUsbDevice::plugged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return plugged_;
}

int VirtualUsbDevice::deviceNumber() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // After unplug this is still the last node's number; it is 0 only when nodes_ is empty, as
    // before the first plug.
    return nodes_.empty() ? 0 : nodes_.back()->devnum;
}

void VirtualUsbDevice::pushIn(uint8_t endpoint, std::vector<uint8_t> data, bool endTransfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Data pushed while unplugged is dropped.
    if (!plugged_)
        return;
    // Entries queue per endpoint in push order, each with its endTransfer flag.
    inQueue_[endpoint].emplace_back(std::move(data), endTransfer);
    nodes_.back()->updateFlags();
}

void VirtualUsbDevice::pushReport(std::vector<uint8_t> report) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reports pushed while unplugged are dropped as well.
    if (!plugged_)
        return;
    reports_.push_back(std::move(report));
    nodes_.back()->updateFlags();
}

void VirtualUsbDevice::queueFault(uint8_t endpoint, Fault fault, unsigned count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count of 0 queues nothing. Faults queued while unplugged last only until the next plug
    // clears them.
    for (unsigned i = 0; i < count; ++i)
        faults_[endpoint].push_back(fault);
    if (plugged_)
        nodes_.back()->updateFlags();
}

bool VirtualUsbDevice::halted(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = halted_.find(endpoint);
    // An endpoint that was never recorded reads as not halted.
    return it != halted_.end() && it->second;
}

std::vector<size_t> VirtualUsbDevice::outTransferSizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so callers do not need to hold it.
    return outSizes_;
}

unsigned VirtualUsbDevice::clearHalts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clearHalts_;
}

} // namespace tandril::sim::usb
