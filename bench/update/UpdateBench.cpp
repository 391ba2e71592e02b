// Firmware transfer speed into a virtual module over loopback TCP, INIT to the last
// WRITE of one image (loader, its start, then every firmware piece with its sum check
// and write), in three ways measured in alternating rounds of the same run:
//  - a raw client that speaks the upgrade protocol straight over a socket, one
//    request and its answer at a time, with no link engine: the baseline;
//  - the updater's plain mode through the link engine (26 image bytes per request);
//  - the updater's UEI data with pooled writes through the link engine.
// Connecting and disconnecting are not timed (a real update reboots at the end).
//
// Goals: plain mode at least 60 % of the raw client's throughput; UEI data with
// pooled writes at least 3x plain mode. A raw client that is not faster than the
// link's plain mode cannot bound it: the benchmark then says so and fails.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/objects/Link.h"
#include "updater/UpdaterDisplayInterface.h"
#include "updater/UpdaterEntity.h"

using namespace tandril::bench;

namespace {

constexpr size_t kImageBytes = 128 * 1024;
constexpr size_t kLoaderBytes = 512;
constexpr int kDefaultRounds = 9;
constexpr uint8_t kAddress = 2;
constexpr size_t kPlainPiece = 26; // image bytes in one DATA request
constexpr int kDataRetries = 9;

// Upgrade options (data byte 1 of every upgrade packet).
enum : uint8_t { kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kStatus = 7 };

class QuietDisplay final : public UpdaterDisplayInterface {
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { std::fprintf(stderr, "%s\n", text); }
};

// A block as the BIRD file holds it: load address (most significant byte first), image.
Bytes blockOf(uint32_t address, size_t size, uint32_t seed) {
    Bytes block = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                   uint8_t(address)};
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        block.push_back(uint8_t(x >> 24));
    }
    return block;
}

uint32_t bigEndian32(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
           bytes[3];
}

// The upgrade protocol spoken by hand, in the order the updater uses it.
class RawUpgrade {
public:
    explicit RawUpgrade(RawClient& client) : client_(client) {}
    // Requests sent so far, each answered before the next.
    long requests() const { return requests_; }

    void run(const Bytes& loader, const Bytes& firmware) {
        ask(kInit, {}, kInit);
        uint16_t blockSize = prepare(loader, 0);
        blockTransfer(loader.data() + 4, loader.size() - 4);
        ask(kLoad, {}, kLoad);
        blockSize = prepare(firmware, 1);
        for (size_t done = 4; done < firmware.size();) {
            const size_t n = std::min<size_t>(blockSize, firmware.size() - done);
            blockTransfer(firmware.data() + done, n);
            if (ask(kWrite, {uint8_t(n >> 8), uint8_t(n)}, kStatus) < 3 || answer_[2] != 0)
                fail("raw upgrade: WRITE refused");
            done += n;
        }
    }

private:
    // Sends one upgrade request and waits for the answer with `answerOption`; returns
    // the answer's data size (the data are in answer_).
    uint8_t ask(uint8_t option, const Bytes& payload, uint8_t answerOption) {
        uint8_t data[28] = {cmdUPGRADE, option};
        std::memcpy(data + 2, payload.data(), payload.size());
        client_.sendPacket(kAddress, data, uint8_t(2 + payload.size()));
        ++requests_;
        const uint8_t match[2] = {cmdUPGRADE, answerOption};
        return client_.awaitPacket(match, sizeof match, answer_);
    }

    uint16_t prepare(const Bytes& block, uint8_t flags) {
        if (ask(kPrepare, {flags, block[0], block[1], block[2], block[3]}, kStatus) < 5 ||
            answer_[2] != 0)
            fail("raw upgrade: PREPARE refused");
        return uint16_t((answer_[3] << 8) | answer_[4]);
    }

    void blockTransfer(const uint8_t* data, size_t size) {
        uint32_t sum = 0;
        for (size_t done = 0; done < size;) {
            const size_t n = std::min(kPlainPiece, size - done);
            const Bytes piece(data + done, data + done + n);
            int tries = 0;
            while (ask(kData, piece, kData) < 3 || answer_[2] != n) {
                if (++tries == kDataRetries)
                    fail("raw upgrade: DATA refused");
            }
            for (uint8_t byte : piece)
                sum += byte;
            done += n;
        }
        if (ask(kSum, {}, kStatus) < 7 || answer_[2] != 0 || bigEndian32(answer_ + 3) != sum)
            fail("raw upgrade: sums differ");
    }

    RawClient& client_;
    uint8_t answer_[28] = {};
    long requests_ = 0;
};

void check(vErr err, const char* what) {
    if (err != vErrNone)
        fail("link upgrade: %s failed with %s", what, vError_GetErrorText(err));
}

