// What serving a module costs, all on loopback:
//  - round trip of one request (put, answer, await) through the shared-device server,
//    against a direct link to a module of the same kind, in alternating rounds: for the
//    holding process's own client link (a default-configured Module) and for another
//    client's link to the same server (as a program that found the server would make);
//  - the round trip of a bare ZeroMQ echo (a DEALER to a ROUTER that sends each frame
//    back, over loopback TCP, no module): what any served request pays for the wire
//    alone, so that direct + echo is the least a served round trip can take;
//  - streamed values delivered per second to 1 and to 8 clients of one server while
//    the module streams from all its slots, and the share of them that arrived.
// Prints one line per figure, with the aim beside each ratio: another client's round
// trip at most 3x the direct link's (moonshot 2x), at most 8 context switches per served
// request, the holder's own client link at most 1.5x.
// Run it in a network namespace of its own (the server answers the local multicast
// query on the loopback interface): unshare -n sh -c 'ip link set lo up; server_bench'.
#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vLink.h"
#include "Tandril2/common/vUEI.h"
#include "Tandril2/objects/Link.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/share/vServing.h"

using namespace tandril::bench;

namespace {

constexpr int kRoundTrips = 400;
constexpr int kDefaultRounds = 7;
constexpr uint8_t kStreamCommand = 93;
constexpr int kStreamSlots = 8;
constexpr uint8_t kStreamRate = 250; // values per second and slot, the most a set can ask
constexpr double kStreamSeconds = 2.0;

// The get of the serial number (system option 9) to module address 2.
const Bytes kRequest = {2, 3, cmdSYSTEM, 9 | ueiOPTION_GET, ueiSPECIFIER_HOST};

uint8_t sSerialReply(const vPacket* packet, void*) {
    return packet->dataSize == 7 && packet->data[0] == cmdSYSTEM && packet->data[1] == 9;
}

// kRoundTrips requests through the link; microseconds each.
double roundTrips(int32_t id) {
    vPacket* request = vPacket_CreateWithData(kRequest[0], kRequest[1], kRequest.data() + 2);
    double us = seconds([&] {
                    for (int i = 0; i < kRoundTrips; i++) {
                        vLink_PutPacket(id, request);
                        vPacket* reply = vLink_AwaitFirst(id, sSerialReply, nullptr, 3000);
                        if (reply == nullptr)
                            fail("round trip %d on link %d: no reply", i, id);
                        vPacket_Destroy(&reply);
                    }
                }) *
                1e6 / kRoundTrips;
    vPacket_Destroy(&request);
    return us;
}

// The set of stream slot `slot`: stream system option 22 (uptime) at kStreamRate.
Bytes streamSet(int slot) {
    return {2,  7, kStreamCommand, 0x81, static_cast<uint8_t>(0x20 | slot), cmdSYSTEM,
            22, 0, kStreamRate};
}

// A client program on the frontend: enables streaming and counts stream packets.
class StreamClient {
public:
    explicit StreamClient(uint16_t port) {
        socket_ = zsock_new(ZMQ_DEALER);
        zsock_set_linger(socket_, 0);
        zsock_set_rcvhwm(socket_, 100000);
        zsock_connect(socket_, "tcp://127.0.0.1:%u", port);
    }
    ~StreamClient() { zsock_destroy(&socket_); }
    void send(const Bytes& frame) {
        zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0);
    }
    // Counts the stream packets in the frames that come within `ms`.
    long countFor(int ms) {
        long values = 0;
        zsock_set_rcvtimeo(socket_, 20);
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            zframe_t* frame = zframe_recv(socket_);
            if (frame == nullptr)
                continue;
            const uint8_t* data = zframe_data(frame);
            for (size_t at = 0; at + 2 <= zframe_size(frame); at += 2u + data[at + 1]) {
                vPacket packet{};
                packet.check = vPACKET_CHECK;
                packet.address = data[at];
                packet.dataSize = data[at + 1];
                std::copy(data + at + 2,
                          data + at + 2 + std::min<size_t>(packet.dataSize, vPACKET_MAX_DATA),
                          packet.data);
                values += vUEI_isStreamPacket(&packet);
            }
            zframe_destroy(&frame);
        }
        return values;
    }

private:
    zsock_t* socket_ = nullptr;
};

// The bare ZeroMQ round trip: a ROUTER thread that sends every frame back and a DEALER
// that waits for each; microseconds per round trip and context switches per round trip.
class Echo {
public:
    Echo() {
        router_ = zsock_new(ZMQ_ROUTER);
        int port = zsock_bind(router_, "tcp://127.0.0.1:*");
        dealer_ = zsock_new(ZMQ_DEALER);
        zsock_set_linger(dealer_, 0);
        zsock_connect(dealer_, "tcp://127.0.0.1:%d", port);
        thread_ = std::thread([this] {
            while (zmsg_t* message = zmsg_recv(router_)) {
                bool last = zframe_size(zmsg_last(message)) == 0; // the empty frame ends it
                zmsg_send(&message, router_);
                if (last)
                    break;
            }
        });
    }
    ~Echo() {
        zmq_send(zsock_resolve(dealer_), "", 0, 0);
        thread_.join();
        zsock_destroy(&dealer_);
        zsock_destroy(&router_);
    }
    double roundTrips(double* switches) {
        long before = contextSwitches();
        double us = seconds([&] {
                        for (int i = 0; i < kRoundTrips; i++) {
                            zmq_send(zsock_resolve(dealer_), kRequest.data(), kRequest.size(), 0);
                            uint8_t answer[64];
                            if (zmq_recv(zsock_resolve(dealer_), answer, sizeof answer, 0) < 0)
                                fail("echo %d: no answer", i);
                        }
                    }) *
                    1e6 / kRoundTrips;
        *switches = double(contextSwitches() - before) / kRoundTrips;
        return us;
    }

private:
    zsock_t* router_ = nullptr;
    zsock_t* dealer_ = nullptr;
    std::thread thread_;
};

