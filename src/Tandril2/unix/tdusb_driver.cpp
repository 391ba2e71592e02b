/*
 * Drives Tandril modules over USB in one of two modes fixed when a record is made: libusb, where a
 * bus scan finds the module by serial number, opens it and claims its link interface, or the
 * kernel device node opened as a file. Writes and one-byte reads dispatch on the record's mode; a
 * libusb read fills the record's receive buffer with one bulk transfer and hands its bytes out one
 * per call. libusb transfer results pass through a shared error tolerance that can mark the record
 * failed. A record is created, opened, used, then destroyed.
 */
#include "Tandril2/unix/tdusb_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "Tandril2/common/vFile.h"
#include "Tandril2/common/vStream.h"
#include "Tandril2/common/vTransferErrors.h"
#include "base/Log.h"

namespace {

// Each bulk OUT transfer waits at most this long; a time-out counts as one failed transfer.
constexpr unsigned kWriteTimeoutMs = 50;
// Failed transfers allowed per write before it gives up with bytes left; successful transfers are
// not counted.
constexpr int kWriteFailureLimit = 10;
// Cap on write(2) calls per block on the kernel node, interrupted calls included, so a node that
// keeps taking nothing cannot hold a write forever.
constexpr int kKernelWriteCalls = 1000;
// Some host controllers mishandle a transfer of exactly one 512-byte packet.
constexpr size_t kAvoidedChunk = 512;
// Used when the descriptor did not give a packet size.
constexpr uint16_t kFallbackPacket = 64;

// gContext is made lazily under this lock and dropped by Tandril_libusb_exit; null means none
// exists.
std::mutex gContextLock;
libusb_context* gContext = nullptr;

void sNoticeToStandardError(const char* line) {
    std::fprintf(stderr, "%s\n", line);
}

// Devices already named, by bus and address: a search repeated while a module is awaited
// must not repeat the line.
std::mutex gNoticeLock;
tdusbAccessNotice gNotice = sNoticeToStandardError;
std::set<std::pair<uint8_t, uint8_t>> gNoticed;

void sNodePath(const char* serial, char* buffer, size_t size) {
    std::snprintf(buffer, size, "/dev/tandril.%s", serial);
}

} // namespace

const char* tdusb_state_name(uint32_t state) {
    switch (state) {
    case TDUSB_STATE_CREATED:
        return "created";
    case TDUSB_STATE_CLOSED:
        return "closed";
    case TDUSB_STATE_OPENED:
        return "opened";
    case TDUSB_STATE_READY:
        return "ready";
    case TDUSB_STATE_FAILED:
        return "failed";
    default:
        return "unknown";
    }
}

// A failed libusb_init leaves gContext null, so the next call tries again.
libusb_context* Tandril_libusb_context() {
    std::lock_guard guard(gContextLock);
    if (gContext == nullptr && libusb_init(&gContext) != 0)
        gContext = nullptr;
    return gContext;
}

vErr Tandril_libusb_init() {
    return Tandril_libusb_context() != nullptr ? vErrNone : vErrInitialization;
}

void Tandril_libusb_exit() {
    std::lock_guard guard(gContextLock);
    if (gContext != nullptr)
        libusb_exit(gContext);
    gContext = nullptr;
}

bool is_tandril_device(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    if (device == nullptr || libusb_get_device_descriptor(device, &descriptor) != 0)
        return false;
    return tdusb_is_module_product(descriptor.idVendor, descriptor.idProduct);
}

std::string tdusb_access_notice_text(uint16_t vendor, uint16_t product, uint8_t bus,
                                     uint8_t address) {
    // Every field has a fixed width for its type (%03u fits any uint8_t, %04x any uint16_t), so
    // the line stays well under 320 bytes.
    char line[320];
    std::snprintf(
        line, sizeof(line),
        "Tandril USB device %04x:%04x at /dev/bus/usb/%03u/%03u: permission denied; install the "
        "udev "
        "rule 60-tandril.rules in /etc/udev/rules.d and replug the device (remote logins: join the "
        "plugdev group)",
        vendor, product, bus, address);
    return line;
}

void tdusb_set_access_notice(tdusbAccessNotice notice) {
    std::lock_guard guard(gNoticeLock);
    gNotice = notice;
}

