// Modules used the way the library is meant to be used, with the default
// configuration: the link is served by a server of this process and used through a
// client link; other Modules reach the served module through that server.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ModuleServer.h"
#include "ObjectsFixture.h"
#include "ScriptedModule.h"
#include "Tandril2/common/vLink.h"
#include "Tandril2/common/vLinkManagerInternal.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"
#include "Tandril2/share/vServing.h"

using namespace Vornic::Tandril;
using tandril::sim::ModuleConfig;
using tandril::sim::TcpModuleServer;
using tandril::test::ScriptedModule;
using tandril::test::tcpSpec;

namespace {

// Binds a fresh SystemClass to the module's system entity at index 0 and asks for the serial
// number. A failed query is recorded by the EXPECT and returns 0, so the caller's comparison
// against the configured serial fails as well.
uint32_t serialOf(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), vErrNone);
    return serial;
}

// Fixture with a router module at address 6 and one sub-module at address 10, each with its own
// serial, listening on a loopback port the system picks (port 0). No test here calls setConfig, so
// every Module runs with the default configuration and is served.
class VirtualModule : public ::testing::Test {
protected:
    void SetUp() override {
        config.serial = 0x005E4E01;
        config.address = 6;
        config.model = 0x21;
        config.heartbeatMs = 0;
        ModuleConfig sub;
        sub.serial = 0x005E4E02;
        sub.address = 10;
        config.subModules.push_back(sub);
        std::string error;
        server = TcpModuleServer::create(config, "127.0.0.1", 0, error);
        ASSERT_TRUE(server) << error;
    }

    ModuleConfig config;
    std::unique_ptr<TcpModuleServer> server;
};

// Enumeration callback that marks each specifier it is handed and returns true; the tests read
// only the count that vDiscovery_EnumerateModules returns.
bool sCount(const linkSpec*, bool* found, void*) {
    *found = true;
    return true;
}

// The module can be marked away through the owner's client link id and brought back through the
// device link it holds (vLink_GetHeld); discovery drops to 0 while it is away. An unknown id gives
// vErrNotFound.
TEST_F(VirtualModule, ItsHolderTellsTheServerWhileTheModuleIsAway) {
    Module owner(2, 0);
    linkSpec spec = tcpSpec(config.serial, server->port());
    ASSERT_EQ(owner.connectFromSpec(&spec), vErrNone);
    const int32_t id = owner.getLink()->getLinkId();
    EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, sCount, nullptr, 0), 1);
    ASSERT_EQ(vServing_SetModuleAway(id, 1), vErrNone);
    EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, sCount, nullptr, 0), 0) << "module away";
    ASSERT_EQ(vServing_SetModuleAway(vLink_GetHeld(id), 0), vErrNone) << "by the device link";
    EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, sCount, nullptr, 0), 1) << "module back";
    EXPECT_EQ(vServing_SetModuleAway(987654, 1), vErrNotFound);
}

TEST_F(VirtualModule, ADefaultConfiguredModuleConnectsThroughItsOwnServer) {
    Module owner(2, 0);
    linkSpec spec = tcpSpec(config.serial, server->port());
    ASSERT_EQ(owner.connectFromSpec(&spec), vErrNone);
    EXPECT_EQ(owner.getModuleAddress(), 6);
    EXPECT_EQ(serialOf(owner), config.serial);
    vEtherConfig served;
    ASSERT_EQ(owner.getConfig(&served), vErrNone);
    // Connecting started the server and wrote the port it listens on back into the owner's
    // configuration; the other Module below expects this same port in its specifier.
    EXPECT_NE(served.port, 0) << "the server's port is written back";
    EXPECT_EQ(served.networkInterface, htonl(INADDR_LOOPBACK));
    // The owner's link id names a client link; the device link is held by it.
    vLinkEntryRef client = sLookupEntryByID(owner.getLink()->getLinkId());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->type, int32_t{VETHER});
    // A nonzero linkedId is the held device link; its id is read here because it is needed after
    // the owner disconnects.
    EXPECT_NE(client->linkedId, 0);

    // Another Module finds the served module and connects through the server.
    Module other(2, 0);
    ASSERT_EQ(other.connect(VETHER, config.serial), vErrNone);
    linkSpec found{};
    other.getLinkSpecifier(&found);
    EXPECT_EQ(found.type, uint32_t{VETHER_TCPIP});
    EXPECT_EQ(found.ip_port, served.port);
    EXPECT_EQ(found.model, config.model);
    EXPECT_EQ(serialOf(other), config.serial);

    // A module of this serial number is no more reachable directly while served: a
    // USB search finds nothing and falls back to the served kind.
    Module third(2, 0);
    // A USB search for a serial that is served finds no direct device, so the connect falls back
    // to the served kind, as the specifier type shows.
    ASSERT_EQ(third.connect(USB, config.serial), vErrNone);
    third.getLinkSpecifier(&found);
    EXPECT_EQ(found.type, uint32_t{VETHER_TCPIP});
    EXPECT_EQ(serialOf(third), config.serial);

    // The owner's link holds the device link and its server: when it goes, the
    // module is no longer served, and the others get no answers.
    int32_t device = client->linkedId;
    // Disconnecting the owner closes the device link (status invalid). The other Module's client
    // link still exists, so its query ends in vErrTimeout rather than vErrConnection.
    owner.disconnect();
    EXPECT_EQ(vLink_GetStatus(device), vLinkStatusInvalid);
    SystemClass system;
    system.init(&other, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), vErrTimeout);
}

