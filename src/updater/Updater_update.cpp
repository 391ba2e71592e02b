// Firmware into a running module: choose and load the file, connect, check, start
// the loader, send the firmware, reboot, record the transfer.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Tandril2/common/discover.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"
#include "base/Log.h"
#include "server_client/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/BuildPath.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"
#include "updater/UpdaterSupport.h"

using Vornic::Tandril::Module;
using Vornic::Tandril::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

// Each firmware block gets this many tries, each from its PREPARE on.
constexpr int kFirmwareBlockTries = 5;
// A firmware block's data begins with its load address.
constexpr uint32_t kLoadAddressSize = 4;
// A module that left the bus when its loader started is looked for this often, a
// second apart, with a fresh USB context before every third attempt.
// A USB module whose loader starts leaves the bus right after LOAD, but its link only
// notices when the next transfer fails; checking at once can find it still "up" and
// send the firmware into a vanishing device.
constexpr auto kLoaderLeaveWait = std::chrono::milliseconds(1000);
constexpr auto kLoaderLeavePoll = std::chrono::milliseconds(10);

// Why `bird` has nothing a module could be updated with (null when it has): without
// a firmware block, or with an empty image, the loader would start, nothing would be
// sent and the module would reboot as if it had been updated.
const char* NothingToTransfer(const BirdFile& bird) {
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    if (blocks.empty())
        return "Birdfile holds no firmware block";
    for (const BirdBlock& block : blocks) {
        if (block.length <= kLoadAddressSize)
            return "Birdfile holds an empty firmware image";
    }
    return nullptr;
}

// Connects `module` by serial number over USB, or over TCP/IP when no USB module has it.
vErr ConnectDirect(Module& module, uint32_t serial) {
    vErr err = module.connect(USB, serial);
    if (err == vErrNotFound)
        err = module.connect(TCPIP, serial);
    return err;
}

struct ServedHere {
    uint32_t serial;
    std::string endpoint; // tcp://address:port of the server that has it, "" when none
};

bool _served_here(const linkSpec* spec, bool* found, void* reference) {
    auto* want = static_cast<ServedHere*>(reference);
    if (spec->serial_num != want->serial)
        return true;
    char address[INET_ADDRSTRLEN] = "";
    in_addr where{};
    where.s_addr = spec->ip_address;
    inet_ntop(AF_INET, &where, address, sizeof address);
    want->endpoint = std::string("tcp://") + address + ":" + std::to_string(spec->ip_port);
    *found = true;
    return false;
}

// A program on this machine that serves the module (tandril-share) holds its link: a
// direct connection would take the module from it (a TCP/IP module serves the newest
// connection) or fail (USB), and the two would fight over it during the update. The
// local served-module query tells; the update then stops before touching the module.
bool HeldByLocalServer(UpdaterDisplayInterface& display, uint32_t serial) {
    ServedHere served{serial, ""};
    vDiscovery_EnumerateModules(VETHER, _served_here, &served, 0);
    if (served.endpoint.empty())
        return false;
    display.message(kError,
                    "Module %08X is held by another program on this machine (served on %s); stop "
                    "it first",
                    serial, served.endpoint.c_str());
    return true;
}

// "40F5849A (TD-Motor2)": whom a file was made for, by its information block.
std::string FileOwner(const BirdFile& bird) {
    const std::string model = bird.GetModel();
    char serial[9];
    std::snprintf(serial, sizeof serial, "%08X", bird.GetSerialNumber());
    return model.empty() ? std::string(serial) : std::string(serial) + " (" + model + ")";
}

// Whether `bird` was made for the connected module; why not when it was not.
Failure _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& bird, Module& module,
                           unsigned int serial) {
    if (bird.blockCount == 0)
        return Failure(bird.path + " holds no blocks");
    if (!bird.hasSerialOffsets && !bird.ValidateSerialNumber(serial))
        return Failure::Format("file is for %s, module is %08X", FileOwner(bird).c_str(), serial);
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t connected = 0;
    const vErr serialErr = system.getSerialNumber(&connected);
    if (connected != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 serialErr);
        if (serialErr != vErrNone)
            return Failure::Format("module %08X did not tell its serial number: %s", serial,
                                   vError_GetErrorText(serialErr));
        return Failure::Format("module %08X answered as %08X", serial, connected);
    }
    uint8_t model = 0;
    const vErr modelErr = system.getModel(&model);
    if (modelErr != vErrNone)
        model = 0;
    const char* name = vDefs_GetModelName(model);
    if (!bird.ValidateModel(name)) {
        display.message(kError, "Connected device model and Bird file model do not match [%s] (%d)",
                        name, modelErr);
        return Failure::Format("file is for %s, module %08X is a %s", FileOwner(bird).c_str(),
                               serial, name);
    }
    return Failure();
}

vErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& bird) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    vErr err = entity.LoaderInit();
    if (err != vErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, vError_GetErrorText(err));
        return err;
    }
    display.message(kInfo, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int sent = 0;
    unsigned total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& block = blocks[i];
        display.message(kInfo, "Transferring loader block %d of %d, %d bytes", sent + 1,
                        int(blocks.size()), int(block.length));
        unsigned short blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        if (err != vErrNone && err != vErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err,
                     vError_GetErrorText(err));
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != vErrNone) {
            // The loader is started only from a complete image: stop at the first
            // block that did not arrive.
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err,
                     vError_GetErrorText(err));
            break;
        }
        total += block.length;
        ++sent;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", sent, int(total));
    display.display_progress(false);
    if (err != vErrNone)
        return err;
    display.message(kInfo, "Starting Load on Device");
    err = entity.LoaderStart();
    if (err == vErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return vErrNone;
    }
    if (err != vErrNone)
        display.message(kError, "Error starting loader [%d, %s]", err, vError_GetErrorText(err));
    return err;
}

} // namespace

vErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& bird,
                        bool viaRouter, bool ueiBytes, const char* phase) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, viaRouter);
    if (ueiBytes && entity.CheckUEIDataSupport() == vErrNone)
        entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird.path.c_str());
    const std::vector<BirdBlock> blocks = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // The counts are of image bytes (block data after its load address) over all blocks.
    auto imageOf = [](const BirdBlock& block) -> uint64_t {
        return block.length > kLoadAddressSize ? block.length - kLoadAddressSize : 0;
    };
    entity.progress.phase = phase;
    entity.progress.total = 0;
    for (const BirdBlock& block : blocks)
        entity.progress.total += imageOf(block);
    entity.progress.before = 0;
    vErr err = vErrNone;
    unsigned sent = 0;
    unsigned total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& block = blocks[i];
        for (int attempt = 0; attempt < kFirmwareBlockTries; ++attempt) {
            display.message(kInfo, "Transferring firmware block %u of %u, %d bytes",
                            unsigned(i + 1), unsigned(blocks.size()), int(block.length));
            if (attempt > 0)
                display.message(kInfo, "  Retry %d", attempt);
            unsigned short blockSize = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
            if (err != vErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err,
                         vError_GetErrorText(err));
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (err == vErrNone)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err,
                     vError_GetErrorText(err));
        }
        if (err != vErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += block.length;
        entity.progress.before += imageOf(block);
        ++sent;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", int(sent), int(total));
    if (err == vErrNone)
        err = entity.LoaderReboot(display);
    return err;
}

namespace {

// Gives a USB module's link a moment to notice that the module left the bus when its
// loader started. Other links stay up through the loader and are not waited for.
void AwaitLoaderDeparture(Module& target) {
    linkSpec spec{};
    if (target.getLinkSpecifier(&spec) != vErrNone || spec.type != USB)
        return;
    const auto deadline = std::chrono::steady_clock::now() + kLoaderLeaveWait;
    while (target.isConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kLoaderLeavePoll);
}

} // namespace

BirdFile Updater::load_bird(const char* label, std::string birdFile, unsigned int serial,
                            unsigned int build, bool allowDownload) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storageDirectory, "load_bird");
    if (!store)
        return BirdFile();
    if (!birdFile.empty()) {
        display.message(kInfo, "%s from Birdfile: %s", label, birdFile.c_str());
        // A FIFO or a device would block or never end; a file given by name gets the
        // same header check as the store's own files.
        std::error_code error;
        if (std::filesystem::exists(birdFile, error) && !BirdFile::IsRegularFile(birdFile.c_str()))
            throw FailureError("Error reading birdfile",
                               Failure(birdFile + " is not a regular file"));
        Failure why;
        if (!BirdFile::VerifyFile(birdFile.c_str(), &why))
            throw FailureError("Invalid bird " + birdFile, why);
        return BirdFile(birdFile.c_str());
    }
    UpdaterStoreItem item = store->AddDevice(serial);
    display.message(kInfo, "%s firmware with build: %u", label, build);
    const std::string fileName = std::to_string(build) + ".bird";
    try {
        return item.ReadBirdFile(fileName.c_str());
    } catch (const std::runtime_error& e) {
        if (!allowDownload) {
            std::error_code error;
            const bool held =
                std::filesystem::exists(BuildPath(item.path, item.name, fileName), error);
            throw FailureError("Error reading birdfile",
                               held ? FailureOf(e)
                                    : Failure::Format("build %u is not in the store (fetch it "
                                                      "with -G -b %u)",
                                                      build, build));
        }
    }
    display.message(kInfo, "Downloading firmware build %u", build);
    // Build 0 downloads the latest build, stored under its own number: install that one.
    const uint32_t stored = Download_Firmware(serial, std::to_string(build), false, false);
    if (stored == 0)
        throw FailureError("Error reading birdfile",
                           Failure::Format("build %u could not be fetched", build));
    return item.ReadBirdFile((std::to_string(stored) + ".bird").c_str());
}

