// Recovery through the boot ROM: identify the chip (an LPC part answering its serial
// ISP, otherwise an i.MX part that takes a RAM loader), ask the server which module
// and recovery build that chip is, and write the recovery firmware.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tandril2/common/vError.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"
#include "base/Log.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/NXPSerial.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader_unix.h"
#include "server_client/UpdateServerRequest.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"
#include "updater/UpdaterSupport.h"

using Vornic::Tandril::Module;
using Vornic::Tandril::SystemClass;

namespace {

constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;

// Serial used by the i.MX path when the caller gives 0.
constexpr unsigned kUnknownSerial = kRecoveryLoaderSerial;
// Recover_Firmware always takes the fingerprint at this rate, whatever baudRate it was given.
constexpr uint32_t kFingerprintBaud = 115200;
// USB IDs used to open the i.MX boot ROM as HID when the port name is "USB".
constexpr uint16_t kImxVendorId = 0x1FC9;
constexpr uint16_t kImxProductId = 0x0130;
// Loader start address used when the BIRD file has no usable start-address block.
constexpr uint32_t kImxDefaultStart = 0x20000400;
// Upper bound on the bytes written to RAM and copied to flash per step.
constexpr uint32_t kLpcChunk = 4096;
// Sectors 0 to 29 are prepared and erased before any block is written.
constexpr int kLpcLastSector = 29;
// A firmware block of this length (address and one word) closes an LPC recovery file.
constexpr size_t kLpcEndBlockLength = 8;

// For example, bytes 20 00 04 00 give 0x20000400.
uint32_t bigEndian(const unsigned char* data) {
    return static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
}

// The port name that stands for the i.MX boot ROM on USB HID instead of a serial port.
const char kUsbPort[] = "USB";

// Why a serial port that would not open cannot be used, asked of the system once more
// (the stream keeps only its own error code).
Failure _serial_port_failure(const std::string& port) {
    // O_NONBLOCK keeps the open from waiting on the line, and O_NOCTTY stops the port from
    // becoming the controlling terminal. The descriptor is only used to learn errno or whether it
    // is a terminal.
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        Failure why = Failure::System("cannot open " + port, err);
        // Permission errors get a hint about group membership appended to the system reason.
        if (err == EACCES || err == EPERM)
            why = Failure(why.reason() + " (serial ports belong to the dialout group: sudo usermod "
                                         "-aG dialout $USER, then log in again)");
        return why;
    }
    // Tells a path that opened but is no terminal apart from a serial port that opened but could
    // not be set up.
    const bool terminal = ::isatty(fd) != 0;
    ::close(fd);
    return Failure(terminal ? "cannot set up the serial port " + port
                            : port + " is not a serial port");
}

// Reads the LPC boot loader's part identification. *portFailed is set when the port
// itself cannot be used (then no other boot ROM can be asked on it either).
bool _get_fingerprint_lpc(const std::string& serialPort, unsigned int baudRate,
                          Fingerprint& fingerprint, Failure* why, bool* portFailed) {
    NXPSerialClass isp;
    vErr err = isp.Connect(serialPort, baudRate);
    if (err != vErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        *portFailed = serialPort != kUsbPort;
        return (*portFailed ? _serial_port_failure(serialPort) : Failure()).into(why);
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    if ((err = isp.Sync()) != vErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 err);
        return Failure::Format("no LPC boot loader answered on %s", serialPort.c_str()).into(why);
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != vErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return Failure::Format("the LPC boot loader on %s did not identify the part",
                               serialPort.c_str())
            .into(why);
    }
    // The four part-identification words become the fingerprint sent to the server.
    for (int i = 0; i < 4; ++i)
        fingerprint.word[i] = isp.deviceId()[i];
    return true;
}

