// Value streams of the virtual module: a 32-bit set of option 1 of the stream entity
// (command 93) starts or stops a stream of one option, and the module then sends that
// option's value by itself, at the rate of the set or its configured default.
#include <gtest/gtest.h>

#include "SimHost.h"
#include "Tandril2/common/vUEI.h"

using namespace tandril::sim;
using namespace tandril::sim::test;

namespace {

constexpr uint8_t kAddress = 6;

ModuleConfig quiet() {
    ModuleConfig c;
    c.address = kAddress;
    c.heartbeatMs = 0;
    c.streamRate = 20;
    return c;
}

// The set that streams `option` of the system entity into stream slot `slot`.
Bytes startStream(uint8_t slot, uint8_t option, uint8_t rate, uint8_t command = 3,
                  uint8_t index = 0) {
    return packet(kAddress,
                  {93, 0x81, static_cast<uint8_t>(0x20 | slot), command, option, index, rate});
}
Bytes stopStream(uint8_t slot) {
    return startStream(slot, 0, 0, 0);
}

bool isStreamPacket(const Bytes& p) {
    vPacket v{};
    v.check = vPACKET_CHECK;
    v.address = p[0];
    v.dataSize = p[1];
    std::copy(p.begin() + 2, p.end(), v.data);
    return vUEI_isStreamPacket(&v);
}

uint32_t valueOf(const Bytes& p) {
    return uint32_t(p[5]) << 24 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 8 | p[8];
}

// The next packet that is not a stream value; the stream values before it go to `values`.
std::optional<Bytes> nextAnswer(Host& host, std::vector<Bytes>& values) {
    for (;;) {
        auto p = host.receive();
        if (!p || !isStreamPacket(*p))
            return p;
        values.push_back(*p);
    }
}

class Streams : public ::testing::TestWithParam<Carrier> {};

TEST_P(Streams, StreamStartsAfterItsAcknowledgementAndEndsWithTheStop) {
    auto host = makeHost(GetParam(), quiet());
    ASSERT_EQ(host->ask(startStream(0, 22, 100)), packet(kAddress, {93, 0xC1, 0}));
    // The setting reads back as it was set.
    std::vector<Bytes> values;
    host->send(packet(kAddress, {93, 0x41, 0x20}));
    EXPECT_EQ(nextAnswer(*host, values), packet(kAddress, {93, 1, 0, 3, 22, 0, 100}));
    while (values.size() < 5) {
        host->pass(10);
        auto p = host->receive();
        ASSERT_TRUE(p.has_value()) << host->name();
        values.push_back(*p);
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const Bytes& v = values[i];
        ASSERT_TRUE(isStreamPacket(v)) << hex(v);
        // Address, size 7, the streamed option's command and option, its index with the
        // stream bit; the uptime value never goes back.
        EXPECT_EQ(Bytes(v.begin(), v.begin() + 5), (Bytes{kAddress, 7, 3, 22, 0x40})) << hex(v);
        if (i > 0) {
            EXPECT_GE(valueOf(v), valueOf(values[i - 1]));
        }
    }
    values.clear();
    host->send(stopStream(0));
    EXPECT_EQ(nextAnswer(*host, values), packet(kAddress, {93, 0xC1, 0}));
    host->pass(50);
    EXPECT_EQ(host->barrier(kAddress), std::vector<Bytes>{});
    EXPECT_EQ(host->ask(packet(kAddress, {93, 0x41, 0x20})),
              packet(kAddress, {93, 1, 0, 0, 0, 0, 0}));
}

TEST_P(Streams, RefusedStreamSetsAreAnsweredWithTheirError) {
    struct Case {
        const char* what;
        Bytes request; // data bytes after the address
        uint8_t replyOption, code;
    } cases[] = {
        {"unknown stream option", {93, 0x82, 0x20, 3, 22, 0, 0}, 0xC2, 29},
        {"slot 8", {93, 0x81, 0x28, 3, 22, 0, 0}, 0xC1, 26},
        {"a byte set", {93, 0x81, 0x20, 3}, 0xC1, 14},
        {"an entity the module lacks", {93, 0x81, 0x20, 60, 1, 0, 0}, 0xC1, 28},
        {"system entity 1", {93, 0x81, 0x20, 3, 22, 1, 0}, 0xC1, 26},
        {"unknown system option", {93, 0x81, 0x20, 3, 50, 0, 0}, 0xC1, 29},
        {"a byte value", {93, 0x81, 0x20, 3, 8, 0, 0}, 0xC1, 7},
        {"a subindexed value", {93, 0x81, 0x20, 3, 39, 0, 0}, 0xC1, 7},
        {"a bytes value", {93, 0x81, 0x20, 3, 32, 0, 0}, 0xC1, 7},
        {"a call", {93, 0x81, 0x20, 3, 11, 0, 0}, 0xC1, 7},
    };
    auto host = makeHost(GetParam(), quiet());
    for (const auto& c : cases)
        EXPECT_EQ(host->ask(packet(kAddress, c.request)),
                  packet(kAddress, {93, c.replyOption,
                                    static_cast<uint8_t>((c.request[2] & 0x1F) | 0x80), c.code}))
            << c.what;
    // Nothing streams after a refusal.
    host->pass(100);
    EXPECT_EQ(host->barrier(kAddress), std::vector<Bytes>{});
}

INSTANTIATE_TEST_SUITE_P(Carriers, Streams,
                         ::testing::Values(Carrier::Core, Carrier::Tcp, Carrier::Pty),
                         [](const auto& info) { return std::string(carrierName(info.param)); });

// The in-process carrier's clock is driven by hand, so rates and values are exact.
struct StreamRun {
    std::vector<Bytes> values, heartbeats;
};
StreamRun collect(CoreHost& host, unsigned ms) {
    host.pass(ms);
    StreamRun run;
    for (const Bytes& p : host.out)
        (isStreamPacket(p) ? run.values : run.heartbeats).push_back(p);
    host.out.clear();
    return run;
}

TEST(StreamTiming, RateComesFromTheSetOrTheModuleDefault) {
    struct Case {
        uint8_t rate;
        size_t valuesInOneSecond; // the first value goes out at once, the rest each period
    } cases[] = {{0, 1 + 20}, {1, 1 + 1}, {50, 1 + 50}, {255, 1 + 255}};
    for (const auto& c : cases) {
        CoreHost host(quiet());
        host.send(startStream(3, 22, c.rate));
        ASSERT_EQ(host.receive(), packet(kAddress, {93, 0xC1, 3}));
        StreamRun run = collect(host, 1000);
        EXPECT_EQ(run.values.size(), c.valuesInOneSecond) << int(c.rate);
        EXPECT_TRUE(run.heartbeats.empty());
    }
}

TEST(StreamTiming, SlotsStreamSideBySideWithTheHeartbeatsAsConfigured) {
    ModuleConfig c = quiet();
    c.heartbeatMs = 100;
    CoreHost host(c);
    host.send(startStream(0, 22, 10));
    host.send(startStream(1, 27, 5));
    host.pass(1);
    host.out.clear();
    StreamRun run = collect(host, 1000);
    EXPECT_EQ(run.heartbeats.size(), 10u);
    for (const Bytes& h : run.heartbeats)
        EXPECT_EQ(Bytes(h.begin(), h.begin() + 3), (Bytes{kAddress, 2, 0}));
    size_t uptime = 0, temperature = 0;
    for (const Bytes& v : run.values) {
        if (v[3] == 22) {
            ++uptime;
            // Milliseconds since the link came up: every 100 ms.
            EXPECT_EQ(valueOf(v), 100 * uptime);
        } else {
            ++temperature;
            EXPECT_EQ(v[3], 27);
            // 24 to 26 degrees, in thousandths.
            EXPECT_GE(valueOf(v), 24000u);
            EXPECT_LE(valueOf(v), 26000u);
        }
    }
    EXPECT_EQ(uptime, 10u);
    EXPECT_EQ(temperature, 5u);

    // A second start in a slot replaces its stream.
    host.send(startStream(1, 9, 10));
    EXPECT_EQ(host.receive(), packet(kAddress, {93, 0xC1, 1}));
    run = collect(host, 100);
    size_t serial = 0;
    for (const Bytes& v : run.values) {
        EXPECT_NE(v[3], 27);
        serial += v[3] == 9 && valueOf(v) == c.serial;
    }
    EXPECT_GE(serial, 1u);
}

TEST(StreamTiming, StreamsEndWithTheHostLink) {
    CoreHost host(quiet());
    host.send(startStream(0, 22, 100));
    host.core.tick(host.now);
    host.out.clear();
    host.core.linkDown();
    ASSERT_TRUE(host.core.linkUp(host.now));
    EXPECT_TRUE(collect(host, 200).values.empty());
    EXPECT_EQ(host.ask(packet(kAddress, {93, 0x41, 0x20})),
              packet(kAddress, {93, 1, 0, 0, 0, 0, 0}));
}

TEST(StreamTiming, ModuleBehindARouterStreamsOverTheRoutersLink) {
    ModuleConfig c = quiet();
    c.address = 4;
    ModuleConfig sub = quiet();
    sub.address = kAddress;
    c.subModules.push_back(sub);
    CoreHost host(c);
    host.send(startStream(0, 9, 10));
    EXPECT_EQ(host.receive(), packet(kAddress, {93, 0xC1, 0}));
    StreamRun run = collect(host, 300);
    ASSERT_EQ(run.values.size(), 4u);
    EXPECT_EQ(run.values[0], packet(kAddress, {3, 9, 0x40, 0x00, 0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(host.state()["subModules"][0]["streamValues"], 4);
}

} // namespace