// The updater's two phases on a connected module, as the update job runs them.
void linkUpgrade(Vornic::Tandril::Module& module, bool uei, const Bytes& loader,
                 const Bytes& firmware, QuietDisplay& display) {
    // A plain-mode update never turns pooled writes on; an earlier UEI round did.
    module.getLink()->enablePooledPackets(false);
    UpdaterEntity loaderPhase;
    loaderPhase.init(&module, 0, true, false);
    unsigned short blockSize = 0;
    check(loaderPhase.LoaderInit(), "INIT");
    check(loaderPhase.TransferPrepare(loader.data(), loader.size(), 0, blockSize),
          "loader PREPARE");
    check(loaderPhase.LoaderTransfer(loader.data(), loader.size()), "loader transfer");
    check(loaderPhase.LoaderStart(), "LOAD");

    UpdaterEntity firmwarePhase;
    firmwarePhase.init(&module, 0, true, false);
    if (uei) {
        check(firmwarePhase.CheckUEIDataSupport(), "UEI data support");
        check(firmwarePhase.CheckPooledPacketsSupport(), "pooled writes");
    }
    check(firmwarePhase.TransferPrepare(firmware.data(), firmware.size(), 1, blockSize), "PREPARE");
    check(firmwarePhase.FirmwareTransfer(firmware.data(), firmware.size(), blockSize, display),
          "transfer");
}

double kiBps(double secondsTaken) {
    return kImageBytes / 1024.0 / secondsTaken;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
    if (rounds < 1)
        fail("usage: update_bench [rounds]");

    // A module takes one host link at a time: one for the raw client, one for the link.
    tandril::sim::ModuleConfig config;
    config.heartbeatMs = 0;
    auto rawModule = startModule(config);
    config.serial += 1;
    auto linkModule = startModule(config);
    RawClient raw(rawModule->port());
    auto module = connectModule(*linkModule, config.serial);

    const Bytes loader = blockOf(0x10000000, kLoaderBytes, 1);
    const Bytes firmware = blockOf(0x00004000, kImageBytes, 2);
    QuietDisplay display;
    RawUpgrade rawUpgrade(raw);

    std::vector<double> rawS, plainS, ueiS, plainShare, ueiFactor, rawSwitches, plainSwitches,
        rawCpu, plainCpu;
    for (int round = 0; round < rounds; round++) {
        const long requestsBefore = rawUpgrade.requests();
        const long before = contextSwitches();
        const double cpuBefore = cpuSeconds();
        rawS.push_back(seconds([&] { rawUpgrade.run(loader, firmware); }));
        const long between = contextSwitches();
        const double cpuBetween = cpuSeconds();
        plainS.push_back(seconds([&] { linkUpgrade(*module, false, loader, firmware, display); }));
        rawCpu.push_back(cpuBetween - cpuBefore);
        plainCpu.push_back(cpuSeconds() - cpuBetween);
        // Both sides make the same requests.
        const double requests = double(rawUpgrade.requests() - requestsBefore);
        rawSwitches.push_back((between - before) / requests);
        plainSwitches.push_back((contextSwitches() - between) / requests);
        rawCpu.back() *= 1e6 / requests;
        plainCpu.back() *= 1e6 / requests;
        ueiS.push_back(seconds([&] { linkUpgrade(*module, true, loader, firmware, display); }));
        plainShare.push_back(rawS.back() / plainS.back());
        ueiFactor.push_back(plainS.back() / ueiS.back());
    }

    std::printf("medians of %d rounds, %zu KiB image, INIT to the last WRITE\n", rounds,
                kImageBytes / 1024);
    std::printf("plain mode, raw client (baseline)    %8.1f ms  %8.1f KiB/s\n", median(rawS) * 1e3,
                kiBps(median(rawS)));
    std::printf("plain mode, through the link         %8.1f ms  %8.1f KiB/s\n",
                median(plainS) * 1e3, kiBps(median(plainS)));
    std::printf("UEI data, pooled writes, link        %8.1f ms  %8.1f KiB/s\n", median(ueiS) * 1e3,
                kiBps(median(ueiS)));
    std::printf("plain mode, link / raw throughput    %8.1f %%  (goal: at least 60 %%)\n",
                100 * median(plainShare));
    std::printf("context switches per request         %8.2f raw client, %.2f link\n",
                median(rawSwitches), median(plainSwitches));
    std::printf("UEI pooled / plain mode, link        %8.2f x  (goal: at least 3)\n",
                median(ueiFactor));
    if (median(rawS) >= median(plainS))
        fail("the raw client (%.1f ms) is not faster than the link (%.1f ms): it cannot be the "
             "link's "
             "baseline, the benchmark is broken",
             median(rawS) * 1e3, median(plainS) * 1e3);
    return 0;
}
