// Pieces the benchmarks share. Every figure is measured against a baseline taken in
// the same run, in rounds that alternate the two, and reported as the median of the
// per-round figures, so that a burst of other work on the machine weighs on both
// sides of a ratio alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ModuleServer.h"
#include "Tandril2/objects/Module.h"

namespace tandril::bench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Wall-clock seconds that `work` takes.
template <typename F> double seconds(F&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Context switches of the whole process so far (voluntary and forced). Each thread
// hand-off on the way of a request costs one, whatever the load on the machine.
long contextSwitches();
// Processor seconds the whole process has used so far (all its threads).
double cpuSeconds();

double median(std::vector<double> values);

// Ends the program with a message on standard error.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A virtual module on loopback TCP; ends the program when it cannot start.
std::unique_ptr<sim::TcpModuleServer> startModule(const sim::ModuleConfig& config);

// How a benchmark's module object reaches the virtual module.
enum class Route {
    Direct, // the link engine alone, no shared-device server
    Served, // the default configuration: the process serves the module and goes through it
};

// A module object connected over the link engine to the virtual module by `route`; ends
// the program when it cannot connect.
std::unique_ptr<Vornic::Tandril::Module>
connectModule(const sim::TcpModuleServer& server, uint32_t serial, Route route = Route::Direct);

// A client that speaks the module's packet protocol straight over a loopback socket,
// with no engine between: what a link round trip and a transfer cost on the wire and
// in the module alone. Ends the program when the connection breaks.
class RawClient {
public:
    explicit RawClient(uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    int descriptor() const { return fd_; }
    // Writes bytes as they are, in one send.
    void send(const uint8_t* bytes, size_t length);
    // Writes one packet (address, size, data).
    void sendPacket(uint8_t address, const uint8_t* data, uint8_t size);
    // Reads packets until one whose data start with `match` (matchLength bytes) and
    // returns its data size; its data go to `data` (room for 28 bytes). Packets that
    // do not match are dropped.
    uint8_t awaitPacket(const uint8_t* match, size_t matchLength, uint8_t* data);

private:
    uint8_t nextByte();

    int fd_;
    uint8_t buffer_[4096];
    size_t count_ = 0;
    size_t next_ = 0;
};

} // namespace tandril::bench
