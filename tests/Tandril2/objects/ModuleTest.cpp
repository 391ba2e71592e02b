// Module and Link over the virtual module and over scripted modules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "ObjectsFixture.h"
#include "ScriptedModule.h"
#include "Tandril2/common/vLinkManagerInternal.h"
#include "Tandril2/objects/Link.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"
#include "TestSupport.h"

using namespace Vornic::Tandril;
using tandril::test::directConfig;
using tandril::test::ModuleOverTcp;
using tandril::test::ScriptedModule;
using tandril::test::tcpSpec;
using Bytes = std::vector<uint8_t>;

namespace {

TEST_F(ModuleOverTcp, ConnectLearnsTheAddressAndRefusesASecondConnect) {
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getStatus(), vLinkStatusRunning);
    EXPECT_EQ(module.getModuleAddress(), 6);
    EXPECT_EQ(module.getLink()->connect(), vErrConnection);
    linkSpec spec = tcpSpec(config.serial, server->port());
    EXPECT_EQ(module.connectFromSpec(&spec), vErrBusy);
    // The configuration and specifier are fixed while connected.
    EXPECT_EQ(module.setConfig(directConfig()), vErrMode);
    EXPECT_EQ(module.getLink()->setLinkSpecifier(&spec), vErrBusy);

    EXPECT_EQ(module.disconnect(), vErrNone);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.getStatus(), vLinkStatusFifoError); // no link id
    EXPECT_EQ(module.reconnect(), vErrNone);
    EXPECT_TRUE(module.isConnected());
}

TEST_F(ModuleOverTcp, RawPacketLimits) {
    Link* link = module.getLink();
    Bytes data(28, 0x11);
    struct Case {
        uint8_t address, length;
        vErr result;
    };
    for (Case c : {Case{6, 27, vErrNone}, Case{6, 28, vErrParam}, Case{7, 1, vErrPacket},
                   Case{0, 1, vErrPacket}})
        EXPECT_EQ(link->sendPacket(c.address, cmdDEBUG, c.length, data.data()), c.result)
            << int(c.address) << "/" << int(c.length);
    // The 27-byte send went out as a packet of 28 data bytes and came back whole.
    uint8_t match[] = {cmdDEBUG};
    uint8_t length = 1, reply[28];
    ASSERT_EQ(link->receivePacket(6, match, &length, reply), vErrNone);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(Bytes(reply + 1, reply + 28), Bytes(27, 0x11));
    EXPECT_EQ(module.debug(data.data(), 27), vErrNone);
    EXPECT_EQ(module.debug(data.data(), 28), vErrParam);
}

TEST_F(ModuleOverTcp, ModuleQueries) {
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), vErrNone);
    EXPECT_EQ(build, config.build);
    EXPECT_EQ(module.getBuild(nullptr), vErrParam);
    struct Case {
        uint8_t command, option, bits;
        vErr result;
    };
    for (Case c :
         {Case{cmdUPGRADE, 10, 0x80, vErrNone}, Case{cmdUPGRADE, 10, 0xC0, vErrParam},
          Case{cmdUPGRADE, 10, 0x01, vErrParam}, Case{cmdUPGRADE, 11, 0x80, vErrInvalidOption},
          Case{cmdSYSTEM, 9, 0x40, vErrNone}, Case{cmdSYSTEM, 9, 0x80, vErrMode}})
        EXPECT_EQ(module.hasUEI(c.command, c.option, 0, c.bits), c.result)
            << int(c.command) << "/" << int(c.option) << "/" << int(c.bits);
    uint8_t count = 0, group = 0xFF;
    EXPECT_EQ(module.classQuantity(cmdSYSTEM, &count), vErrNone);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(module.subClassQuantity(cmdSYSTEM, 0, &count), vErrNone);
    EXPECT_EQ(module.entityGroup(cmdSYSTEM, 0, &group), vErrNone);
    EXPECT_EQ(group, 0);
}

TEST_F(ModuleOverTcp, ModulesToOneTransportShareOneLink) {
    Module second(2, 0);
    ASSERT_EQ(second.setConfig(directConfig()), vErrNone);
    linkSpec spec = tcpSpec(config.serial, server->port());
    ASSERT_EQ(second.connectFromSpec(&spec), vErrNone);
    int32_t id = module.getLink()->getLinkId();
    EXPECT_EQ(second.getLink()->getLinkId(), id);
    EXPECT_EQ(sLookupEntryByID(id)->useCount, 2);
    second.disconnect();
    EXPECT_TRUE(module.isConnected());
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), vErrNone);
    EXPECT_EQ(serial, config.serial);
}

TEST_F(ModuleOverTcp, AVanishedModuleEndsEveryWait) {
    SystemClass system;
    system.init(&module, 0);
    server.reset();
    // Each call ends on its own: the link is gone (vErrConnection) or the reply never
    // comes (vErrTimeout), whichever the link has noticed first.
    for (int i = 0; i < 3; i++) {
        auto call = std::async(std::launch::async, [&] {
            uint32_t value = 0;
            return system.getSerialNumber(&value);
        });
        ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        vErr result = call.get();
        EXPECT_TRUE(result == vErrConnection || result == vErrTimeout)
            << vError_GetErrorText(result);
    }
    EXPECT_FALSE(module.isConnected());
    // The dead link is kept until released.
    EXPECT_EQ(module.reconnect(), vErrConnection);
    EXPECT_EQ(module.disconnect(), vErrNone);
    EXPECT_EQ(module.reconnect(), vErrConnection); // nobody listens any more
}