vErr Updater::Transfer_Connected(Module& target, BirdFile& bird, uint32_t serial, bool viaRouter,
                                 const std::function<void(TransferStep)>& onStep) {
    if (onStep)
        onStep(TransferStep::Loader);
    vErr err = _transfer_loader(display, target, bird);
    if (err != vErrNone)
        return err;
    AwaitLoaderDeparture(target);
    if (!target.isConnected()) {
        // The loader left the bus: look for the module again.
        target.disconnect();
        _find_on_usb(target, serial, false, true);
    }
    if (onStep)
        onStep(TransferStep::Firmware);
    return _transfer_firmware(display, target, bird, viaRouter, ueiBytesLoad, "Updating");
}

bool Updater::Update_Firmware(unsigned int serial, unsigned int build, std::string birdFile,
                              unsigned char moduleAddress, unsigned int routerSerial,
                              bool override) {
    if (serial == 0) {
        display.message(kError, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storageDirectory, "Update_Firmware");
    if (!store)
        return false;
    UpdaterStoreItem item;
    store->FindDevice(serial, &item);
    const uint64_t start = vTime_GetMSTicks();

    if (birdFile.empty()) {
        if (build == 0) {
            std::string serverBuild;
            std::string firmwareName;
            UpdateServerRequest::QueryBuild(serial, serverBuild, firmwareName, serverUrl.c_str());
            build = BuildNumberOrZero(serverBuild);
            if (build != 0) {
                try {
                    item.ReadBirdFile((std::to_string(build) + ".bird").c_str());
                } catch (const std::exception&) {
                    build = 0;
                    display.message(kInfo, "New firmware is available.  Updater will proceed if "
                                           "valid firmware is found locally.");
                }
            }
        }
        if (build == 0 && (build = item.settings.GetInt("LATEST_DOWNLOAD", 0)) != 0)
            display.message(kInfo, "Updating with the Latest Download");
        if (build == 0 && (build = item.settings.GetInt("LATEST_TRANSFER", 0)) != 0)
            display.message(kInfo, "Updating with the Latest Transfer");
        if (build == 0) {
            display.message(kError, "Could not find valid build for this device.");
            return false;
        }
    }

    BirdFile bird;
    try {
        bird = load_bird("Updating", birdFile, serial, build, false);
    } catch (const std::exception& e) {
        display.message(kError, "Failed to load bird file");
        display.reason(FailureOf(e));
        return false;
    }
    if (const char* reason = NothingToTransfer(bird)) {
        display.message(kError, "%s", reason);
        return false;
    }
    if (bird.hasSerialOffsets) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!bird.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    if (HeldByLocalServer(display, routerSerial != 0 ? routerSerial : serial))
        return false;
    Module target(moduleAddress, 0);
    vErr err = _disableEther(target, display);
    if (err == vErrNone && routerSerial == 0) {
        err = ConnectDirect(target, serial);
        if (err != vErrNone) {
            display.message(kError, "Failed to connect to module [%08X]", serial);
            display.reason(_not_reached(serial, err));
        }
    } else if (err == vErrNone) {
        if (moduleAddress == 0) {
            Failure why;
            const std::vector<DeviceInfo> network =
                Discover_BSNetwork_Devices(routerSerial, INVALID, &why);
            if (network.empty()) {
                display.message(kError, "Unable to find modules on Network");
                display.reason(why);
                return false;
            }
            uint16_t address = 0;
            for (const DeviceInfo& info : network) {
                if (info.spec.serial_num == serial)
                    address = info.networkAddress;
            }
            if (address == 0) {
                display.message(kError,
                                "Module address required for indirect firmware update, could not "
                                "find serial number [0x%08X] on network",
                                serial);
                return false;
            }
            target.setModuleAddress(static_cast<uint8_t>(address));
        }
        auto router = std::make_unique<Module>(0, 0);
        err = _disableEther(*router, display);
        if (err == vErrNone) {
            if (const vErr routerErr = ConnectDirect(*router, routerSerial);
                routerErr != vErrNone) {
                display.message(kError, "Failed to connect to link module [%08X]", routerSerial);
                display.reason(_not_reached(routerSerial, routerErr));
                return false;
            }
            err = target.connectThroughLinkModule(router.get());
            if (err != vErrNone) {
                display.message(kError, "Failed to connect to module [%08X]", serial);
                display.reason(Failure::Format("router %08X did not reach it: %s", routerSerial,
                                               vError_GetErrorText(err)));
            }
        }
        // The target keeps the router's link open for as long as it uses it.
        router.reset();
    }

    if (err == vErrNone && target.isConnected() && !override) {
        if (const Failure why = _validate_birdfile(display, bird, target, serial)) {
            display.message(kError, "Birdfile failed validation");
            display.reason(why);
            return false;
        }
    }
    if (err == vErrNone)
        err = Transfer_Connected(target, bird, serial, routerSerial != 0, {});
    if (err != vErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        return false;
    }

    if (birdFile.empty())
        birdFile = std::to_string(build) + ".bird";
    // A module without a store directory has no settings to record the transfer in
    // (saving them would write a stray settings file into the working directory).
    if (item.IsValid()) {
        item.settings.Add("LATEST_TRANSFER", birdFile.c_str());
        item.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
        item.settings.Save(nullptr);
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(kInfo, "Update time: %.4f sec", double(vTime_GetMSTicks() - start) / 1000.0);
    return true;
}