// Returns 0 on success, 11 when the boot ROM does not initialise, and 25 when it refuses a loader
// block; _get_fingerprint_imx turns 11 and the other codes into different reasons.
int _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& bird,
                              const std::string& serialPort) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    std::unique_ptr<SDPLoader_Interface> transport;
    if (serialPort == kUsbPort)
        transport = std::make_unique<HID_SDPLoader>(kImxVendorId, kImxProductId);
    else
        transport = std::make_unique<Serial_SDPLoader>(serialPort.c_str());
    // Ownership passes only when setLoader accepts the transport; otherwise the unique_ptr still
    // deletes it on return.
    if (loader.setLoader(transport.get()))
        transport.release(); // the loader owns it now
    if (loader.init() != SDPLoader::Ok)
        return 11;

    uint32_t address = 0;
    int number = 0;
    // Each loader block holds a big-endian load address in its first 4 bytes, followed by the
    // image. A shorter block keeps the previous address and writes an empty image.
    for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_LOADER)) {
        std::vector<unsigned char> image;
        if (block.length >= 4) {
            address = bigEndian(block.data);
            image.assign(block.data + 4, block.data + block.length);
        }
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number++,
                 image.size(), static_cast<int>(address));
        if (loader.writeLoader(image, address) != SDPLoader::Ok)
            return 25;
    }
    // The first start-address block wins; without one, kImxDefaultStart is used.
    uint32_t start = kImxDefaultStart;
    auto starts = bird.FindBlocks(BirdFile::BLOCK_START_ADDRESS);
    if (!starts.empty() && starts.front().length >= 4)
        start = bigEndian(starts.front().data);
    // Its result is not checked here; whether the loader runs is found out when the module is
    // looked for on USB.
    loader.startLoader(start);
    return 0;
}

// Chooses the loader BIRD file: the one named by the caller, else the store's LATEST_DOWNLOAD for
// this serial, else a fresh download. It sends the loader to the boot ROM, finds the running
// loader on USB, and reads four identifier words into the fingerprint.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& serialPort, unsigned int serial,
                          const std::string& birdFile, Fingerprint& fingerprint, bool resetAfter,
                          Failure* why) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.storageDirectory, "_get_fingerprint_imx");
    if (!store)
        return false;
    // 0 stands for "serial not given" and becomes kUnknownSerial for the store lookup and the
    // checks below.
    if (serial == 0)
        serial = kUnknownSerial;
    UpdaterStoreItem item;
    // An entry counts as known only if it exists and IsValid.
    bool known = store->FindDevice(serial, &item) && item.IsValid();

    std::string name;
    if (!birdFile.empty()) {
        if (serial == kUnknownSerial) {
            display.message(
                kError,
                "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    } else if (known) {
        // A missing setting gives an empty name, which is reported as "no i.MX loader" below.
        name = item.settings.GetString("LATEST_DOWNLOAD", "");
    } else {
        // The nested download's own messages are hidden, and shown again afterwards whether or not
        // it succeeded.
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        uint32_t build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            name = std::to_string(build) + ".bird";
            // Looked up again because Download_Firmware may have just created the device's entry;
            // item is needed to read the file below.
            store->FindDevice(serial, &item);
        }
        display.mute_messages(false);
    }

    BirdFile bird;
    try {
        if (birdFile.empty() && name.empty())
            return Failure::Format("no i.MX loader for %08X in the store, and none could be "
                                   "fetched",
                                   serial)
                .into(why);
        // Both ReadBirdFile and the BirdFile constructor can throw runtime_error, which is caught
        // below and turned into the reason.
        bird = birdFile.empty() ? item.ReadBirdFile(name.c_str()) : BirdFile(birdFile.c_str());
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return FailureOf(e).into(why);
    }
    if (const int result = _transfer_recovery_loader(display, bird, serialPort); result != 0) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return Failure::Format(result == 11 ? "no i.MX boot ROM answered on %s"
                                            : "the i.MX boot ROM on %s refused the loader",
                               serialPort.c_str())
            .into(why);
    }

    Module module(0, 0);
    if (_disableEther(module, display) != vErrNone)
        return false;
    if (!_find_on_usb(module, serial, false, true)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return Failure("the i.MX loader did not come up on USB").into(why);
    }
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t sub = 0; sub < 4; ++sub) {
        uint32_t value = 0;
        if (const vErr err = system.getUEI32(SystemClass::kIdentifiers, sub, &value);
            err != vErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", sub);
            return Failure::Format("the i.MX loader did not tell identifier %d: %s", sub,
                                   vError_GetErrorText(err))
                .into(why);
        }
        // Identifiers are stored in reverse order: sub 0 goes to word[3] and sub 3 to word[0].
        fingerprint.word[3 - sub] = value;
    }
    // Recover_Firmware passes false, so the loader keeps running for _recover_firmware_imx to
    // connect to.
    if (resetAfter)
        system.reset();
    return true;
}