int tdusb_open_module(libusb_device* device, libusb_device_handle** handle) {
    const int rc = libusb_open(device, handle);
    if (rc != LIBUSB_ERROR_ACCESS)
        return rc;
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    const uint8_t bus = libusb_get_bus_number(device);
    const uint8_t address = libusb_get_device_address(device);
    // The notice runs with this lock held, so it must not call tdusb_set_access_notice or
    // tdusb_open_module.
    std::lock_guard guard(gNoticeLock);
    // insert(...).second is true only the first time a bus/address pair is seen, which keeps
    // repeated scans to one line per device.
    if (gNotice != nullptr && gNoticed.insert({bus, address}).second)
        gNotice(tdusb_access_notice_text(descriptor.idVendor, descriptor.idProduct, bus, address)
                    .c_str());
    return rc;
}

// Reads the digits most significant first: "0012ABCD" and "0012abcd" both give 0x0012ABCD, while
// "12ABCD" fails the length check and "0x12ABCD" the digit check.
bool tdusb_parse_serial(const char* text, uint32_t* serial) {
    if (text == nullptr || std::strlen(text) != 8)
        return false;
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    *serial = value;
    return true;
}

size_t tdusb_write_chunk(uint16_t maxPacket, size_t remaining) {
    // A zero maxPacket falls back to 64. With maxPacket 512 and 1000 bytes left, the chunk is 512,
    // cut to 511, then 489 follows; maxPacket 1024 with 512 left also gives 511.
    const size_t chunk = std::min<size_t>(maxPacket != 0 ? maxPacket : kFallbackPacket, remaining);
    return chunk == kAvoidedChunk ? kAvoidedChunk - 1 : chunk;
}

