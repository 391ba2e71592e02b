#include "ModuleHolder.h"

#include <arpa/inet.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "Tandril2/common/vLink.h"
#include "Tandril2/common/vStreamsocket.h"
#include "Tandril2/common/vUEI.h"
#include "Tandril2/objects/SystemClass.h"
#include "Tandril2/share/vServedDiscovery.h"
#include "Tandril2/share/vServer_ZeroMQ.h"

namespace tandril::share {

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSerialBaud = 115200;
constexpr uint8_t kStreamCommand = 93;
constexpr size_t kMaxStreamEnables = 256;
constexpr uint32_t kStreamEnableAnswerMs = 1000;
constexpr auto kPollEvery = 500ms;    // discovery or the bus, while the module is lost
constexpr auto kSpokeMargin = 20ms;   // a byte this long after the rebuild is the module's
constexpr auto kBackPollEvery = 50ms; // while waiting for it to speak

std::string format(const char* pattern, uint32_t serial, const char* detail) {
    char text[200];
    std::snprintf(text, sizeof text, pattern, serial, detail);
    return text;
}

bool linkFailed(vLinkStatus status) {
    return status == vLinkStatusIOError || status == vLinkStatusInvalid ||
           status == vLinkStatusStopped || status == vLinkStatusFifoError;
}

// The module's answer to a stream-enable set: same address, command and slot.
uint8_t streamEnableAnswer(const vPacket* packet, void* reference) {
    const auto* sent = static_cast<const vPacket*>(reference);
    return packet->address == sent->address && packet->dataSize >= 3 &&
           packet->data[0] == kStreamCommand &&
           (packet->data[2] & ueiSPECIFIER_INDEX_MASK) == (sent->data[2] & ueiSPECIFIER_INDEX_MASK);
}

} // namespace

ModuleHolder::~ModuleHolder() {
    close();
}

void ModuleHolder::close() {
    own_.disconnect();
    if (server_ != nullptr)
        vServer_Destroy(&server_);
    if (device_ != 0)
        vLink_Destroy(&device_);
}

std::string ModuleHolder::open(const HoldSettings& settings) {
    settings_ = settings;
    // Only the holder connects again, when it has decided the module is free.
    vStream_SetSocketReconnect(false);
    linkSpec spec{};
    if (settings.type == SERIAL) {
        spec.type = SERIAL;
        spec.serial_num = settings.serial;
        spec.baudrate = kSerialBaud;
        std::snprintf(spec.port_name, sizeof spec.port_name, "%s", settings.portName.c_str());
    } else {
        linkSpec* found =
            vDiscovery_FindModule(settings.type, settings.serial, settings.interfaceAddress);
        if (found == nullptr)
            return format("module %08X not found on %s", settings.serial,
                          settings.type == USB ? "USB" : "TCP/IP");
        spec = *found;
        vLinkSpec_Destroy(&found);
    }
    vErr result = vLink_CreateFromSpec(&spec, &device_);
    if (result == vErrNone) {
        server_ = vServer_Create(device_, settings.interfaceAddress,
                                 settings.interfaceAddress == 0 ? 1 : 0);
        result = server_ == nullptr ? vErrResource : vServer_Start(server_);
    }
    if (result != vErrNone) {
        close();
        return format("module %08X could not be reached and served: %s", settings.serial,
                      vError_GetErrorDescription(result));
    }
    vServer_GetPort(server_, &port_);
    vServer_GetInterface(server_, &servedInterface_);
    if (std::string error = connectOwnClient(); !error.empty()) {
        close();
        return error;
    }
    return "";
}

// The program's own client of its server: it checks what answers (a serial port tells
// nothing about what is on it), tells the server what discovery announces, and probes
// the module when it falls quiet.
std::string ModuleHolder::connectOwnClient() {
    vEtherConfig config;
    config.enabled = 1;
    config.fallback = 0;
    config.localOnly = settings_.interfaceAddress == 0 ? 1 : 0;
    config.networkInterface = servedInterface_;
    own_.setConfig(config);
    linkSpec spec{};
    spec.type = vDiscovery_ServedKind(settings_.type);
    spec.serial_num = settings_.serial;
    spec.ip_address = servedInterface_;
    spec.ip_port = port_;
    vErr result = own_.connectFromSpec(&spec);
    Vornic::Tandril::SystemClass system;
    system.init(&own_, 0);
    uint32_t serial = 0;
    if (result == vErrNone)
        result = system.getSerialNumber(&serial);
    uint8_t model = 0;
    if (result == vErrNone && serial == settings_.serial)
        result = system.getModel(&model);
    if (result != vErrNone)
        return format("module %08X does not answer: %s", settings_.serial,
                      vError_GetErrorDescription(result));
    if (serial != settings_.serial) {
        char text[200];
        std::snprintf(text, sizeof text, "the module on %s is %08X, not %08X",
                      settings_.portName.c_str(), serial, settings_.serial);
        return text;
    }
    vServer_SetModuleAddress(server_, own_.getModuleAddress());
    vServer_SetModel(server_, model);
    return "";
}