// Unlocks, prepares and erases sectors 0 to 29. For each firmware block, every chunk is written to
// RAM at WRITE_ADDRESS, the target sectors are prepared, and the chunk is copied to flash. Then
// echo is turned back on and the part is started from address 0. The Fingerprint parameter is not
// used.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& bird,
                           std::string& serialPort, unsigned int baudRate, Fingerprint&) {
    NXPSerialClass isp;
    // No new synchronisation: the loader is still synchronised from the fingerprint step.
    if (isp.Connect(serialPort, baudRate) != vErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", serialPort.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (isp.Unlock() != vErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(0, kLpcLastSector) != vErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(0, kLpcLastSector) != vErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return false;
    }
    // Echo stays off for the whole transfer; turning it back on afterwards is the final check.
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", bird.path.c_str());

    // The images to write: the firmware blocks up to the one that closes the file (a
    // file need not have it), each at least its load address long.
    std::vector<BirdBlock> blocks;
    uint64_t imageBytes = 0;
    for (const BirdBlock& block : bird.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        // A block of exactly 8 bytes ends the list; blocks shorter than their 4-byte address are
        // skipped.
        if (block.length == kLpcEndBlockLength)
            break;
        if (block.length < 4)
            continue;
        blocks.push_back(block);
        // The summed image sizes give the denominator for the progress counts over all blocks.
        imageBytes += block.length - 4;
    }
    const int count = static_cast<int>(blocks.size());
    int number = 0;
    size_t total = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        const uint32_t length = block.length - 4;
        uint32_t address = bigEndian(block.data);
        const unsigned char* image = block.data + 4;
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", number, count,
                        static_cast<int>(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 static_cast<int>(length), address);
        for (uint32_t offset = 0; offset < length;) {
            // n is the smaller of the remaining bytes and 4096; for example, a 10000-byte image
            // goes as 4096, 4096 and 1808.
            const uint32_t n = length - offset < kLpcChunk ? length - offset : kLpcChunk;
            const uint32_t copy = NXPSerialClass::CopyLength(n);
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
                     static_cast<int>(n), address);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(n),
                     NXPSerialClass::WRITE_ADDRESS);
            if (isp.Write(NXPSerialClass::WRITE_ADDRESS, n, image + offset) != vErrNone) {
                Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
                display.display_progress(false);
                return false;
            }
            // The copy always moves CopyLength(n) bytes, so every sector it reaches must
            // be prepared, not only those the chunk's own bytes fall in.
            const int first = NXPSerialClass::SectorFromAddress(address);
            // For example, if the copy length equals n, a copy of 4096 bytes at address A prepares
            // every sector from A to A + 4095.
            const int last = NXPSerialClass::SectorFromAddress(address + copy - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
            if (isp.Prepare(first, last) != vErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                display.display_progress(false);
                return false;
            }
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
                     NXPSerialClass::WRITE_ADDRESS, address);
            if (isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy) != vErrNone) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                display.display_progress(false);
                return false;
            }
            // Address and offset advance by n, not by the copy length, so the next chunk starts
            // right after this chunk's own bytes.
            address += n;
            offset += n;
            // The counts are cumulative over all blocks, while the progress bar shows the fraction
            // of the current block only.
            display.progress_counts("Recovering", total + offset, imageBytes);
            display.update_progress(static_cast<double>(offset) / length, nullptr);
        }
        display.display_progress(false);
        total += length;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", number,
                    static_cast<int>(total));
    vErr err = isp.SetEcho(true);
    if (err != vErrNone) {
        display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", err,
                        vError_GetErrorText(err));
        return false;
    }
    display.message(kInfo, "Rebooting Device");
    // The result of ExecuteFrom is not checked; recovery counts as done once echo is back on.
    isp.ExecuteFrom(0);
    return true;
}

