// Value streaming in the object layer: the module's stream slots, the stream table
// behind getUEI, and callbacks, against the virtual module.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "ObjectsFixture.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/objects/Link.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"

using namespace Vornic::Tandril;
using tandril::test::directConfig;
using tandril::test::ModuleOverTcp;

namespace {

// Option numbers on cmdSYSTEM used by these tests. kWait bounds every wait for callback samples.
constexpr uint8_t kUptime = 22, kTemperature = 27, kSerial = 9, kModel = 8;
constexpr auto kWait = std::chrono::seconds(5);

// Every sample a callback was handed.
struct Samples {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<StreamSample> list;

    StreamCallback callback() {
        return [this](const StreamSample& sample) {
            std::lock_guard lock(mutex);
            list.push_back(sample);
            arrived.notify_all();
        };
    }
    // Returns false if fewer than count samples arrived within kWait; the predicate is checked
    // again on each wake-up.
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, kWait, [&] { return list.size() >= count; });
    }
    size_t size() {
        std::lock_guard lock(mutex);
        return list.size();
    }
};

// Binds the system entity only after the base SetUp has connected the module.
class Streaming : public ModuleOverTcp {
protected:
    void SetUp() override {
        ModuleOverTcp::SetUp();
        system.init(&module, 0);
    }
    // Option 1 of a stream slot, as the module holds it.
    uint32_t slotSetting(uint8_t slot) {
        EntityClass stream;
        stream.init(&module, cmdSTREAM, slot);
        // A value the module never returns here, so a failed read cannot pass for a cleared slot
        // (0).
        uint32_t setting = 0xDEAD;
        EXPECT_EQ(stream.getUEI32(1, &setting), vErrNone);
        return setting;
    }
    void setSlot(uint8_t slot, uint32_t setting) {
        EntityClass stream;
        stream.init(&module, cmdSTREAM, slot);
        ASSERT_EQ(stream.setUEI32(1, setting), vErrNone);
    }
    SystemClass system;
};

TEST_F(Streaming, CallbackGetsEveryValueAndGetAnswersFromTheTable) {
    Samples samples;
    ASSERT_EQ(system.registerOptionCallback(kUptime, samples.callback()), vErrNone);
    ASSERT_EQ(system.setStreamEnabled(kUptime, true, 1), vErrNone);
    // One value a second, the first at once: time enough to read it twice.
    ASSERT_TRUE(samples.waitFor(1));
    const StreamSample first = samples.list[0];
    EXPECT_EQ(first.key, (StreamKey{config.address, cmdSYSTEM, kUptime, 0, 0}));
    EXPECT_EQ(first.width, 4);
    EXPECT_EQ(first.packet.dataSize, 7);
    uint32_t value = 0;
    EXPECT_EQ(system.getUEI32(kUptime, &value), vErrNone);
    EXPECT_EQ(value, first.value);
    // No new value has come since the last read, so the get answers from the table with the same
    // value and vErrStreamStale.
    EXPECT_EQ(system.getUEI32(kUptime, &value), vErrStreamStale);
    EXPECT_EQ(value, first.value);
    // Options not streamed are still asked for, and stream packets never get in the way.
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), vErrNone);
    EXPECT_EQ(serial, config.serial);

    StreamStatus status;
    ASSERT_EQ(system.getStreamStatus(kUptime, &status), vErrNone);
    EXPECT_TRUE(status.enabled);
    EXPECT_EQ(status.slot, 0);
    EXPECT_GE(status.values, 1u);
    // The setting the slot holds while the option streams at rate 1, read back from the module
    // itself.
    EXPECT_EQ(slotSetting(0), 0x03160001u);
}

TEST_F(Streaming, FastStreamArrivesInOrderAndStopsWhenDisabled) {
    Samples samples;
    ASSERT_EQ(system.registerOptionCallback(kUptime, samples.callback()), vErrNone);
    // At rate 200, twenty samples arrive well within kWait.
    ASSERT_EQ(system.setStreamEnabled(kUptime, true, 200), vErrNone);
    ASSERT_TRUE(samples.waitFor(20));
    ASSERT_EQ(system.setStreamEnabled(kUptime, false), vErrNone);
    // Disabling clears the slot on the module to 0.
    EXPECT_EQ(slotSetting(0), 0u);
    StreamStatus status;
    ASSERT_EQ(system.getStreamStatus(kUptime, &status), vErrNone);
    EXPECT_FALSE(status.enabled);
    // Whatever was on its way has arrived by the time a get is answered.
    uint32_t serial = 0;
    // This query works as a barrier: the following 200 ms sleep must add no samples.
    ASSERT_EQ(system.getSerialNumber(&serial), vErrNone);
    const size_t count = samples.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(samples.size(), count);
    std::lock_guard lock(samples.mutex);
    for (size_t i = 1; i < samples.list.size(); i++)
        EXPECT_GE(samples.list[i].value, samples.list[i - 1].value) << i;
    // Disabling an option that is not streaming is reported as vErrNotFound.
    EXPECT_EQ(system.setStreamEnabled(kUptime, false), vErrNotFound);
}

