// What tandril-share holds: the device link to one module, the shared-device server on
// it, and the program's own client of that server; and how it follows the module
// through restarts without ever taking it from another host.
//
// Watching (one step at a time, on the caller's thread):
// - Serving: the link is lost when it fails (a reset or closed connection, a USB or
//   serial error) or when the module has said nothing for kLostQuietMs (it heartbeats
//   every second). After kProbeQuietMs of quiet the holder asks the module its address
//   through its own client: an idle module answers, and a dead TCP connection learns
//   it is dead; a TCP/IP module that stays quiet is looked for by discovery, so a
//   module that went away is told apart from one that took another host's connection.
// - Lost, module away (restart): as soon as the module is back (on the bus, answering
//   discovery, the serial port opens) the link is rebuilt; the module is back once it
//   has spoken on the new link. The clients' stream enables are then sent again.
// - Lost, module still there (TCP/IP: a module takes one connection and the newest
//   wins, so another host holds it, e.g. for an update): the holder does not connect
//   while the module stays. It tries again once the module has been away and come back
//   (every update ends with the module's reboot), or after kTakenOverRetryMs.
// While the module is lost the server keeps its port and discovery slot, answers no
// request, lets none through later, and discovery does not find the module.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "Tandril2/common/discover.h"
#include "Tandril2/objects/Module.h"

struct vServer;

namespace tandril::share {

constexpr uint32_t kProbeQuietMs = 1200;
constexpr uint32_t kLostQuietMs = 3000;
constexpr uint32_t kBackWithinMs = 2500; // after a rebuild, the module must speak this soon
constexpr auto kTakenOverRetry = std::chrono::minutes(10);

struct HoldSettings {
    uint32_t type = INVALID; // USB, TCPIP or SERIAL
    uint32_t serial = 0;
    std::string portName;          // SERIAL only
    uint32_t interfaceAddress = 0; // serve there (network byte order); 0: this machine only
};

enum class HoldState { Serving, Away, TakenOver };

class ModuleHolder {
public:
    ModuleHolder() = default;
    ~ModuleHolder(); // the own client, then the server, then the device link
    ModuleHolder(const ModuleHolder&) = delete;
    ModuleHolder& operator=(const ModuleHolder&) = delete;

    // Finds and opens the module, serves it and checks what answers. "" on success,
    // else the reason (nothing is left open then).
    std::string open(const HoldSettings& settings);
    uint16_t port() const { return port_; }
    uint32_t servedInterface() const { return servedInterface_; }

    // Waits inside a step end early once this says so (a stop signal is pending).
    void setStopCheck(std::function<bool()> stopAsked) { stopAsked_ = std::move(stopAsked); }
    // One step of watching (at most a few seconds); prints "module %08X lost; waiting
    // for it" and "module %08X back" on standard error as the state changes.
    void watch();

private:
    using Clock = std::chrono::steady_clock;

    void close();
    std::string connectOwnClient();
    // Whether the module can be found where it was: on the bus, by TCP/IP discovery,
    // or (serial) always, the port being tried by the rebuild itself.
    bool present();
    void watchServing();
    void watchAway();
    void watchTakenOver();
    void lose(bool moduleGone);
    // Rebuilds the device link and waits for the module to speak on it.
    bool rebuild();
    void resendStreamEnables();

    HoldSettings settings_;
    int32_t device_ = 0;
    vServer* server_ = nullptr;
    Vornic::Tandril::Module own_{2, 0};
    uint16_t port_ = 0;
    uint32_t servedInterface_ = 0;
    HoldState state_ = HoldState::Serving;
    bool seenAway_ = false; // TCP/IP: discovery missed the module since the last check
    Clock::time_point lostAt_{};
    std::function<bool()> stopAsked_ = [] { return false; };
};

} // namespace tandril::share