// Relies on the loader already running from the fingerprint step (reset was not requested), finds
// the module on USB, and sends the firmware through _transfer_firmware.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& bird, unsigned int serial,
                           bool ueiBytes) {
    Module module(0, 0);
    if (_disableEther(module, display) != vErrNone)
        return false;
    if (!_find_on_usb(module, serial, true, false)) {
        display.message(kError, "Could not connect to device");
        return false;
    }
    if (_transfer_firmware(display, module, bird, false, ueiBytes, "Recovering") != vErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    return true;
}

} // namespace

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string serialPort, unsigned int serial,
                              std::string birdFile, unsigned int baudRate, bool resetAfter,
                              Failure* why) {
    Failure lpc;
    bool portFailed = false;
    if (_get_fingerprint_lpc(serialPort, baudRate, fingerprint, &lpc, &portFailed)) {
        chipFamily = kChipLPC;
        return true;
    }
    chipFamily = kChipIMX;
    // A port that does not open serves no boot ROM at all.
    if (portFailed)
        return lpc.into(why);
    Failure imx;
    if (_get_fingerprint_imx(display, *this, serialPort, serial, birdFile, fingerprint, resetAfter,
                             &imx))
        return true;
    // When both paths give a reason, both are reported, joined by "; ".
    if (lpc && imx)
        return Failure(lpc.reason() + "; " + imx.reason()).into(why);
    return (imx ? imx : lpc).into(why);
}

// Flow: fingerprint at 115200 without reset, ask the server for the serial and recovery build
// (unless a BIRD file was given), load the file, reject files with serial offsets, then recover by
// chip family. The last bool parameter is not used.
bool Updater::Recover_Firmware(std::string serialPort, unsigned int build, unsigned int baudRate,
                               unsigned int serial, std::string birdFile, bool) {
    const uint64_t start = vTime_GetMSTicks();
    Fingerprint fingerprint;
    Failure why;
    if (!Get_Fingerprint(fingerprint, serialPort, serial, birdFile, kFingerprintBaud, false,
                         &why)) {
        display.message(kError, "Could not get Device Identifier");
        display.reason(why);
        return false;
    }
    unsigned int recoveryBuild = 0;
    // A given BIRD file skips the server lookup, so recoveryBuild stays 0.
    if (birdFile.empty()) {
        unsigned int serverSerial = 0, serverBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &serverSerial, &serverBuild,
                                                  serverUrl.c_str(), &why)) {
            display.message(kError, "Failed to retrieve recovery information from Vornic server");
            display.reason(why);
            return false;
        }
        // Server values apply only when nonzero, and a build from the caller overrides the
        // server's. For example, build 0 with serverBuild 1500 gives 1500; build 1600 gives 1600.
        if (serverSerial != 0)
            serial = serverSerial;
        if (serverBuild != 0)
            recoveryBuild = serverBuild;
        if (build != 0)
            recoveryBuild = build;
    }
    BirdFile bird;
    try {
        bird = load_bird("Recovering", birdFile, serial, recoveryBuild, true);
    } catch (const std::runtime_error& e) {
        display.message(kError, "Failed to load bird file");
        display.reason(FailureOf(e));
        return false;
    }
    if (bird.hasSerialOffsets) {
        display.message(kError, "Updater does not support offline recovery");
        return false;
    }
    bool ok = false;
    switch (chipFamily) {
    case kChipIMX:
        ok = _recover_firmware_imx(display, bird, serial, ueiBytesLoad);
        break;
    case kChipLPC:
        // Only the LPC path decodes its firmware blocks, using the four fingerprint words, before
        // writing.
        bird.DecodeFirmwareBlocks(fingerprint.word);
        ok = _recover_firmware_lpc(display, bird, serialPort, baudRate, fingerprint);
        break;
    default:
        display.message(kError, "Unknown device");
        return false;
    }
    // Elapsed milliseconds shown as seconds; for example, 12345 ms prints 12.3450 sec.
    display.message(kInfo, "Update time: %.4f sec", (vTime_GetMSTicks() - start) / 1000.0);
    return ok;
}

// Resolves the serial from the server by fingerprint, and takes the build from the text or, when
// the text is empty or does not parse, from the server. It then delegates to the serial overload
// with noCal false.
uint32_t Updater::Download_Firmware(Fingerprint fingerprint, std::string buildText, bool override) {
    uint32_t build = BuildNumberOrZero(buildText);
    unsigned int serial = 0, serverBuild = 0;
    Failure why;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &serial, &serverBuild,
                                              serverUrl.c_str(), &why)) {
        display.message(kError,
                        "Failed to retrieve recovery information from Vornic update server");
        display.reason(why);
        return 0;
    }
    if (build == 0)
        build = serverBuild;
    return Download_Firmware(serial, std::to_string(build), override, false);
}