TEST(ModuleConnect, RefusalsBeforeAnyTransport) {
    Module module(2, 0);
    EXPECT_EQ(module.connect(USB, 0), vErrParam);
    EXPECT_EQ(module.reconnect(), vErrConfiguration); // no specifier yet
    EXPECT_EQ(module.getLink()->enablePacketLog("/dev/null"), vErrConfiguration);
    EXPECT_EQ(module.getConfig(nullptr), vErrParam);
    linkSpec spec{};
    EXPECT_EQ(module.getLinkSpecifier(&spec), vErrNotFound);

    struct Case {
        uint32_t type;
        uint8_t serving;
        vErr result;
    };
    ScriptedModule scripted([](const vPacket&) { return Bytes{}; });
    for (Case c :
         {Case{INVALID, 0, vErrMode}, Case{99, 0, vErrMode}, Case{VETHER_USB, 0, vErrConfiguration},
          // Serving is not available in this build: a link that should be served is not made.
          Case{TCPIP, 1, vErrConnection}}) {
        vEtherConfig config = directConfig();
        config.enabled = c.serving;
        ASSERT_EQ(module.setConfig(config), vErrNone);
        spec = scripted.spec();
        spec.type = c.type;
        EXPECT_EQ(module.connectFromSpec(&spec), c.result) << c.type << "/" << int(c.serving);
        EXPECT_FALSE(module.isConnected());
    }
}

TEST(ModuleConnect, SilentModuleKeepsItsConfiguredAddress) {
    ScriptedModule scripted([](const vPacket&) { return Bytes{}; }, 8, /*answerMagic=*/false);
    Module module(4, 0);
    ASSERT_EQ(module.setConfig(directConfig()), vErrNone);
    linkSpec spec = scripted.spec();
    // The link is made; learning the address fails after four attempts.
    EXPECT_EQ(module.connectFromSpec(&spec), vErrNotReady);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 4);
    unsigned magic = 0;
    for (const vPacket& p : scripted.received())
        magic += p.address == cmdMAGIC;
    EXPECT_EQ(magic, 4u);
}

TEST(ModuleConnect, ReceivePacketMatchesFromAnyAddressAndReplySizesAreChecked) {
    // Answers the build query with data size 5 (one byte short) from address 10, and
    // any other command with two packets: one that does not match, one that does.
    ScriptedModule scripted([](const vPacket& p) {
        if (p.data[0] == cmdMODULE_INFO)
            return ScriptedModule::packet(10, {cmdMODULE_INFO, 0xFF, 0, 0, 1});
        Bytes answer = ScriptedModule::packet(12, {0x50, 0x01, 0xAA});
        Bytes second = ScriptedModule::packet(14, {0x50, 0x02, 0xBB});
        answer.insert(answer.end(), second.begin(), second.end());
        return answer;
    });
    Module module(2, false, 0);
    ASSERT_EQ(module.setConfig(directConfig()), vErrNone);
    linkSpec spec = scripted.spec();
    ASSERT_EQ(module.connectFromSpec(&spec), vErrNone);
    uint32_t build = 0;
    EXPECT_EQ(module.getBuild(&build), vErrSize);

    Link* link = module.getLink();
    ASSERT_EQ(link->sendPacket(2, 0x50, 0, nullptr), vErrNone);
    const uint8_t match[] = {0x50, 0x02};
    uint8_t length = 2, reply[28];
    ASSERT_EQ(link->receivePacket(2, match, &length, reply), vErrNone);
    EXPECT_EQ(Bytes(reply, reply + length), (Bytes{0x50, 0x02, 0xBB}));
    // The packet that did not match is still there for its own reader.
    const uint8_t first[] = {0x50, 0x01};
    length = 2;
    EXPECT_EQ(link->receivePacket(2, first, &length, reply), vErrNone);
    length = 2;
    EXPECT_EQ(link->receivePacket(2, first, &length, reply), vErrTimeout);
}

} // namespace

