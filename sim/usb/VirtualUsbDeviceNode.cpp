/*
 * Serves usbdevfs and hidraw calls for one appearance of a virtual device through umockdev ioctl
 * handlers. The static on* trampolines pass each call to a Node method, which runs under the
 * owning device's mutex_ and reads or changes the device's shared IN queues, faults, halt flags
 * and reports. Each client's URBs move from a pending list to a done list: control, OUT, halted
 * and faulted URBs move at once, while bulk IN URBs move when fillIn copies queued data during a
 * reap, and reap hands them back one at a time. After changes, updateFlags recomputes two one-byte
 * FIFO flags: one tracks whether a USB reap would find work, the other whether a report is waiting
 * or the node is gone. The onOut, onReport and onClaim callbacks run only after the mutex is
 * released.
 */
#include "VirtualUsbDeviceNode.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>

namespace tandril::sim::usb {

namespace {

// TANDRIL_USB_TRACE=1 shows every request the emulated nodes answer.
bool trace() {
    // The value is read once and cached; any setting, even "0", turns tracing on, because only the
    // variable's presence is checked.
    static const bool on = getenv("TANDRIL_USB_TRACE") != nullptr;
    return on;
}

// A readiness flag on a FIFO of one page: empty or holding one byte.
void setFifoHolding(int fd, bool& holding, bool want) {
    // A negative fd means this appearance has no such flag. Returning when the state already
    // matches keeps the FIFO at zero or one byte.
    if (fd < 0 || holding == want)
        return;
    uint8_t byte = 0;
    // holding changes only when exactly one byte moved, so a failed write or read leaves the flag
    // as it was and the next call tries again.
    const ssize_t n = want ? write(fd, &byte, 1) : read(fd, &byte, 1);
    if (n == 1)
        holding = want;
}

} // namespace

VirtualUsbDevice::Node::~Node() {
    // Every URB a client still holds, pending or done, keeps references to its umockdev data; they
    // are dropped here before the FIFOs close.
    for (auto& [c, state] : clients) {
        (void)c;
        for (auto* q : {&state.pending, &state.done})
            for (auto& u : *q)
                release(u);
    }
    if (fifo >= 0)
        close(fifo);
    if (hidFifo >= 0)
        close(hidFifo);
}

// Both pointers are nulled so that a second release of the same Urb does nothing. Copies made by
// push_back share these pointers, so only the copy that is finally popped may be released.
void VirtualUsbDevice::Node::release(Urb& u) {
    if (u.buffer != nullptr)
        umockdev_ioctl_data_unref(u.buffer);
    if (u.urb != nullptr)
        umockdev_ioctl_data_unref(u.urb);
    u.buffer = u.urb = nullptr;
}

// Only bulk URBs on IN endpoints are filled; every other pending URB is left as it is. Filling
// drains the device's inQueue_ chunk by chunk.
void VirtualUsbDevice::Node::fillIn() {
    for (auto& [c, state] : clients) {
        (void)c;
        for (auto it = state.pending.begin(); it != state.pending.end();) {
            Urb& u = *it;
            bool complete = false;
            if (u.type == USBDEVFS_URB_TYPE_BULK && (u.endpoint & 0x80) != 0) {
                auto& faults = device->faults_[u.endpoint];
                // A fault is taken only before any byte has been copied, so a partly filled URB is
                // never failed halfway. A Nak fault is consumed without completing the URB.
                if (u.actual == 0 && !faults.empty()) {
                    const Fault f = faults.front();
                    faults.pop_front();
                    if (f == Fault::Stall)
                        device->halted_[u.endpoint] = true;
                    if (f != Fault::Nak) {
                        u.status = f == Fault::Stall ? -EPIPE : -EPROTO;
                        complete = true;
                    }
                }
                auto& queue = device->inQueue_[u.endpoint];
                // Worked example: a 64-byte URB and one 100-byte chunk marked as ending fill 64
                // bytes and complete because the URB is full, and 36 bytes stay at the front of
                // the queue. A 10-byte chunk marked as not ending fills 10 bytes, then the loop
                // moves on to later chunks, and the URB stays pending if there are none.
                while (!complete && !queue.empty() && u.actual < u.length) {
                    auto& [bytes, ends] = queue.front();
                    const size_t n = std::min(bytes.size(), u.length - u.actual);
                    memcpy(u.buffer->data + u.actual, bytes.data(), n);
                    u.actual += n;
                    bytes.erase(bytes.begin(), bytes.begin() + long(n));
                    if (bytes.empty()) {
                        // A chunk pushed with endTransfer false ends nothing, so the URB stays
                        // open for more data.
                        complete = ends;
                        queue.pop_front();
                    }
                    if (u.actual == u.length)
                        complete = true;
                }
            }
            if (complete) {
                // The copy moves ownership of the umockdev data to the done list; erase drops the
                // pending entry without releasing it.
                state.done.push_back(u);
                it = state.pending.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// This uses find instead of operator[] so that a const check does not create map entries. Any done
// URB of any client counts, so the flag is shared by every client of this appearance.
bool VirtualUsbDevice::Node::reapable() const {
    for (const auto& [c, state] : clients) {
        (void)c;
        if (!state.done.empty())
            return true;
        // After vanish every pending URB has already moved to done, so only done lists matter once
        // gone is set.
        if (gone)
            continue;
        for (const auto& u : state.pending) {
            if (u.type != USBDEVFS_URB_TYPE_BULK || (u.endpoint & 0x80) == 0)
                continue;
            auto q = device->inQueue_.find(u.endpoint);
            auto f = device->faults_.find(u.endpoint);
            // Queued data or an untaken fault on the endpoint means the next fillIn will act on
            // this URB. The fault counts only while the URB is still empty, as in fillIn.
            if ((q != device->inQueue_.end() && !q->second.empty()) ||
                (f != device->faults_.end() && !f->second.empty() && u.actual == 0))
                return true;
        }
    }
    return false;
}

void VirtualUsbDevice::Node::updateFlags() {
    // The USB FIFO holds its byte while nothing is reapable and is emptied as soon as a reap would
    // succeed. The HID FIFO holds its byte while a report waits or the node is gone.
    setFifoHolding(fifo, fifoHolding, !reapable());
    setFifoHolding(hidFifo, hidHolding, gone || !device->reports_.empty());
}

// Every pending URB completes with -ESHUTDOWN so hosts can still reap it. Later reaps drain the
// done lists and then report ENODEV.
void VirtualUsbDevice::Node::vanish() {
    gone = true;
    for (auto& [c, state] : clients) {
        (void)c;
        for (auto& u : state.pending) {
            u.status = -ESHUTDOWN;
            state.done.push_back(u);
        }
        state.pending.clear();
    }
    updateFlags();
}

std::vector<uint8_t> VirtualUsbDevice::Node::controlAnswer(const uint8_t* setup,
                                                           bool& stall) const {
    // The setup packet uses bmRequestType, bRequest, and the low and high bytes of wValue
    // (descriptor index and type); wIndex is not read.
    const uint8_t requestType = setup[0], request = setup[1];
    const uint8_t index = setup[2], type = setup[3];
    stall = false;
    // GET_DESCRIPTOR assumes usbDescriptors returns the 18-byte device descriptor followed by the
    // configuration block.
    if (requestType == 0x80 && request == 6) {
        const DeviceSpec& s = device->spec_;
        const auto all = usbDescriptors(s);
        if (type == 1)
            return {all.begin(), all.begin() + 18};
        if (type == 2)
            return {all.begin() + 18, all.end()};
        if (type == 3) {
            // String index 0 is the fixed language-ID list; indexes 1 to 3 map to manufacturer,
            // product and serial. Any other index or descriptor type falls through to a stall.
            if (index == 0)
                return {4, 3, 0x09, 0x04};
            const std::string* texts[] = {&s.manufacturer, &s.productName, &s.serial};
            if (index >= 1 && index <= 3)
                return stringDescriptor(*texts[index - 1]);
        }
    }
    if (requestType == 0x80 && request == 0)
        return {0, 0}; // GET_STATUS
    stall = true;
    return {};
}

void VirtualUsbDevice::Node::submit(UMockdevIoctlClient* client, Client& state,
                                    std::unique_lock<std::mutex>& lock) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Urb u;
    // The URB struct is resolved from the client's memory. Its client address is kept because
    // discard matches URBs by that address.
    u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (u.urb == nullptr)
        return umockdev_ioctl_client_complete(client, -1, EFAULT);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    u.address = u.urb->client_addr;
    u.type = urb->type;
    u.endpoint = urb->endpoint;
    u.length = size_t(urb->buffer_length);
    u.buffer =
        umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer), u.length, nullptr);
    if (u.buffer == nullptr) {
        release(u);
        return umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    if (gone) {
        release(u);
        return umockdev_ioctl_client_complete(client, -1, ENODEV);
    }
    if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
        bool stall = false;
        // A control buffer holds the 8-byte setup packet followed by the reply. Example: a buffer
        // length of 72 with wLength 18 asking for the device descriptor gives actual = min(18, 64,
        // 18) = 18. A buffer shorter than 8 bytes completes with -EPIPE and no data.
        const auto answer =
            u.length >= 8 ? controlAnswer(u.buffer->data, stall) : std::vector<uint8_t>{};
        const size_t room = u.length >= 8 ? u.length - 8 : 0;
        const size_t wanted =
            u.length >= 8 ? size_t(u.buffer->data[6] | u.buffer->data[7] << 8) : 0;
        u.actual = std::min({answer.size(), room, wanted});
        memcpy(u.buffer->data + 8, answer.data(), u.actual);
        u.status = stall || u.length < 8 ? -EPIPE : 0;
        state.done.push_back(u);
    } else if ((u.endpoint & 0x80) != 0) {
        // A halted IN endpoint fails every URB, whatever its type, until CLEAR_HALT. Otherwise the
        // URB waits for fillIn.
        if (device->halted_[u.endpoint]) {
            u.status = -EPIPE;
            state.done.push_back(u);
        } else {
            state.pending.push_back(u);
        }
    } else {
        Fault fault = Fault::None;
        auto& faults = device->faults_[u.endpoint];
        // A halted OUT endpoint fails without consuming a queued fault, so queued faults wait
        // until the halt is cleared.
        if (device->halted_[u.endpoint]) {
            fault = Fault::Stall;
        } else if (!faults.empty()) {
            fault = faults.front();
            faults.pop_front();
            if (fault == Fault::Stall)
                device->halted_[u.endpoint] = true;
        }
        if (fault == Fault::Nak) {
            // fillIn handles only IN URBs, so a Nak'd OUT URB leaves pending only through discard
            // or vanish.
            state.pending.push_back(u);
        } else if (fault != Fault::None) {
            u.status = fault == Fault::Stall ? -EPIPE : -EPROTO;
            state.done.push_back(u);
        } else {
            u.actual = u.length;
            device->outSizes_.push_back(u.length);
            // The bytes and the callback are copied while the lock is still held, so the callback
            // reads neither the URB buffer nor device members after the lock is dropped. The
            // callback runs before the submit call completes.
            const std::vector<uint8_t> bytes(u.buffer->data, u.buffer->data + u.length);
            state.done.push_back(u);
            auto onOut = device->onOut;
            const uint8_t endpoint = u.endpoint;
            if (onOut) {
                lock.unlock();
                onOut(endpoint, bytes.data(), bytes.size());
                lock.lock();
            }
        }
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

void VirtualUsbDevice::Node::reap(UMockdevIoctlClient* client, Client& state) {
    // Bulk IN URBs are filled only here, when a host reaps.
    fillIn();
    if (state.done.empty())
        return umockdev_ioctl_client_complete(client, -1,
                                              gone && state.pending.empty() ? ENODEV : EAGAIN);
    Urb u = state.done.front();
    state.done.pop_front();
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    // Status and length are written into the client's own URB struct, and its address is placed in
    // the pointer slot the caller passed.
    urb->status = u.status;
    urb->actual_length = int(u.actual);
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                          sizeof(void*), nullptr);
    if (slot == nullptr) {
        // If the pointer slot cannot be resolved, the URB that was already popped is dropped.
        release(u);
        return umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    // Both references are dropped only after completing, so the written data is still held when
    // the reply goes out.
    umockdev_ioctl_data_unref(slot);
    release(u);
}

void VirtualUsbDevice::Node::discard(UMockdevIoctlClient* client, Client& state) {
    // The argument is the URB's address itself.
    const unsigned long address =
        *reinterpret_cast<unsigned long*>(umockdev_ioctl_client_get_arg(client)->data);
    // Only pending URBs can be discarded; an address that is unknown or already done gets EINVAL.
    // Returning right after erase avoids using the invalidated iterator.
    for (auto it = state.pending.begin(); it != state.pending.end(); ++it) {
        if (it->address != address)
            continue;
        it->status = -ECONNRESET;
        state.done.push_back(*it);
        state.pending.erase(it);
        return umockdev_ioctl_client_complete(client, 0, 0);
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// Reads a 4-byte value such as an interface or endpoint number from the pointer argument. It does
// not complete the call, so the caller must always do so.
bool VirtualUsbDevice::Node::readUInt(UMockdevIoctlClient* client, unsigned& value) {
    UMockdevIoctlData* d =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, 4, nullptr);
    if (d == nullptr)
        return false;
    memcpy(&value, d->data, 4);
    umockdev_ioctl_data_unref(d);
    return true;
}

// Completes the call with 0 on success; on failure the caller must complete it with an error.
bool VirtualUsbDevice::Node::writeBytes(UMockdevIoctlClient* client, const void* bytes, size_t n) {
    UMockdevIoctlData* d =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, n, nullptr);
    if (d == nullptr)
        return false;
    memcpy(d->data, bytes, n);
    umockdev_ioctl_client_complete(client, 0, 0);
    umockdev_ioctl_data_unref(d);
    return true;
}

// A client claiming an interface it already holds is not "elsewhere", so repeating a claim is
// allowed.
bool VirtualUsbDevice::Node::claimedElsewhere(UMockdevIoctlClient* client, unsigned number) const {
    for (const auto& [c, state] : clients)
        if (c != client &&
            std::find(state.claimed.begin(), state.claimed.end(), number) != state.claimed.end())
            return true;
    return false;
}

void VirtualUsbDevice::Node::usbIoctl(UMockdevIoctlClient* client) {
    std::unique_lock<std::mutex> lock(device->mutex_);
    // operator[] adds a state for a client not yet seen, just as onConnected does.
    Client& state = clients[client];
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    std::function<void(bool)> claimEvent;
    bool claimValue = false;
    unsigned number = 0;
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        const uint32_t caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                              USBDEVFS_CAP_ZERO_PACKET;
        // These requests answer even after the node is gone, as do GET_SPEED and CONNECTINFO.
        if (!writeBytes(client, &caps, sizeof(caps)))
            umockdev_ioctl_client_complete(client, -1, EFAULT);
        break;
    }
    case USBDEVFS_SUBMITURB:
        submit(client, state, lock);
        break;
    case USBDEVFS_REAPURBNDELAY:
        reap(client, state);
        break;
    case USBDEVFS_DISCARDURB:
        discard(client, state);
        break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        if (!readUInt(client, number)) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            break;
        }
        if (gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            break;
        }
        auto& claimed = state.claimed;
        const auto it = std::find(claimed.begin(), claimed.end(), number);
        if (request == USBDEVFS_CLAIMINTERFACE) {
            if (claimedElsewhere(client, number)) {
                umockdev_ioctl_client_complete(client, -1, EBUSY);
                break;
            }
            // Repeating a claim succeeds but fires no second onClaim. Releasing reports false
            // because claimValue keeps its default.
            if (it == claimed.end()) {
                claimed.push_back(number);
                claimEvent = device->onClaim;
                claimValue = true;
            }
        } else {
            if (it == claimed.end()) {
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                break;
            }
            claimed.erase(it);
            claimEvent = device->onClaim;
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        break;
    }
    case USBDEVFS_CLEAR_HALT:
        if (!readUInt(client, number)) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
        } else if (gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
        } else {
            // The endpoint number is cut to one byte, matching the keys used by halted_.
            device->halted_[uint8_t(number)] = false;
            ++device->clearHalts_;
            umockdev_ioctl_client_complete(client, 0, 0);
        }
        break;
    case USBDEVFS_SETINTERFACE:
        umockdev_ioctl_client_complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
        break;
    case USBDEVFS_GET_SPEED:
        // These return values are the kernel's USB speed codes for high and full speed.
        umockdev_ioctl_client_complete(client, device->spec_.speed >= 480 ? 3 : 2, 0);
        break;
    case USBDEVFS_CONNECTINFO: {
        usbdevfs_connectinfo info{unsigned(devnum), 0};
        if (!writeBytes(client, &info, sizeof(info)))
            umockdev_ioctl_client_complete(client, -1, EFAULT);
        break;
    }
    // Both answer as if no kernel driver were bound.
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        break;
    default:
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : ENOTTY);
        break;
    }
    // Recomputed after every request, because submit, reap, discard and claim can each change what
    // is reapable.
    updateFlags();
    if (trace())
        fprintf(stderr, "usb %s: ioctl 0x%lx -> holding %d\n", devnode.c_str(), request,
                int(fifoHolding));
    lock.unlock();
    // The claim callback runs only after the lock is released; it was copied while the lock was
    // held.
    if (claimEvent)
        claimEvent(claimValue);
}