// Values per second each of `count` clients received while all slots streamed.
std::vector<double> fanOut(uint16_t port, int count) {
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (int i = 0; i < count; i++) {
        clients.push_back(std::make_unique<StreamClient>(port));
        clients.back()->send(streamSet(0)); // any set of option 1 makes a streaming client
    }
    for (int slot = 0; slot < kStreamSlots; slot++)
        clients[0]->send(streamSet(slot));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the streams start
    std::vector<std::thread> threads;
    std::vector<double> rates(count);
    for (int i = 0; i < count; i++)
        threads.emplace_back([&, i] {
            rates[i] =
                clients[i]->countFor(static_cast<int>(kStreamSeconds * 1000)) / kStreamSeconds;
        });
    for (auto& t : threads)
        t.join();
    Bytes stop = streamSet(0);
    for (int slot = 0; slot < kStreamSlots; slot++) {
        stop[4] = static_cast<uint8_t>(0x20 | slot);
        stop[5] = 0; // command 0 ends the slot
        clients[0]->send(stop);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return rates;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : kDefaultRounds;
    if (rounds < 1)
        fail("usage: server_bench [rounds]");
    zsys_handler_set(nullptr);
    tandril::sim::ModuleConfig config;
    config.address = 2;
    config.heartbeatMs = 0;
    auto directModule = startModule(config);
    auto direct = connectModule(*directModule, config.serial);
    config.serial += 1;
    auto servedModule = startModule(config);
    auto served = connectModule(*servedModule, config.serial, Route::Served);

    vEtherConfig where;
    served->getConfig(&where);
    int32_t directId = direct->getLink()->getLinkId();
    int32_t ownId = served->getLink()->getLinkId();
    int32_t otherId = vLink_CreateClient(where.networkInterface, where.port, 0);
    if (otherId == 0)
        fail("no client link to the server on port %u", where.port);
    roundTrips(directId); // warm up
    roundTrips(ownId);
    roundTrips(otherId);
    Echo echo;
    double ignored = 0;
    echo.roundTrips(&ignored); // warm up
    std::vector<double> directUs, ownUs, otherUs, ownRatio, otherRatio, directSwitches,
        otherSwitches, echoUs, echoSwitches, floorRatio;
    for (int round = 0; round < rounds; round++) {
        long before = contextSwitches();
        directUs.push_back(roundTrips(directId));
        long between = contextSwitches();
        otherUs.push_back(roundTrips(otherId));
        directSwitches.push_back(double(between - before) / kRoundTrips);
        otherSwitches.push_back(double(contextSwitches() - between) / kRoundTrips);
        ownUs.push_back(roundTrips(ownId));
        double switches = 0;
        echoUs.push_back(echo.roundTrips(&switches));
        echoSwitches.push_back(switches);
        floorRatio.push_back((directUs.back() + echoUs.back()) / directUs.back());
        otherRatio.push_back(otherUs.back() / directUs.back());
        ownRatio.push_back(ownUs.back() / directUs.back());
    }
    vLink_Destroy(&otherId);

    const double produced = kStreamSlots * double(kStreamRate);
    std::vector<double> one = fanOut(where.port, 1);
    std::vector<double> eight = fanOut(where.port, 8);
    double eightTotal = 0, eightLeast = eight[0];
    for (double r : eight) {
        eightTotal += r;
        eightLeast = std::min(eightLeast, r);
    }

    printf("medians of %d rounds\n", rounds);
    printf("round trip, direct link             %8.1f us  (baseline)\n", median(directUs));
    printf("round trip, another client's link   %8.1f us\n", median(otherUs));
    printf("round trip, the holder's own link   %8.1f us\n", median(ownUs));
    printf("round trip, bare ZeroMQ echo         %8.1f us  (%.2f context switches)\n",
           median(echoUs), median(echoSwitches));
    printf("ratio another client / direct       %8.2f  (aim: at most 3, moonshot 2; direct + "
           "echo alone: %.2f)\n",
           median(otherRatio), median(floorRatio));
    printf("ratio holder's own link / direct    %8.2f  (aim: at most 1.5)\n", median(ownRatio));
    printf("context switches per round trip     %8.2f direct, %.2f another client's  (aim: at "
           "most 8)\n",
           median(directSwitches), median(otherSwitches));
    printf("module streaming                    %8.0f values/s nominal (%d slots at %d/s)\n",
           produced, kStreamSlots, kStreamRate);
    printf("stream fan-out, 1 client            %8.0f values/s\n", one[0]);
    printf("stream fan-out, 8 clients           %8.0f values/s in all, the slowest client %.0f "
           "(%.0f %% of what 1 client gets)\n",
           eightTotal, eightLeast, eightLeast / one[0] * 100);
    return 0;
}
