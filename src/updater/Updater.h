// The one object through which the front end does everything that touches modules,
// the store or the update server. Each operation opens what it needs (store object,
// modules, server requests) and releases it before it returns; operations report to
// the user through the display and return false, 0 or an empty result on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Tandril2/common/discover.h"
#include "store/BirdFile.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"
#include "updater/UpdaterDisplayInterface.h"

namespace Vornic::Tandril {
class Module;
}

class Updater {
public:
    // The stages of one transfer into a module, as they begin.
    enum class TransferStep { Loader, Firmware };

    // Boot-ROM families recorded by Get_Fingerprint in chipFamily.
    static constexpr uint8_t kChipUnknown = 0;
    static constexpr uint8_t kChipIMX = 1;
    static constexpr uint8_t kChipLPC = 2;

    // Keeps copies of both texts and a reference to the display; touches nothing else.
    Updater(const char* serverUrl, const char* storageDirectory, UpdaterDisplayInterface& display);

    // Whether firmware data may be sent as UEI byte transfers.
    void Set_UEIBytes_Load(bool on) { ueiBytesLoad = on; }

    // Modules reachable by USB (1), TCP/IP (2) or both (0, USB first), with the error
    // met while querying each one in its record.
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    // Fills in the build, version, addresses and name of the module `info.spec` names
    // (its model name too), connecting to it for the time of the queries; the first
    // error goes into info.error.
    void Query_Device(DeviceInfo& info);
    // Modules on the I2C network of the router `routerSerial`, reached by `type`
    // (0: USB, else TCP/IP). Empty when the router is not found or cannot be routed,
    // and then why in *why when given.
    std::vector<DeviceInfo> Discover_BSNetwork_Devices(unsigned int routerSerial, linkType type,
                                                       Failure* why = nullptr);

    // Transfers firmware into a running module; true when the transfer up to the
    // reboot request succeeded and was recorded. build 0: chosen here; empty birdFile:
    // from the store; moduleAddress 0: unknown; routerSerial 0: direct connection.
    bool Update_Firmware(unsigned int serial, unsigned int build, std::string birdFile,
                         unsigned char moduleAddress, unsigned int routerSerial, bool override);
    // The transfer of Update_Firmware on a module the caller connected and checked:
    // starts the loader, sends the loader blocks, finds a USB module again when its
    // loader left the bus, sends the firmware blocks and asks for the reboot (through a
    // router when `viaRouter`). `onStep` (may be empty) hears each stage as it begins.
    // vErrNone, or the first failing step's vErr (details go to the display and log).
    vErr Transfer_Connected(Vornic::Tandril::Module& target, BirdFile& bird, uint32_t serial,
                            bool viaRouter, const std::function<void(TransferStep)>& onStep);
    // The given file, or the stored file of `build` (latest when 0), downloaded first
    // when missing and `allowDownload`. Throws std::runtime_error when it cannot be read.
    BirdFile load_bird(const char* label, std::string birdFile, unsigned int serial,
                       unsigned int build, bool allowDownload);

    // Fetches a build (latest for an empty text) into the store; the stored build
    // number, or 0.
    uint32_t Download_Firmware(unsigned int serial, std::string buildText, bool override,
                               bool noCal);
    // Build text to version text offered by the server; false (builds empty) after
    // showing the failure and its reason.
    bool Get_BuildList(unsigned int serial, std::map<std::string, std::string>& builds);
    // Build text to version text held in the store; empty on failure.
    std::map<std::string, std::string> Get_BuildListLocal(unsigned int serial);
    // The module's feature token; false (token empty) after showing the failure and
    // its reason.
    bool Get_JWT(unsigned int serial, std::string& token);

    // Brings back a module whose firmware no longer runs, through its boot ROM.
    bool Recover_Firmware(std::string serialPort, unsigned int build, unsigned int baudRate,
                          unsigned int serial, std::string birdFile, bool override);
    // Reads the boot ROM's chip identifier words; records the family in chipFamily.
    // False with the reason in *why (a port that cannot be opened, no boot ROM answering,
    // no loader to be had) when given.
    bool Get_Fingerprint(Fingerprint& fingerprint, std::string serialPort, unsigned int serial,
                         std::string birdFile, unsigned int baudRate, bool resetAfter,
                         Failure* why = nullptr);
    // Fetches the recovery build the server names for a fingerprint; the stored build
    // number, or 0.
    uint32_t Download_Firmware(Fingerprint fingerprint, std::string buildText, bool override);

    // Whether the server lists `build` for the module; why not in *why.
    bool _valid_build(unsigned int serial, unsigned int build, const char* serverUrl,
                      Failure* why = nullptr);

    std::string serverUrl;
    std::string storageDirectory;
    UpdaterDisplayInterface& display;
    uint8_t chipFamily = kChipUnknown; // boot-ROM family of the last fingerprint
    bool ueiBytesLoad = false;
};