void VirtualUsbDevice::Node::hidIoctl(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(device->mutex_);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    const DeviceSpec& s = device->spec_;
    const auto& rd = s.hidReportDescriptor;
    const unsigned nr = _IOC_NR(request);
    const size_t size = _IOC_SIZE(request);
    bool ok = true;
    // After the device vanishes, every hidraw request fails, including the descriptor queries.
    if (gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return;
    }
    if (request == HIDIOCGRDESCSIZE) {
        const int n = int(rd.size());
        ok = writeBytes(client, &n, sizeof(n));
    } else if (request == HIDIOCGRDESC) {
        hidraw_report_descriptor d{};
        d.size = uint32_t(rd.size());
        // A descriptor larger than the fixed value array is truncated, but size still reports the
        // full length.
        memcpy(d.value, rd.data(), std::min(rd.size(), sizeof(d.value)));
        ok = writeBytes(client, &d, sizeof(d));
    } else if (request == HIDIOCGRAWINFO) {
        hidraw_devinfo info{3 /* BUS_USB */, int16_t(s.vendor), int16_t(s.product)};
        ok = writeBytes(client, &info, sizeof(info));
    } else if (_IOC_TYPE(request) == 'H' && (nr == 4 || nr == 5 || nr == 8)) {
        std::string text = nr == 4   ? s.manufacturer + " " + s.productName
                           : nr == 5 ? "usb-virtual-1/input0"
                                     : s.serial;
        // Keeps the terminating NUL only if it fits. Example: "Ab Cd" with size 64 returns 6
        // bytes, while size 3 returns "Ab " without a NUL.
        text.resize(std::min(text.size() + 1, size), '\0');
        UMockdevIoctlData* d =
            umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, nullptr);
        ok = d != nullptr;
        if (ok) {
            memcpy(d->data, text.data(), text.size());
            umockdev_ioctl_client_complete(client, long(text.size()), 0);
            umockdev_ioctl_data_unref(d);
        }
    } else {
        umockdev_ioctl_client_complete(client, -1, EINVAL); // feature reports are not emulated
    }
    if (!ok)
        umockdev_ioctl_client_complete(client, -1, EFAULT);
}