TEST_F(VirtualModule, SubModulesAreReachedThroughTheServedRouter) {
    Module router(2, 0);
    linkSpec spec = tcpSpec(config.serial, server->port());
    ASSERT_EQ(router.connectFromSpec(&spec), vErrNone);
    Module sub(10, false, 0);
    // The sub-module uses the router's link rather than opening one of its own; its address 10
    // picks the sub-module's answers on that link.
    ASSERT_EQ(sub.connectThroughLinkModule(&router), vErrNone);
    EXPECT_EQ(sub.getLink()->getLinkId(), router.getLink()->getLinkId()) << "one link, shared";
    EXPECT_EQ(serialOf(sub), config.subModules[0].serial);
    EXPECT_EQ(sub.getModuleAddress(), 10);
    EXPECT_EQ(serialOf(router), config.serial);
}

TEST_F(VirtualModule, AClientLinkIsResetAndWorksAgain) {
    Module owner(2, 0);
    linkSpec spec = tcpSpec(config.serial, server->port());
    ASSERT_EQ(owner.connectFromSpec(&spec), vErrNone);
    int32_t id = owner.getLink()->getLinkId();
    // The client link refuses pooled packets (vErrMode), and the rest of the test goes on with
    // unpooled packets.
    EXPECT_EQ(owner.getLink()->enablePooledPackets(true), vErrMode)
        << "the server takes one packet per frame";
    // After a reset the same link id still answers queries.
    ASSERT_EQ(vLink_Reset(id), vErrNone);
    EXPECT_EQ(serialOf(owner), config.serial);
}

TEST(ServedTransfer, ALongBytesTransferArrivesWholeThroughTheServer) {
    // Scripted module at address 6. It answers a cmdSYSTEM query whose second byte is 0x48 with a
    // fixed four-byte reply. Each command-42 packet whose last byte has its high bit clear gets
    // the ack {42, 0xC5, 1}.
    ScriptedModule module(
        [](const vPacket& p) -> ScriptedModule::Bytes {
            if (p.dataSize >= 3 && p.data[0] == cmdSYSTEM && p.data[1] == 0x48)
                return {6, 4, cmdSYSTEM, 0x08, 0, 0x21};
            if (p.dataSize >= 4 && p.data[0] == 42 && !(p.data[p.dataSize - 1] & 0x80))
                return {6, 3, 42, 0xC5, 1};
            return {};
        },
        6);
    Module host(6, false, 0);
    linkSpec spec = module.spec();
    ASSERT_EQ(host.connectFromSpec(&spec), vErrNone);
    // 50395 bytes. As the checks below expect, this fills 2100 packets carrying 24 payload bytes
    // each except the last, which carries 24 − 5 = 19.
    std::vector<uint8_t> payload(2100 * 24 - 5);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<uint8_t>(i);
    uei record{};
    record.module = 6;
    record.command = 42;
    record.option = 0x85;
    record.specifier = 0x21;
    record.value.bytes = payload.data();
    record.bytesSize = payload.size();
    record.type = ueiTypeBytes;
    // Bytes of rising value make a lost, doubled or reordered chunk show up in the final
    // comparison.
    ASSERT_EQ(host.getLink()->sendUEI(record), vErrNone);
    uei ack{};
    ack.module = 6;
    ack.command = 42;
    ack.option = 0xC5;
    ack.specifier = 1;
    EXPECT_EQ(host.getLink()->receiveUEI(6, 42, 0xC5, 1, &ack), vErrNone);

    std::vector<uint8_t> arrived;
    size_t packets = 0;
    // Only command-42 packets with at least four data bytes belong to the transfer. Data bytes 0–2
    // are the header and the last byte is excluded, so each packet adds the bytes from index 3 up
    // to dataSize − 2.
    for (const vPacket& p : module.received()) {
        if (p.dataSize < 4 || p.data[0] != 42)
            continue;
        // The byte-sequence counter runs 0..127 and wraps, so packet 128 carries 0 again.
        EXPECT_EQ(vUEI_getBytesSequence(&p), packets % 128) << "packet " << packets;
        arrived.insert(arrived.end(), p.data + 3, p.data + p.dataSize - 1);
        packets++;
    }
    EXPECT_EQ(packets, 2100u);
    EXPECT_EQ(arrived, payload);
}

} // namespace
