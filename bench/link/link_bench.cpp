// How much the link engine costs on top of the transport it uses, all on loopback:
//  - round trip of one command packet (put, module answer, await) through a link,
//    against a raw client asking a virtual module the same question straight over a
//    socket;
//  - throughput of a 64 KiB UEI byte transfer (a set and its acknowledgement), with
//    and without pooled writes, and of a raw client writing the same packets in the
//    pooled writes' 4 KiB pieces (the module's own work bounds all three);
//  - processor time of an idle connected link.
// Prints one line per figure and the ratios with their goals: a link round trip at
// most 2x the raw client's, and an idle link under 1 % of a core. A raw client that
// is not faster than the link cannot bound it: the benchmark then says so and fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "BenchSupport.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vLink.h"
#include "Tandril2/common/vUEI.h"
#include "Tandril2/objects/Entity.h"
#include "Tandril2/objects/Link.h"

using namespace tandril::bench;

namespace {

constexpr int kRoundTrips = 400;
constexpr int kDefaultRounds = 9;
constexpr size_t kTransferSize = 65536;
// The most a pooled write carries: 136 packets of 30 bytes.
constexpr size_t kPooledWrite = 4080;

// The get of the serial number (system option 9) to module address 2, and its reply
// of 7 data bytes.
const Bytes kRequest = {2, 3, cmdSYSTEM, 9 | ueiOPTION_GET, ueiSPECIFIER_HOST};

// kRoundTrips requests written and replies read by the raw client; microseconds each.
double socketRoundTrips(RawClient& raw) {
    const uint8_t reply[2] = {cmdSYSTEM, 9};
    uint8_t data[28];
    return seconds([&] {
               for (int i = 0; i < kRoundTrips; i++) {
                   raw.send(kRequest.data(), kRequest.size());
                   raw.awaitPacket(reply, sizeof reply, data);
               }
           }) *
           1e6 / kRoundTrips;
}

uint8_t sSerialReply(const vPacket* packet, void*) {
    return packet->dataSize == 7 && packet->data[0] == cmdSYSTEM && packet->data[1] == 9;
}

double linkRoundTrips(int32_t id) {
    vPacket* request = vPacket_CreateWithData(kRequest[0], kRequest[1], kRequest.data() + 2);
    double us = seconds([&] {
                    for (int i = 0; i < kRoundTrips; i++) {
                        vLink_PutPacket(id, request);
                        vPacket* reply = vLink_AwaitFirst(id, sSerialReply, nullptr, 1000);
                        if (reply == nullptr)
                            fail("link round trip %d: no reply", i);
                        vPacket_Destroy(&reply);
                    }
                }) *
                1e6 / kRoundTrips;
    vPacket_Destroy(&request);
    return us;
}

// The packets of a 64 KiB set of upgrade option 10, serialised back to back.
Bytes transferPackets(const Bytes& image) {
    uei record{};
    record.module = 2;
    record.command = cmdUPGRADE;
    record.option = 10 | ueiOPTION_SET;
    record.specifier = ueiSPECIFIER_HOST;
    record.type = ueiTypeBytes;
    record.value.bytes = const_cast<uint8_t*>(image.data());
    record.bytesSize = image.size();
    Bytes all;
    vPacket* packet = vPacket_Create();
    for (size_t i = 0; i < vUEI_BytesPacketCount(image.size()); i++) {
        vUEI_EncodeBytesPacket(&record, i, packet);
        uint8_t bytes[vPACKET_MAX_SERIAL];
        size_t length = 0;
        vPacket_GetBytes(packet, bytes, sizeof bytes, &length);
        all.insert(all.end(), bytes, bytes + length);
    }
    vPacket_Destroy(&packet);
    return all;
}

// One transfer written on a plain socket in pooled-write pieces and its
// acknowledgement read; MB/s.
double rawTransfer(RawClient& raw, const Bytes& wire) {
    const uint8_t ack[2] = {cmdUPGRADE, 10 | ueiOPTION_ACK};
    uint8_t data[28];
    return kTransferSize / seconds([&] {
               for (size_t done = 0; done < wire.size(); done += kPooledWrite)
                   raw.send(wire.data() + done, std::min(kPooledWrite, wire.size() - done));
               raw.awaitPacket(ack, sizeof ack, data);
           }) /
           1e6;
}

double linkTransfer(Vornic::Tandril::Module& module, const Bytes& image, bool pooled) {
    module.getLink()->enablePooledPackets(pooled);
    Vornic::Tandril::EntityClass upgrade;
    upgrade.init(&module, cmdUPGRADE, 0);
    return kTransferSize / seconds([&] {
               if (vErr result = upgrade.setUEIBytes(10, image.data(), image.size());
                   result != vErrNone)
                   fail("transfer: %s", vError_GetErrorText(result));
           }) /
           1e6;
}

// Processor time of the whole process while the calling thread sleeps, in percent of
// one core.
double idleShare() {
    double cpuBefore = cpuSeconds();
    double elapsed = seconds([] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
    return (cpuSeconds() - cpuBefore) / elapsed * 100;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
    if (rounds < 1)
        fail("usage: link_bench [rounds]");
    tandril::sim::ModuleConfig config;
    config.address = 2;
    config.heartbeatMs = 0;
    // A module takes one host link at a time: one for the raw client, one for the link.
    auto rawModule = startModule(config);
    config.serial += 1;
    auto linkModule = startModule(config);

    double modulesAlone = idleShare();
    auto module = connectModule(*linkModule, config.serial);
    int32_t id = module->getLink()->getLinkId();
    // Idle: nothing but the link's own threads (and the modules') for two seconds.
    double withLink = idleShare();

    RawClient raw(rawModule->port());
    std::vector<double> rawUs, linkUs, toRaw, rawSwitches, linkSwitches, rawCpuUs, linkCpuUs;
    linkRoundTrips(id); // warm up
    for (int round = 0; round < rounds; round++) {
        const long before = contextSwitches();
        const double cpuBefore = cpuSeconds();
        rawUs.push_back(socketRoundTrips(raw));
        const long between = contextSwitches();
        const double cpuBetween = cpuSeconds();
        linkUs.push_back(linkRoundTrips(id));
        rawSwitches.push_back(double(between - before) / kRoundTrips);
        linkSwitches.push_back(double(contextSwitches() - between) / kRoundTrips);
        rawCpuUs.push_back((cpuBetween - cpuBefore) * 1e6 / kRoundTrips);
        linkCpuUs.push_back((cpuSeconds() - cpuBetween) * 1e6 / kRoundTrips);
        toRaw.push_back(linkUs.back() / rawUs.back());
    }

    Bytes image(kTransferSize);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i);
    const Bytes wire = transferPackets(image);
    std::vector<double> rawMBps, plainMBps, pooledMBps, plainRatio, pooledRatio;
    for (int round = 0; round < rounds; round++) {
        rawMBps.push_back(rawTransfer(raw, wire));
        plainMBps.push_back(linkTransfer(*module, image, false));
        pooledMBps.push_back(linkTransfer(*module, image, true));
        plainRatio.push_back(rawMBps.back() / plainMBps.back());
        pooledRatio.push_back(rawMBps.back() / pooledMBps.back());
    }

    printf("medians of %d rounds\n", rounds);
    printf("round trip, raw client to module    %8.1f us  (baseline)\n", median(rawUs));
    printf("round trip, through the link        %8.1f us\n", median(linkUs));
    printf("ratio link / raw client to module   %8.2f  (goal: at most 2)\n", median(toRaw));
    printf("context switches per round trip     %8.2f raw client, %.2f link\n", median(rawSwitches),
           median(linkSwitches));
    printf(
        "processor time per round trip       %8.1f us raw client, %.1f us link (module included)\n",
        median(rawCpuUs), median(linkCpuUs));
    printf("64 KiB UEI set, raw client          %8.2f MB/s  (4 KiB writes)\n", median(rawMBps));
    printf("64 KiB UEI set, link                %8.2f MB/s  (raw / link %.2f)\n", median(plainMBps),
           median(plainRatio));
    printf("64 KiB UEI set, link, pooled writes %8.2f MB/s  (raw / link %.2f)\n",
           median(pooledMBps), median(pooledRatio));
    printf("idle, virtual modules alone         %8.3f %% of one core\n", modulesAlone);
    printf("idle, with a connected link         %8.3f %% of one core\n", withLink);
    printf("idle connected link's own share     %8.3f %% of one core (goal: under 1)\n",
           withLink - modulesAlone);
    if (median(toRaw) <= 1)
        fail(
            "the raw client's round trip (%.1f us) is not shorter than the link's (%.1f us), so it "
            "bounds nothing: the benchmark is broken, or a busy machine woke the sleeping raw "
            "client "
            "late (see the context switches; run it again)",
            median(rawUs), median(linkUs));
    return 0;
}