void VirtualUsbDevice::Node::hidRead(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(device->mutex_);
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
    if (gone)
        return umockdev_ioctl_client_complete(client, -1, ENODEV);
    auto& reports = device->reports_;
    if (reports.empty())
        return umockdev_ioctl_client_complete(client, -1, EAGAIN);
    // One read takes exactly one report; bytes beyond the reader's buffer are lost, not kept for
    // the next read.
    const auto report = std::move(reports.front());
    reports.pop_front();
    const size_t n = std::min(report.size(), size_t(buffer->data_len));
    memcpy(buffer->data, report.data(), n);
    umockdev_ioctl_client_complete(client, long(n), 0);
    // Empties the HID flag once the last report is taken.
    updateFlags();
}

void VirtualUsbDevice::Node::hidWrite(UMockdevIoctlClient* client) {
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
    std::function<void(const uint8_t*, size_t)> onReport;
    {
        std::lock_guard<std::mutex> lock(device->mutex_);
        if (gone)
            return umockdev_ioctl_client_complete(client, -1, ENODEV);
        onReport = device->onReport;
    }
    // The report is copied before completing, and onReport runs after the writer's call has
    // returned.
    const std::vector<uint8_t> report(buffer->data, buffer->data + buffer->data_len);
    umockdev_ioctl_client_complete(client, long(report.size()), 0);
    if (onReport)
        onReport(report.data(), report.size());
}