TEST_F(Streaming, SlotIsTheOneStreamingTheValueElseTheFirstFree) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint8_t, uint32_t>> taken; // slots set by someone else
        vErr result;
        int slot;
    } cases[] = {
        {"all free", {}, vErrNone, 0},
        {"first two taken", {{0, 0x03090000}, {1, 0x031B0000}}, vErrNone, 2},
        {"streamed already at another rate", {{0, 0x03090000}, {5, 0x03160032}}, vErrNone, 5},
        {"all taken",
         {{0, 0x03090000},
          {1, 0x03090000},
          {2, 0x03090000},
          {3, 0x03090000},
          {4, 0x03090000},
          {5, 0x03090000},
          {6, 0x03090000},
          {7, 0x031B0000}},
         vErrResource,
         -1},
    };
    // Every case first clears all eight slots, so the cases do not depend on each other.
    for (const auto& c : cases) {
        for (uint8_t slot = 0; slot < 8; slot++)
            setSlot(slot, 0);
        for (auto [slot, setting] : c.taken)
            setSlot(slot, setting);
        // With slot 5 already streaming kUptime at another rate, that slot is reused and rewritten
        // to rate 7 rather than taking the first free slot. With all eight slots taken the call
        // gives vErrResource.
        EXPECT_EQ(system.setStreamEnabled(kUptime, true, 7), c.result) << c.what;
        StreamStatus status;
        if (c.slot >= 0) {
            ASSERT_EQ(system.getStreamStatus(kUptime, &status), vErrNone);
            EXPECT_EQ(status.slot, c.slot) << c.what;
            EXPECT_EQ(slotSetting(static_cast<uint8_t>(c.slot)), 0x03160007u) << c.what;
            // Disabling here leaves the option off for the next case.
            ASSERT_EQ(system.setStreamEnabled(kUptime, false), vErrNone);
        }
    }
}

TEST_F(Streaming, RefusalsAndMisuseAreReported) {
    // The module refuses a value it cannot stream; nothing is recorded as enabled.
    EXPECT_EQ(system.setStreamEnabled(kModel, true), vErrMode);
    StreamStatus status;
    EXPECT_EQ(system.getStreamStatus(kModel, &status), vErrNotFound);
    EXPECT_EQ(system.getStreamStatus(kModel, nullptr), vErrParam);

    // A second Link on the same link cannot take its stream packets away.
    Module other(config.address, false, 0);
    ASSERT_EQ(other.setConfig(directConfig()), vErrNone);
    ASSERT_EQ(system.setStreamEnabled(kTemperature, true), vErrNone);
    ASSERT_EQ(other.connectThroughLinkModule(&module), vErrNone);
    EXPECT_EQ(other.getLink()->enableStream(config.address, cmdSYSTEM, kSerial, 0, true), vErrBusy);
    EXPECT_EQ(other.getLink()->registerOptionCallback(config.address, cmdSYSTEM, kSerial, 0,
                                                      [](auto&) {}),
              vErrBusy);
    other.disconnect();

    // Once disconnected nothing streams, and nothing can be started.
    module.disconnect();
    // After disconnect the status can still be read but shows nothing enabled, and starting
    // streams or callbacks gives vErrConnection.
    ASSERT_EQ(system.getStreamStatus(kTemperature, &status), vErrNone);
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(system.setStreamEnabled(kUptime, true), vErrConnection);
    EXPECT_EQ(system.registerOptionCallback(kUptime, [](auto&) {}), vErrConnection);
    EntityClass unbound;
    // An EntityClass never bound to a module gives vErrResource.
    EXPECT_EQ(unbound.setStreamEnabled(kUptime, true), vErrResource);
}

} // namespace