// Walks the first configuration's interfaces and alternate settings in order, skipping any that
// are not the link class, subclass and protocol, until both directions have an endpoint. Within a
// matching setting each bulk or interrupt endpoint overwrites the earlier one of its direction,
// and interfaceNumber is that of the last matching setting visited.
int find_usb_endpoints(tdusb* usb) {
    libusb_device* device = libusb_get_device(usb->handle);
    libusb_config_descriptor* config = nullptr;
    if (int rc = libusb_get_config_descriptor(device, 0, &config); rc != 0)
        return rc;
    bool haveIn = false;
    bool haveOut = false;
    for (int i = 0; i < config->bNumInterfaces && !(haveIn && haveOut); ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting && !(haveIn && haveOut); ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            if (setting.bInterfaceClass != kTandrilInterfaceClass ||
                setting.bInterfaceSubClass != kTandrilInterfaceSubClass ||
                setting.bInterfaceProtocol != kTandrilInterfaceProtocol)
                continue;
            usb->interfaceNumber = setting.bInterfaceNumber;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                if ((endpoint.bmAttributes & 0x02) == 0) // bulk or interrupt only
                    continue;
                // A negative or zero result from libusb leaves the descriptor's own wMaxPacketSize
                // in use.
                const int reported = libusb_get_max_packet_size(device, endpoint.bEndpointAddress);
                const uint16_t packet =
                    reported > 0 ? static_cast<uint16_t>(reported) : endpoint.wMaxPacketSize;
                if (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    usb->inEndpoint = endpoint.bEndpointAddress;
                    usb->inMaxPacket = packet;
                    haveIn = true;
                } else {
                    usb->outEndpoint = endpoint.bEndpointAddress;
                    usb->outMaxPacket = packet;
                    haveOut = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    return haveIn && haveOut ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

// The node name uses upper-case digits: serial 0x0012abcd looks for /dev/tandril.0012ABCD.
bool tdusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char serial[16];
    char path[64];
    std::snprintf(serial, sizeof(serial), "%08X", serialNumber);
    sNodePath(serial, path, sizeof(path));
    return vFile_Exists(path);
}

// Libusb mode needs the shared context at once, so a failing libusb is seen at creation. The
// record starts zeroed, with no node (-1) and the read cursor at the start of the empty receive
// buffer.
tdusb* tdusb_create_usb(uint32_t mode) {
    if (mode != TDUSB_MODE_LIBUSB && mode != TDUSB_MODE_KERNEL)
        return nullptr;
    if (mode == TDUSB_MODE_LIBUSB && Tandril_libusb_context() == nullptr)
        return nullptr;
    auto* usb = new (std::nothrow) tdusb{};
    if (usb == nullptr)
        return nullptr;
    usb->mode = mode;
    usb->node = -1;
    usb->state = TDUSB_STATE_CREATED;
    usb->next = usb->receive;
    return usb;
}

vErr tdusb_scan_modules(tdusbVisitor visit, void* reference) {
    libusb_context* context = Tandril_libusb_context();
    libusb_device** list = nullptr;
    const ssize_t count = context != nullptr ? libusb_get_device_list(context, &list) : -1;
    if (count < 0)
        return vErrNotFound;
    tdusbScanStep step = tdusbScanStep::Next;
    // A module whose serial descriptor can't be read or parsed is closed without a visit and the
    // scan goes on. Stop closes the handle and ends the scan; Keep ends it and leaves the handle
    // open.
    for (ssize_t i = 0; i < count && step == tdusbScanStep::Next; ++i) {
        if (!is_tandril_device(list[i]))
            continue;
        libusb_device_handle* handle = nullptr;
        if (tdusb_open_module(list[i], &handle) != 0)
            continue;
        libusb_device_descriptor descriptor{};
        // Passing sizeof(text) - 1 keeps the last byte zero, so the text handed to
        // tdusb_parse_serial is always terminated.
        unsigned char text[kTdusbSerialSize] = {};
        uint32_t serial = 0;
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text,
                                               sizeof(text) - 1) > 0 &&
            tdusb_parse_serial(reinterpret_cast<char*>(text), &serial))
            step = visit(list[i], handle, serial, descriptor.idProduct, reference);
        if (step != tdusbScanStep::Keep)
            libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    return vErrNone;
}

namespace {

// Carries the wanted serial into the scan and the kept handle out; handle stays null when no
// module matched.
struct OpenTarget {
    uint32_t serial;
    libusb_device_handle* handle;
};

tdusbScanStep sKeepMatching(libusb_device*, libusb_device_handle* handle, uint32_t serial, uint16_t,
                            void* reference) {
    auto* target = static_cast<OpenTarget*>(reference);
    if (serial != target->serial)
        return tdusbScanStep::Next;
    target->handle = handle;
    return tdusbScanStep::Keep;
}

// Claims the link interface of the module just opened. vErrNone, vErrConfiguration (no
// link interface or endpoints), vErrBusy, vErrPermission, vErrUnknown.
vErr sClaim(tdusb* usb) {
    // find_usb_endpoints also fills interfaceNumber, which the claim needs, so it must run first.
    if (find_usb_endpoints(usb) != 0)
        return vErrConfiguration;
    const int rc = libusb_claim_interface(usb->handle, usb->interfaceNumber);
    if (rc == 0) {
        // A successful claim starts the record with no counted errors.
        std::lock_guard guard(usb->toleranceLock);
        usb->errorCount = 0;
        usb->state = TDUSB_STATE_READY;
        return vErrNone;
    }
    // A device gone by claim time is reported as busy, like an interface already claimed
    // elsewhere.
    if (rc == LIBUSB_ERROR_BUSY || rc == LIBUSB_ERROR_NO_DEVICE)
        return vErrBusy;
    return rc == LIBUSB_ERROR_ACCESS ? vErrPermission : vErrUnknown;
}

} // namespace

vErr tdusb_open_tandril_USBlib_device(tdusb* usb, const char* serial) {
    if (usb == nullptr || serial == nullptr)
        return vErrParam;
    if (usb->mode != TDUSB_MODE_LIBUSB)
        return vErrMode;
    if (usb->state == 0)
        return vErrResource;
    // The serial number is matched by value, as discovery reads it: a module that
    // reports its hexadecimal digits in lower case is the same module.
    OpenTarget target{0, nullptr};
    // A serial that is not eight hex digits can't match any module, so no scan is made.
    if (!tdusb_parse_serial(serial, &target.serial))
        return vErrNotFound;
    if (vErr scanned = tdusb_scan_modules(sKeepMatching, &target); scanned != vErrNone)
        return scanned;
    if (target.handle == nullptr)
        return vErrNotFound;
    std::snprintf(usb->serial, sizeof(usb->serial), "%s", serial);
    usb->handle = target.handle;
    // OPENED covers the span before sClaim sets READY; a failed claim closes the handle and leaves
    // the record CLOSED, so the same record can be opened again.
    usb->state = TDUSB_STATE_OPENED;
    const vErr result = sClaim(usb);
    if (result != vErrNone) {
        libusb_close(usb->handle);
        usb->handle = nullptr;
        usb->state = TDUSB_STATE_CLOSED;
    }
    return result;
}

vErr tdusb_open_tandril_kernel_device(tdusb* usb, const char* serial) {
    if (usb == nullptr || serial == nullptr)
        return vErrParam;
    if (usb->mode != TDUSB_MODE_KERNEL)
        return vErrMode;
    std::snprintf(usb->serial, sizeof(usb->serial), "%s", serial);
    char path[kTdusbSerialSize + 16];
    sNodePath(usb->serial, path, sizeof(path));
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // EBUSY becomes vErrBusy; every other failure, a missing node included, is vErrIO.
    if (fd < 0)
        return errno == EBUSY ? vErrBusy : vErrIO;
    // The state is not changed here: kernel-mode transfers check node instead.
    usb->node = fd;
    return vErrNone;
}

// Any mode other than libusb takes the kernel path, which refuses an unknown mode with vErrMode.
vErr tdusb_open_tandril_device(tdusb* usb, const char* serial) {
    if (usb == nullptr)
        return vErrParam;
    return usb->mode == TDUSB_MODE_LIBUSB ? tdusb_open_tandril_USBlib_device(usb, serial)
                                          : tdusb_open_tandril_kernel_device(usb, serial);
}

// vTransfer_FilterResult updates errorCount and reports failure; once FAILED, sCheckReady answers
// vErrIO to every later transfer attempt.
vErr _handleErrorTolerance(tdusb* usb, vErr result) {
    std::lock_guard guard(usb->toleranceLock);
    bool failed = false;
    result = vTransfer_FilterResult(result, &usb->errorCount, &failed);
    if (failed)
        usb->state = TDUSB_STATE_FAILED;
    return result;
}

namespace {

// Reads and writes work only once the interface is claimed. vErrNone when ready.
vErr sCheckReady(const tdusb* usb, const char* what) {
    // state is read once so one check sees a single value while the other thread may change it.
    const uint32_t state = usb->state;
    if (state == TDUSB_STATE_READY)
        return vErrNone;
    if (state == TDUSB_STATE_CLOSED)
        return vErrConnection;
    if (state == TDUSB_STATE_CREATED || state == TDUSB_STATE_OPENED)
        return vErrNotReady;
    vTrace(vTRACE_USB, "libusb %s error dev state: %d\n", what, state);
    return vErrIO;
}

} // namespace

vErr tdusb_write_to_USBlib_device(tdusb* usb, const uint8_t* data, size_t length) {
    if (usb == nullptr || data == nullptr)
        return vErrParam;
    if (usb->mode != TDUSB_MODE_LIBUSB)
        return vErrMode;
    if (vErr err = sCheckReady(usb, "WRITE"); err != vErrNone)
        return err;
    vErr result = vErrNone;
    int failures = 0;
    while (length > 0 && failures < kWriteFailureLimit) {
        const size_t chunk = tdusb_write_chunk(usb->outMaxPacket, length);
        int transferred = 0;
        const int rc =
            libusb_bulk_transfer(usb->handle, usb->outEndpoint, const_cast<uint8_t*>(data),
                                 static_cast<int>(chunk), &transferred, kWriteTimeoutMs);
        // Bytes that went out are never sent twice, even by a transfer that then
        // failed: a repeated byte would corrupt the packet stream.
        if (transferred > 0) {
            data += transferred;
            length -= static_cast<size_t>(transferred);
        }
        // A failed transfer may still have sent the last bytes; the loop then ends and the write
        // returns vErrNone.
        if (rc == 0)
            continue;
        ++failures;
        vTrace(vTRACE_USB, "libusb error: %d\n", rc);
        // A stall is cleared and the remaining bytes tried again in the next pass; a failed clear
        // sets vErrIO, replaced by vErrWrite if bytes are still left.
        if (rc == LIBUSB_ERROR_PIPE) {
            if (int halt = libusb_clear_halt(usb->handle, usb->outEndpoint); halt != 0) {
                vTrace(vTRACE_USB, "libusb WRITE error clearing halt: %d\n", halt);
                result = vErrIO;
            }
        }
    }
    if (length > 0)
        result = vErrWrite;
    return _handleErrorTolerance(usb, result);
}

vErr tdusb_get_from_USBlib_device(tdusb* usb, uint8_t* byte) {
    if (usb == nullptr || byte == nullptr)
        return vErrParam;
    if (usb->mode != TDUSB_MODE_LIBUSB)
        return vErrMode;
    vErr result = vErrNone;
    // The device is read only when every byte of the last transfer has been handed out; until then
    // bytes come from the buffer with no state check.
    if (usb->waiting <= 0) {
        if (vErr err = sCheckReady(usb, "READ"); err != vErrNone)
            return err;
        int transferred = 0;
        // As long as the calling thread waits on any stream (a link's reader: briefly
        // while busy, longer while idle), so that a stopping or synchronising link is not
        // held up by a read of a silent module. libusb takes 0 for no time-out at all.
        const unsigned waitMs = static_cast<unsigned>(std::max(1, vStream_ReadWait()));
        // A bulk IN transfer ends at the first short packet, so transferred can be anything up to
        // kTdusbReceiveSize.
        const int rc = libusb_bulk_transfer(usb->handle, usb->inEndpoint, usb->receive,
                                            sizeof(usb->receive), &transferred, waitMs);
        // Bytes that came in before a time-out count as data: 40 bytes give waiting = 40, and the
        // first is returned now.
        if ((rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) && transferred > 0) {
            usb->next = usb->receive;
            usb->waiting = transferred;
        } else if (rc == LIBUSB_ERROR_PIPE) {
            libusb_clear_halt(usb->handle, usb->inEndpoint);
            result = vErrNotReady;
        } else if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) {
            result = vErrNotReady;
        } else {
            vTrace(vTRACE_USB, "libusb READ error bulk transfer: %d\n", rc);
            result = vErrIO;
        }
    }
    if (usb->waiting > 0) {
        *byte = *usb->next++;
        --usb->waiting;
    }
    const vErr filtered = _handleErrorTolerance(usb, result);
    // A tolerated error has no byte to hand out: "nothing yet", never a made-up byte.
    return result == vErrIO && filtered == vErrNone ? vErrNotReady : filtered;
}