bool ModuleHolder::present() {
    if (settings_.type == SERIAL)
        return true;
    linkSpec* found =
        vDiscovery_FindModule(settings_.type, settings_.serial, settings_.interfaceAddress);
    bool here = found != nullptr;
    vLinkSpec_Destroy(&found);
    return here;
}

void ModuleHolder::watch() {
    switch (state_) {
    case HoldState::Serving:
        watchServing();
        break;
    case HoldState::Away:
        watchAway();
        break;
    case HoldState::TakenOver:
        watchTakenOver();
        break;
    }
}

void ModuleHolder::watchServing() {
    if (linkFailed(vLink_GetStatus(device_))) {
        lose(false);
        return;
    }
    uint32_t quiet = 0;
    vLink_GetQuietMs(device_, &quiet);
    if (quiet < kProbeQuietMs) {
        seenAway_ = false;
        return;
    }
    uint8_t address = 0;
    own_.getLink()->getModuleAddress(&address);
    vLink_GetQuietMs(device_, &quiet);
    if (quiet < kProbeQuietMs)
        return;
    if (settings_.type == TCPIP && !seenAway_)
        seenAway_ = !present();
    // A module that went away has restarted even if its link carries on: it forgot
    // the streams it was sending.
    if (seenAway_ || linkFailed(vLink_GetStatus(device_)) || quiet >= kLostQuietMs)
        lose(seenAway_);
}

// A module that went away restarts; one that is still there took another connection
// (TCP/IP only: USB and serial ports are held by one program at a time).
void ModuleHolder::lose(bool moduleGone) {
    bool gone = moduleGone || settings_.type != TCPIP || !present();
    vServer_SetModuleAway(server_, 1);
    state_ = gone ? HoldState::Away : HoldState::TakenOver;
    seenAway_ = false;
    lostAt_ = Clock::now();
    std::fprintf(stderr, "module %08X lost; waiting for it\n", settings_.serial);
}

void ModuleHolder::watchAway() {
    if (Clock::now() - lostAt_ < kPollEvery)
        return;
    lostAt_ = Clock::now();
    if (!present() || !rebuild())
        return;
    resendStreamEnables();
    vServer_SetModuleAway(server_, 0);
    state_ = HoldState::Serving;
    std::fprintf(stderr, "module %08X back\n", settings_.serial);
}

void ModuleHolder::watchTakenOver() {
    if (!present()) {
        seenAway_ = true;
        return;
    }
    if (seenAway_ || Clock::now() - lostAt_ >= kTakenOverRetry) {
        seenAway_ = false;
        state_ = HoldState::Away;
        lostAt_ = Clock::now() - kPollEvery;
        watchAway();
        return;
    }
    for (auto until = Clock::now() + kPollEvery; Clock::now() < until && !stopAsked_();)
        std::this_thread::sleep_for(kBackPollEvery);
}

bool ModuleHolder::rebuild() {
    if (vLink_Reset(device_) != vErrNone)
        return false;
    auto rebuilt = Clock::now();
    while (Clock::now() - rebuilt < std::chrono::milliseconds(kBackWithinMs) && !stopAsked_()) {
        std::this_thread::sleep_for(kBackPollEvery);
        uint32_t quiet = 0;
        if (linkFailed(vLink_GetStatus(device_)) || vLink_GetQuietMs(device_, &quiet) != vErrNone)
            return false;
        if (std::chrono::milliseconds(quiet) + kSpokeMargin < Clock::now() - rebuilt)
            return true;
    }
    return false;
}

// Straight on the device link while the server still lets no request through, so no
// client's packet comes between a set and its answer.
void ModuleHolder::resendStreamEnables() {
    std::vector<vPacket> enables(kMaxStreamEnables);
    enables.resize(vServer_GetStreamEnables(server_, enables.data(), enables.size()));
    for (vPacket& enable : enables) {
        if (vLink_PutPacket(device_, &enable) != vErrNone)
            continue;
        vPacket* answer =
            vLink_AwaitFirst(device_, streamEnableAnswer, &enable, kStreamEnableAnswerMs);
        vPacket_Destroy(&answer);
    }
}

} // namespace tandril::share