namespace {

TEST(ModuleSerial, ConnectsOverASerialPortAndLogsItsPackets) {
    tandril::sim::ModuleConfig config;
    config.address = 4;
    config.heartbeatMs = 0;
    std::string error;
    auto server = tandril::sim::PtyModuleServer::create(config, error);
    ASSERT_TRUE(server) << error;
    Module module(2, 0);
    ASSERT_EQ(module.setConfig(directConfig()), vErrNone);
    linkSpec spec{};
    spec.type = SERIAL;
    spec.serial_num = config.serial;
    spec.baudrate = 115200;
    ASSERT_LT(server->endpoint().size(), sizeof spec.port_name);
    std::strcpy(spec.port_name, server->endpoint().c_str());
    ASSERT_EQ(module.connectFromSpec(&spec), vErrNone);
    EXPECT_EQ(module.getModuleAddress(), 4);

    tandril::test::TempDir dir;
    std::string path = dir.str() + "/packets.log";
    ASSERT_EQ(module.enablePacketLog(path.c_str()), vErrNone);
    EXPECT_EQ(module.enablePacketLog(path.c_str()), vErrBusy);
    uint32_t build = 0;
    ASSERT_EQ(module.getBuild(&build), vErrNone);
    EXPECT_EQ(build, config.build);
    ASSERT_EQ(module.disablePacketLog(), vErrNone);
    EXPECT_EQ(module.disablePacketLog(), vErrNotReady);

    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    // The start marker, the request, the answer.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "6 < START\r");
    EXPECT_EQ(lines[1], "4 > 0x4 0x2 0x49 0xFF \r");
    EXPECT_EQ(lines[2].substr(0, 20), "8 < 0x4 0x6 0x49 0xF");
}

} // namespace

namespace {

// The same module over TCP and over a serial line, misbehaving on purpose.
enum class Transport { Tcp, Serial };

class ModuleFaults : public ::testing::TestWithParam<Transport> {
protected:
    // Starts the module and connects `module` to it.
    void start(const tandril::sim::ModuleConfig& config) {
        std::string error;
        linkSpec spec{};
        spec.serial_num = config.serial;
        if (GetParam() == Transport::Tcp) {
            auto tcp = tandril::sim::TcpModuleServer::create(config, "127.0.0.1", 0, error);
            ASSERT_TRUE(tcp) << error;
            spec = tcpSpec(config.serial, tcp->port());
            server = std::move(tcp);
        } else {
            server = tandril::sim::PtyModuleServer::create(config, error);
            ASSERT_TRUE(server) << error;
            spec.type = SERIAL;
            spec.baudrate = 230400;
            std::strcpy(spec.port_name, server->endpoint().c_str());
        }
        ASSERT_EQ(module.setConfig(directConfig()), vErrNone);
        ASSERT_EQ(module.connectFromSpec(&spec), vErrNone);
        system.init(&module, 0);
    }
    vErr askSerial(uint32_t* serial) { return system.getSerialNumber(serial); }

    std::unique_ptr<tandril::sim::ModuleServer> server;
    Module module{2, false, 0};
    SystemClass system;
};

TEST_P(ModuleFaults, GarbageBeforeAnAnswerCostsThatAnswerOnly) {
    tandril::sim::ModuleConfig config;
    config.heartbeatMs = 0;
    config.faults.garbageBefore = 2; // noise with an odd first byte before the 2nd answer
    start(config);
    uint32_t serial = 0;
    ASSERT_EQ(askSerial(&serial), vErrNone);
    // That answer is lost (the link is resynchronising meanwhile, which callers see as
    // not connected), or it makes it through.
    vErr second = askSerial(&serial);
    EXPECT_TRUE(second == vErrNone || second == vErrTimeout || second == vErrConnection)
        << vError_GetErrorText(second);
    // The link finds its footing again by itself, and stays on it.
    ASSERT_TRUE(tandril::test::waitUntil([&] { return module.isConnected(); }));
    for (int i = 0; i < 5; i++) {
        serial = 0;
        EXPECT_EQ(askSerial(&serial), vErrNone);
        EXPECT_EQ(serial, config.serial);
    }
}

TEST_P(ModuleFaults, DroppedAndLateAnswers) {
    tandril::sim::ModuleConfig config;
    config.heartbeatMs = 0;
    config.faults.dropAnswer = 2;
    config.faults.delayAnswer = 4;
    config.faults.delayMs = 1500; // later than the reply wait
    start(config);
    uint32_t serial = 0;
    EXPECT_EQ(askSerial(&serial), vErrNone);
    EXPECT_EQ(askSerial(&serial), vErrTimeout); // dropped
    EXPECT_EQ(askSerial(&serial), vErrNone);
    EXPECT_EQ(askSerial(&serial), vErrTimeout); // still on its way
    // The late answer arrives while the next request waits and answers it: replies are
    // matched by what they answer, not by when they come.
    EXPECT_EQ(askSerial(&serial), vErrNone);
    EXPECT_EQ(serial, config.serial);
}

TEST_P(ModuleFaults, AVanishedModuleEndsWaitsAndLeavesTheLinkDown) {
    tandril::sim::ModuleConfig config;
    config.heartbeatMs = 0;
    start(config);
    uint32_t serial = 0;
    ASSERT_EQ(askSerial(&serial), vErrNone);
    server.reset();
    for (int i = 0; i < 3; i++) {
        vErr result = askSerial(&serial);
        EXPECT_TRUE(result == vErrConnection || result == vErrTimeout)
            << vError_GetErrorText(result);
    }
    EXPECT_TRUE(tandril::test::waitUntil([&] { return !module.isConnected(); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, ModuleFaults,
                         ::testing::Values(Transport::Tcp, Transport::Serial),
                         [](const auto& info) {
                             return info.param == Transport::Tcp ? "Tcp" : "Serial";
                         });

} // namespace