vErr tdusb_write_to_kernel_device(tdusb* usb, const uint8_t* data, size_t length) {
    if (usb == nullptr || data == nullptr)
        return vErrParam;
    if (usb->mode != TDUSB_MODE_KERNEL || usb->node < 0)
        return vErrMode;
    for (int calls = 0; length > 0 && calls < kKernelWriteCalls; ++calls) {
        const ssize_t sent = ::write(usb->node, data, length);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return vErrIO;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    // Bytes still left after kKernelWriteCalls calls make the write fail with vErrIO.
    return length == 0 ? vErrNone : vErrIO;
}

vErr tdusb_get_from_kernel_device(tdusb* usb, uint8_t* byte) {
    if (usb == nullptr || byte == nullptr)
        return vErrParam;
    if (usb->mode != TDUSB_MODE_KERNEL || usb->node < 0)
        return vErrMode;
    // The wait is bounded by vStream_ReadWait, so a silent module gives vErrNotReady instead of a
    // read blocking.
    if (!vStream_WaitReadable(usb->node, vStream_ReadWait()))
        return vErrNotReady;
    const ssize_t got = ::read(usb->node, byte, 1);
    if (got == 1)
        return vErrNone;
    if (got == 0 || errno == EFAULT || errno == EAGAIN || errno == EINTR)
        return vErrNotReady;
    return vErrIO;
}

vErr tdusb_write_to_device(tdusb* usb, const uint8_t* data, size_t length) {
    if (usb == nullptr)
        return vErrParam;
    return usb->mode == TDUSB_MODE_LIBUSB ? tdusb_write_to_USBlib_device(usb, data, length)
                                          : tdusb_write_to_kernel_device(usb, data, length);
}

vErr tdusb_get_from_device(tdusb* usb, uint8_t* byte) {
    if (usb == nullptr)
        return vErrParam;
    return usb->mode == TDUSB_MODE_LIBUSB ? tdusb_get_from_USBlib_device(usb, byte)
                                          : tdusb_get_from_kernel_device(usb, byte);
}

vErr tdusb_close_tandril_device(tdusb* usb) {
    if (usb == nullptr)
        return vErrParam;
    if (usb->mode == TDUSB_MODE_LIBUSB) {
        // The handle is nulled below, so closing a libusb record twice gives vErrMode.
        if (usb->handle == nullptr)
            return vErrMode;
        libusb_release_interface(usb->handle, usb->interfaceNumber);
        libusb_close(usb->handle);
        usb->handle = nullptr;
        usb->inEndpoint = usb->outEndpoint = usb->interfaceNumber = 0;
        usb->state = TDUSB_STATE_CLOSED;
        return vErrNone;
    }
    // A kernel record that was never opened or is already closed closes with vErrNone.
    if (usb->node < 0)
        return vErrNone;
    if (::close(usb->node) != 0)
        return vErrCancel;
    usb->node = -1;
    usb->state = TDUSB_STATE_CLOSED;
    return vErrNone;
}

vErr tdusb_destroy(tdusb** usb) {
    if (usb == nullptr || *usb == nullptr)
        return vErrParam;
    // The close result is not returned; the record is freed either way.
    if ((*usb)->handle != nullptr || (*usb)->node >= 0)
        tdusb_close_tandril_device(*usb);
    delete *usb;
    *usb = nullptr;
    return vErrNone;
}
