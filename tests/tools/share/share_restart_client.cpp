// A client of tandril-share that lives through a restart of the shared module: it
// connects as a library program with the default configuration does, streams the
// module's uptime, restarts the module (or has it restarted), and then checks that it
// is answered again, that its stream comes again and that a new client is served.
// Prints one line per step; exit 0 when all passed, 1 at the first failure.
//   share_restart_client SERIAL reset        the module is told to reset (system option 11)
//   share_restart_client SERIAL wait:PATH    prints "restart now", waits for PATH to exist
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Tandril2/common/discover.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"

using namespace std::chrono_literals;
using Vornic::Tandril::Module;

namespace {

constexpr uint8_t kUptime = 22;
constexpr uint8_t kReset = 11;
constexpr uint8_t kRate = 20;
constexpr auto kServedAgainWithin = 30s; // a bound on the wait, not a target

int fail(const char* step) {
    std::printf("FAILED: %s\n", step);
    return 1;
}

bool answers(Module& module, uint32_t serial) {
    Vornic::Tandril::SystemClass system;
    system.init(&module, 0);
    uint32_t reported = 0;
    return system.getSerialNumber(&reported) == vErrNone && reported == serial;
}

// A value streamed after the call, within the bound.
bool freshStreamValue(Module& module, std::chrono::seconds within) {
    uint32_t value = 0;
    uint8_t width = 0;
    auto link = module.getLink();
    uint8_t address = module.getModuleAddress();
    link->getStreamValue(address, cmdSYSTEM, kUptime, 0, 0, &value, &width); // the old one
    for (auto until = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        if (link->getStreamValue(address, cmdSYSTEM, kUptime, 0, 0, &value, &width) == vErrNone)
            return true;
    }
    return false;
}

bool waitForFile(const char* path) {
    struct stat info {};
    for (auto until = std::chrono::steady_clock::now() + kServedAgainWithin;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        if (stat(path, &info) == 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    uint32_t serial = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));
    Module before(2, 0);
    if (before.connect(VETHER, serial) != vErrNone || !answers(before, serial))
        return fail("a client before the restart");
    uint8_t address = before.getModuleAddress();
    if (before.getLink()->enableStream(address, cmdSYSTEM, kUptime, 0, true, kRate) != vErrNone ||
        !freshStreamValue(before, 5s))
        return fail("its stream");
    std::printf("served and streaming\n");
    std::fflush(stdout);

    if (std::strcmp(argv[2], "reset") == 0) {
        const uint8_t setReset[] = {0x80 | kReset, 0x20};
        if (before.getLink()->sendPacket(address, cmdSYSTEM, sizeof setReset, setReset) != vErrNone)
            return fail("the reset");
    } else if (std::strncmp(argv[2], "wait:", 5) == 0) {
        std::printf("restart now\n");
        std::fflush(stdout);
        if (!waitForFile(argv[2] + 5))
            return fail("the restart");
    } else {
        return 2;
    }
    // Wait for the module to go before asking again.
    std::this_thread::sleep_for(500ms);

    bool again = false;
    for (auto until = std::chrono::steady_clock::now() + kServedAgainWithin;
         !again && std::chrono::steady_clock::now() < until;) {
        again = answers(before, serial);
        if (!again)
            std::this_thread::sleep_for(100ms);
    }
    if (!again)
        return fail("the client before the restart answered again");
    std::printf("answered again\n");
    if (!freshStreamValue(before, 5s))
        return fail("the stream again");
    std::printf("streaming again\n");
    Module after(2, 0);
    if (after.connect(VETHER, serial) != vErrNone || !answers(after, serial))
        return fail("a client after the restart");
    std::printf("new client served\n");
    return 0;
}
