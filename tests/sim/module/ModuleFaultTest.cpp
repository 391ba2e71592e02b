// Fault knobs, heartbeats and hostile input, on the core with a hand-driven clock so
// that every timing is exact.
#include <random>

#include <gtest/gtest.h>

#include "SimHost.h"

using namespace tandril::sim;
using namespace tandril::sim::test;

namespace {

// Heartbeats are off so that no unsolicited packet lands in the output the tests inspect, and the
// 200 ms reboot offline time is the delay the disconnect test expects between a drop and the
// module's return.
ModuleConfig base() {
    ModuleConfig c;
    c.heartbeatMs = 0;
    c.rebootOfflineMs = 200;
    return c;
}

// The magic goes to address 0xAD with no data, and the module answers with an empty packet from
// address 2, the address every request in these tests is sent to.
const Bytes kMagic{0xAD, 0};
const Bytes kMagicAnswer{2, 0};

// With dropAnswer = 2, the second answer (the model read) is never sent, so the address read's
// answer (value 2) is followed directly by the serial read's answer (value 0x00A1B2C3), and
// nothing comes after that.
TEST(ModuleFaults, DropSkipsExactlyTheNthAnswer) {
    ModuleConfig c = base();
    c.faults.dropAnswer = 2;
    CoreHost host(c);
    host.send(packet(2, {3, 0x41, 0x20})); // answer 1
    host.send(packet(2, {3, 0x48, 0x20})); // answer 2: dropped
    host.send(packet(2, {3, 0x49, 0x20})); // answer 3
    EXPECT_EQ(host.receive(), packet(2, {3, 1, 0, 2}));
    EXPECT_EQ(host.receive(), packet(2, {3, 9, 0, 0x00, 0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(host.receive(), std::nullopt);
}

// With delayAnswer = 1, the magic's answer is held for 50 ms and the next answer waits behind it.
// tick reports now + 50 as its next wake time, nothing leaves after 49 ms, and both answers leave
// in order at 50 ms.
TEST(ModuleFaults, DelayHoldsTheNthAnswerAndKeepsLaterOnesBehindIt) {
    ModuleConfig c = base();
    c.faults.delayAnswer = 1;
    c.faults.delayMs = 50;
    CoreHost host(c);
    host.send(kMagic);
    host.send(packet(2, {3, 0x41, 0x20}));
    EXPECT_EQ(host.receive(), std::nullopt);
    EXPECT_EQ(host.core.tick(host.now), host.now + std::chrono::milliseconds(50));
    host.pass(49);
    EXPECT_TRUE(host.out.empty());
    host.pass(1);
    EXPECT_EQ(host.receive(), kMagicAnswer);
    EXPECT_EQ(host.receive(), packet(2, {3, 1, 0, 2}));
    // Only once.
    EXPECT_EQ(host.ask(kMagic), kMagicAnswer);
}

// out is filled while the request is being handled, so a test can read an answer without advancing
// the clock.
TEST(ModuleFaults, AnswersLeaveDuringTheRequestNotOnALaterTick) {
    CoreHost host(base());
    host.send(kMagic);
    EXPECT_EQ(host.out.size(), 1u); // emitted from within receive(), before any tick
}

// A firmware phase on a module whose loader is running: PREPARE at 0x100.
CoreHost& loaded(CoreHost& host) {
    // These three requests start the loader and prepare address 0x100, which leaves the module
    // ready to take data.
    host.send(packet(2, {95, 0}));
    host.send(packet(2, {95, 2}));
    host.send(packet(2, {95, 3, 0, 0, 0, 1, 0}));
    // The setup answers are discarded so that each caller sees only the answers to its own
    // requests.
    host.out.clear();
    return host;
}

// With wrongDataCount = 2, the second DATA reports 25 instead of 26 and keeps none of its bytes.
// Sending b again then reports 26, so the loader's sum covers a and b once each and pending is 26
// + 26 = 52.
TEST(ModuleFaults, WrongDataCountTakesNothingSoTheRepeatCountsOnce) {
    ModuleConfig c = base();
    c.faults.wrongDataCount = 2;
    CoreHost host(c);
    loaded(host);
    const Bytes a = pattern(26, 1), b = pattern(26, 2);
    // A DATA packet is command 95, option 1 and the bytes, so 26 bytes give a data size of 2 + 26
    // = 28, the largest size a packet may have.
    auto data = [](const Bytes& bytes) {
        Bytes d{95, 1};
        d.insert(d.end(), bytes.begin(), bytes.end());
        return packet(2, d);
    };
    EXPECT_EQ(host.ask(data(a)), packet(2, {95, 1, 26}));
    EXPECT_EQ(host.ask(data(b)), packet(2, {95, 1, 25}));
    EXPECT_EQ(host.ask(data(b)), packet(2, {95, 1, 26}));
    // The expected sum is the plain byte sum of both pieces, each counted once.
    uint32_t sum = 0;
    for (uint8_t x : a)
        sum += x;
    for (uint8_t x : b)
        sum += x;
    EXPECT_EQ(host.core.loader().sum(), sum);
    EXPECT_EQ(host.core.loader().pending(), 52u);
}

// The piece 0x10, 0x20 sums to 0x30. With wrongSum = 1, the first sum request reports 0x31 and the
// second reports the true 0x30.
TEST(ModuleFaults, WrongSumIsOffByOneOnce) {
    ModuleConfig c = base();
    c.faults.wrongSum = 1;
    CoreHost host(c);
    loaded(host);
    host.send(packet(2, {95, 1, 0x10, 0x20}));
    host.out.clear();
    EXPECT_EQ(host.ask(packet(2, {95, 4})), packet(2, {95, 7, 0, 0, 0, 0, 0x31}));
    EXPECT_EQ(host.ask(packet(2, {95, 4})), packet(2, {95, 7, 0, 0, 0, 0, 0x30}));
}

// With refuseWrite = 1, the first WRITE of 3 bytes gets status 1 and stores nothing at 0x100. The
// next piece, {4, 5}, is written with status 0, so the bytes 1, 2, 3 refused earlier do not appear
// in the firmware.
TEST(ModuleFaults, RefusedWriteWritesNothingAndTheNextPieceGoesThrough) {
    ModuleConfig c = base();
    c.faults.refuseWrite = 1;
    CoreHost host(c);
    loaded(host);
    host.send(packet(2, {95, 1, 1, 2, 3}));
    host.out.clear();
    EXPECT_EQ(host.ask(packet(2, {95, 5, 0, 3})), packet(2, {95, 7, 1}));
    EXPECT_TRUE(host.core.loader().firmware().at(0x100).bytes.empty());
    host.send(packet(2, {95, 1, 4, 5}));
    host.out.clear();
    EXPECT_EQ(host.ask(packet(2, {95, 5, 0, 2})), packet(2, {95, 7, 0}));
    EXPECT_EQ(host.core.loader().firmware().at(0x100).bytes, (Bytes{4, 5}));
    // A WRITE whose size differs from what arrived is refused too.
    host.send(packet(2, {95, 1, 6}));
    host.out.clear();
    EXPECT_EQ(host.ask(packet(2, {95, 5, 0, 2})), packet(2, {95, 7, 1}));
}

// With noLoadEcho set, the load request draws no echo (the barrier finds no packet), but the
// loader still reports itself loaded.
TEST(ModuleFaults, NoLoadEchoStillStartsTheLoader) {
    ModuleConfig c = base();
    c.faults.noLoadEcho = true;
    CoreHost host(c);
    host.send(packet(2, {95, 0}));
    host.out.clear();
    host.send(packet(2, {95, 2}));
    EXPECT_EQ(host.barrier(2), std::vector<Bytes>{});
    EXPECT_TRUE(host.core.loader().loaded());
}

// With loadOfflineMs = 80, the load echo leaves before the link drops. A reconnect fails until 80
// ms have passed and then succeeds, and the loader is still loaded afterwards.
TEST(ModuleFaults, LoadCanLeaveTheBusAndComeBack) {
    ModuleConfig c = base();
    c.loadOfflineMs = 80;
    CoreHost host(c);
    host.send(packet(2, {95, 0}));
    host.out.clear();
    EXPECT_EQ(host.ask(packet(2, {95, 2})), packet(2, {95, 2})); // the echo goes out first
    ASSERT_EQ(host.drops.size(), 1u);
    EXPECT_FALSE(host.reconnect());
    host.pass(80);
    EXPECT_TRUE(host.reconnect());
    EXPECT_TRUE(host.core.loader().loaded());
}

// With disconnectAtData = 2, the module leaves the bus when the second data packet arrives. This
// holds for both plain DATA and UEI series.
TEST(ModuleFaults, DisconnectInTheMiddleOfATransfer) {
    struct Case {
        const char* what;
        bool uei;
    } cases[] = {{"plain", false}, {"uei", true}};
    for (const auto& k : cases) {
        ModuleConfig c = base();
        c.faults.disconnectAtData = 2;
        CoreHost host(c);
        loaded(host);
        Bytes first =
            k.uei ? packet(2, {95, 0x8A, 0x20, 1, 2, 3, 0x80}) : packet(2, {95, 1, 1, 2, 3});
        Bytes second = k.uei ? packet(2, {95, 0x8A, 0x20, 4, 5, 0x81}) : packet(2, {95, 1, 4, 5});
        host.send(first);
        host.send(second);
        // Only the plain first packet draws a count reply (3 bytes). In the UEI case the first
        // packet gets no reply here.
        if (!k.uei) {
            EXPECT_EQ(host.receive(), packet(2, {95, 1, 3})) << k.what;
        }
        EXPECT_EQ(host.receive(), std::nullopt) << k.what;
        ASSERT_EQ(host.drops.size(), 1u) << k.what;
        // The drop records its return time, which is now plus base()'s 200 ms reboot offline time.
        EXPECT_EQ(host.drops[0], host.now + std::chrono::milliseconds(200)) << k.what;
        // Away: nothing is answered, and the link cannot come up yet.
        host.send(kMagic);
        EXPECT_EQ(host.receive(), std::nullopt) << k.what;
        // After the full 200 ms the link comes back, and the module answers normally again.
        host.pass(200);
        EXPECT_TRUE(host.reconnect()) << k.what;
        EXPECT_EQ(host.ask(kMagic), kMagicAnswer) << k.what;
    }
}

// With garbageBefore = 2, the first magic produces no noise, and the second produces one noise
// packet ahead of its answer. Both answers still appear in out.
TEST(ModuleFaults, GarbageGoesOutRightBeforeTheNthAnswer) {
    ModuleConfig c = base();
    c.faults.garbageBefore = 2;
    CoreHost host(c);
    host.send(kMagic);
    EXPECT_TRUE(host.noise.empty());
    host.send(kMagic);
    ASSERT_EQ(host.noise.size(), 1u);
    // An odd first byte is an address no module has.
    EXPECT_EQ(host.noise[0][0] & 1, 1); // an odd address: a counting host notices
    EXPECT_EQ(host.out.size(), 2u);     // the answer itself still goes
}

// Heartbeats carry 0 and 1 in turn every 100 ms. The first gets the right answer 2, the second
// gets 1 instead of 3, and the third gets no answer. heartbeatsStopAfter = 3 ends them, and the
// stats count 3 sent, 1 answered, 1 wrong and 1 missed.
TEST(ModuleFaults, HeartbeatsAlternateAreCheckedAndCanStop) {
    ModuleConfig c = base();
    c.heartbeatMs = 100;
    c.faults.heartbeatsStopAfter = 3;
    CoreHost host(c);
    host.pass(100);
    EXPECT_EQ(host.receive(), packet(2, {0, 0}));
    host.send(packet(2, {0, 2})); // right answer
    host.pass(100);
    EXPECT_EQ(host.receive(), packet(2, {0, 1}));
    host.send(packet(2, {0, 1})); // wrong: the answer to a 1 is 3
    host.pass(100);
    EXPECT_EQ(host.receive(), packet(2, {0, 0}));
    // The third goes unanswered; after it, none are sent.
    host.pass(1000);
    EXPECT_EQ(host.receive(), std::nullopt);
    const auto& s = host.core.stats();
    EXPECT_EQ(s.heartbeatsSent, 3u);
    EXPECT_EQ(s.heartbeatsAnswered, 1u);
    EXPECT_EQ(s.heartbeatsWrong, 1u);
    EXPECT_EQ(s.heartbeatsMissed, 1u);
}

// 0x8B is a set of option 11 (0x80 | 11), and the acknowledgement 0xCB is 0xC0 | 11 with status 0.
// The link drops only after that acknowledgement has gone out.
TEST(ModuleFaults, ResetAcknowledgesThenDropsTheLink) {
    CoreHost host(base());
    EXPECT_EQ(host.ask(packet(2, {3, 0x8B, 0x20})), packet(2, {3, 0xCB, 0}));
    EXPECT_EQ(host.drops.size(), 1u);
    EXPECT_FALSE(host.core.linked());
}

// The WRITE size goes in two bytes, high byte first. For example, 256 becomes 1, 0 and 1024
// becomes 4, 0.
Bytes writeOf(size_t n) {
    return packet(2, {95, 5, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

// With a timing profile the WRITE status leaves once the piece is in flash, and a
// request made meanwhile is answered after it; a refused piece is answered at once.
TEST(ModuleTiming, WriteIsAnsweredOnceThePieceIsInFlash) {
    using std::chrono::microseconds;
    // programming is the expected delay before the WRITE status leaves. At 2 ms per 256 bytes, 100
    // bytes take 2000 × 100 / 256 = 781.25 µs, truncated to 781. At 40 ms per 256 bytes, 1024
    // bytes take 160 ms. A refused piece takes 0.
    struct Case {
        const char* name;
        const char* spec;
        size_t piece;
        Bytes status;
        microseconds programming;
    } cases[] = {
        {"no profile", "", 256, {95, 7, 0}, microseconds(0)},
        {"2 ms per 256 bytes, a full piece",
         "write-ms-per-256=2",
         256,
         {95, 7, 0},
         microseconds(2000)},
        {"2 ms per 256 bytes, a short piece",
         "write-ms-per-256=2",
         100,
         {95, 7, 0},
         microseconds(781)},
        {"a slow part, a long piece",
         "write-ms-per-256=40",
         1024,
         {95, 7, 0},
         microseconds(160000)},
        {"a refused piece", "write-ms-per-256=40,refuse-write=1", 256, {95, 7, 1}, microseconds(0)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ModuleConfig c = base();
        std::string error;
        // The spec string is applied to the config; the empty spec of the "no profile" case must
        // also be accepted.
        ASSERT_TRUE(applyModuleSpec(k.spec, c, error)) << error;
        CoreHost host(c);
        loaded(host);
        // The piece arrives as plain data packets before the WRITE that programs it.
        transfer(host, 2, pattern(k.piece, 4), false);
        host.send(writeOf(k.piece));
        // The magic is sent while the piece is programming, so its answer must queue behind the
        // WRITE status.
        host.send(kMagic);
        // While programming, out stays empty and tick names the end of programming as its next
        // wake time. A tick 1 ns earlier still releases nothing.
        if (k.programming.count() > 0) {
            EXPECT_TRUE(host.out.empty());
            EXPECT_EQ(host.core.tick(host.now), host.now + k.programming);
            host.core.tick(host.now + k.programming - std::chrono::nanoseconds(1));
            EXPECT_TRUE(host.out.empty());
            host.now += k.programming;
        }
        EXPECT_EQ(host.receive(), packet(2, k.status));
        EXPECT_EQ(host.receive(), kMagicAnswer);
    }
}

// What a host finds after REBOOT into the firmware it sent: the new build, the old one
// again (the write did not take), or no module at all, ever.
TEST(ModuleFaults, RebootOutcomes) {
    // builds lists the build a host reads after each reboot. Without a spec each reboot raises the
    // build by one from 1000. stays-old=N keeps the old build at the Nth reboot, and never-back=N
    // makes the module vanish at the Nth reboot.
    struct Case {
        const char* spec;
        std::vector<uint32_t> builds; // after each reboot; 0: the module never came back
    } cases[] = {
        {"", {1001, 1002}},    {"stays-old=1", {1000, 1001}}, {"stays-old=2", {1001, 1001}},
        {"never-back=1", {0}}, {"never-back=2", {1001, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.spec);
        ModuleConfig c = base();
        std::string error;
        ASSERT_TRUE(applyModuleSpec(k.spec, c, error)) << error;
        CoreHost host(c);
        // Each round loads 40 bytes, writes them, sends REBOOT ({95, 6}) and then waits 200 ms,
        // base()'s reboot offline time.
        for (uint32_t build : k.builds) {
            loaded(host);
            transfer(host, 2, pattern(40, 7), false);
            ASSERT_EQ(host.ask(writeOf(40)), packet(2, {95, 7, 0}));
            host.send(packet(2, {95, 6}));
            EXPECT_FALSE(host.core.linked());
            host.pass(200);
            if (build == 0) {
                EXPECT_FALSE(host.reconnect());
                // A module that never returns is still away a year later, and its drop carries the
                // largest time point as its return time.
                EXPECT_TRUE(host.core.away(host.now + std::chrono::hours(24 * 365)));
                EXPECT_EQ(host.drops.back(), Clock::time_point::max());
                break;
            }
            ASSERT_TRUE(host.reconnect());
            // The build sits in the last two bytes, high byte first. For example, 1001 = 0x03E9
            // gives 3, 0xE9.
            EXPECT_EQ(host.ask(packet(2, {73, 0xFF})),
                      packet(2, {73, 0xFF, 0, 0, static_cast<uint8_t>(build >> 8),
                                 static_cast<uint8_t>(build)}));
        }
    }
}

// A sub-module at address 8 lets junk reach routed addresses too. The generator has a fixed seed,
// so all 200 rounds of 1 to 300 random bytes repeat from run to run.
TEST(ModuleInput, HostileBytesNeverStopTheModule) {
    ModuleConfig c = base();
    c.subModules.push_back(base());
    c.subModules.back().address = 8;
    c.subModules.back().serial = 8;
    std::mt19937 random(1234);
    for (int round = 0; round < 200; ++round) {
        CoreHost host(c);
        Bytes junk(1 + random() % 300);
        for (auto& b : junk)
            b = static_cast<uint8_t>(random());
        host.send(junk);
        // A module that lost its place finds a packet boundary again once the line is quiet.
        host.pass(600);
        // Junk can hold a request that drops the link, so the test waits longer and reconnects
        // before checking that the magic is still answered.
        if (!host.core.linked()) {
            host.pass(1000);
            host.reconnect();
        }
        host.out.clear();
        ASSERT_EQ(host.ask(kMagic), kMagicAnswer) << "round " << round << ": " << hex(junk);
    }
}

// 3100 bytes in 24-byte packets take 130 packets. pending must equal the whole block, so the wrap
// from 127 back to 0 is not taken as a gap.
TEST(ModuleInput, LongByteSeriesWrapTheirSequenceNumbers) {
    CoreHost host(base());
    loaded(host);
    const Bytes block = pattern(3100, 5); // 130 packets: sequence numbers 0..127, then 0 and 1
    transfer(host, 2, block, true);
    EXPECT_EQ(host.core.loader().pending(), block.size());
}

// The request is fed one byte at a time, and no answer may appear until its last byte has arrived.
TEST(ModuleInput, SplitPacketsAreReassembled) {
    CoreHost host(base());
    const Bytes request = packet(2, {3, 0x49, 0x20});
    for (uint8_t b : request) {
        EXPECT_TRUE(host.out.empty());
        host.send({b});
    }
    EXPECT_EQ(host.receive(), packet(2, {3, 9, 0, 0x00, 0xA1, 0xB2, 0xC3}));
    // A size above 28 is no packet: the module drops it and takes what follows.
    host.send({2, 29});
    EXPECT_EQ(host.ask(kMagic), kMagicAnswer);
}

} // namespace