void VirtualUsbDevice::Node::vanished(UMockdevIoctlClient* client) {
    std::function<void(bool)> claimEvent;
    {
        std::lock_guard<std::mutex> lock(device->mutex_);
        auto it = clients.find(client);
        if (it == clients.end())
            return;
        // A client that disconnects while holding any claim fires one onClaim(false), however many
        // interfaces it held. After the node is gone, no event fires.
        if (!it->second.claimed.empty() && !gone)
            claimEvent = device->onClaim;
        for (auto* q : {&it->second.pending, &it->second.done})
            for (auto& u : *q)
                release(u);
        clients.erase(it);
        updateFlags();
    }
    if (claimEvent)
        claimEvent(false);
}

// self is the Node registered with the handler. Returning TRUE tells umockdev the call was
// handled.
gboolean VirtualUsbDevice::Node::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                         gpointer self) {
    static_cast<Node*>(self)->usbIoctl(client);
    return TRUE;
}

gboolean VirtualUsbDevice::Node::onHidIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                            gpointer self) {
    static_cast<Node*>(self)->hidIoctl(client);
    return TRUE;
}

gboolean VirtualUsbDevice::Node::onHidRead(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                           gpointer self) {
    static_cast<Node*>(self)->hidRead(client);
    return TRUE;
}

gboolean VirtualUsbDevice::Node::onHidWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                            gpointer self) {
    static_cast<Node*>(self)->hidWrite(client);
    return TRUE;
}

void VirtualUsbDevice::Node::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                         gpointer self) {
    auto* node = static_cast<Node*>(self);
    std::lock_guard<std::mutex> lock(node->device->mutex_);
    // Creates an empty state so the client is known before its first request. vanished erases it
    // again.
    node->clients[client];
}

void VirtualUsbDevice::Node::onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                        gpointer self) {
    static_cast<Node*>(self)->vanished(client);
}
} // namespace tandril::sim::usb
