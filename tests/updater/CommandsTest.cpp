// Whole commands of the real updater program against virtual modules on TCP/IP
// (in this test's private network) and the virtual update server: listings,
// downloads, updates direct and through a router, and the failures a module can
// cause. What arrived in a module is read from its JSON state.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "DiscoveryResponder.h"
#include "ModuleServer.h"
#include "UpdaterHarness.h"

namespace tandril::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Serial of the motor reached straight over TCP/IP; the commands name it as the text "40F5849A",
// and the store keys its directory and settings by it.
constexpr uint32_t kDirect = 0x40F5849A;
// Serial of the router module; `-r D272031D` on the command line sends scans and updates through
// it.
constexpr uint32_t kRouter = 0xD272031D;
// Serial of the motor that sits only behind the router; a plain TCP listing must not show it, and
// a listing through the router must.
constexpr uint32_t kBehind = 0x2181F0EE;
// Address of that module on the router's own network; the listing through the router prints it as
// "0A".
constexpr uint8_t kBehindAddress = 0x0A;
constexpr uint8_t kMotor = 0x13; // TD-Motor2
// Model given to the router in Router(); the plain listing expects that row to read TD-Router.
constexpr uint8_t kRouterModel = 0x04;

// Formats bytes as lowercase hex, two characters per byte, high nibble first: {0xAB, 0x05} gives
// "ab05". Expected firmware is compared as these strings against the "data" text in a module's
// JSON state, so the two formats must agree.
std::string hexOf(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Substring test; the updater prints many lines, so assertions check that one expected piece
// occurs rather than comparing whole outputs.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each test first adds modules, then calls startNetwork, optionally serve, then one or more run
// calls. Discovery answers only for the modules present when startNetwork was called. A test that
// swaps modules must reset `discovery` before clearing `modules`.
class CommandsTest : public ::testing::Test {
protected:
    // The motor reachable directly, at build 500, which the listing shows in its build column.
    // After a reboot it stays away for 200 ms, and run waits out that time before the next
    // command.
    static sim::ModuleConfig Direct() {
        sim::ModuleConfig config;
        config.serial = kDirect;
        config.model = kMotor;
        config.name = "Bench Motor";
        config.build = 500;
        config.rebootOfflineMs = 200;
        return config;
    }
    // The router, with the motor kBehind attached at address 0x0A. That motor's routerAddress of 2
    // is what the routed listing prints in its router column ("0A       02").
    static sim::ModuleConfig Router() {
        sim::ModuleConfig config;
        config.serial = kRouter;
        config.model = kRouterModel;
        config.name = "Hall Router";
        sim::ModuleConfig behind;
        behind.serial = kBehind;
        behind.model = kMotor;
        behind.address = kBehindAddress;
        behind.name = "Far Motor";
        behind.routerAddress = 2;
        config.subModules.push_back(behind);
        return config;
    }
    // Firmware for one serial at build 20000. Every other field keeps FirmwareSpec's defaults, so
    // two calls with the same serial give the same expected blocks.
    static FirmwareSpec FirmwareFor(uint32_t serial) {
        FirmwareSpec spec;
        spec.serial = serial;
        spec.build = 20000;
        return spec;
    }

    // A module listening on the private network; discovery answers for it once started.
    sim::TcpModuleServer& addModule(const sim::ModuleConfig& config) {
        // Port 0 lets the system pick a free port; startNetwork later reads the chosen one through
        // port() for the discovery answers.
        std::string error;
        auto server = sim::TcpModuleServer::create(config, kPrivateAddrB, 0, error);
        EXPECT_TRUE(server) << error;
        modules.push_back(std::move(server));
        // The reference stays valid while more modules are added, because the vector holds
        // unique_ptrs and reallocation moves only the pointers.
        return *modules.back();
    }

    // Snapshots each module's address, port, serial and model for the discovery responder. Modules
    // added after this call are never announced.
    void startNetwork() {
        std::vector<sim::DiscoveryResponder::Module> answers;
        for (const auto& m : modules) {
            // The config is read through withCore, the same accessor the other helpers use to
            // reach a module's core.
            const sim::ModuleConfig config =
                m->withCore([](sim::ModuleCore& c) { return c.config(); });
            // The lambda captures the server by reference and answers only while it is not away. A
            // rebooting module therefore drops out of discovery, and the responder must not
            // outlive the servers it names.
            answers.push_back({config.address, m->port(), config.serial, config.model,
                               [&module = *m] { return !module.away(); }});
        }
        std::string error;
        // One responder on the private address answers for all the modules listed above.
        discovery = sim::DiscoveryResponder::create(kPrivateAddrB, answers, error);
        ASSERT_TRUE(discovery) << error;
    }

    // Registers every device before start(), then points `url` at the catalogue so later runs
    // reach it. A test can set `url` back to kUnreachableUrl afterwards to make the server
    // unreachable.
    void serve(const std::vector<ServerCatalogue::Device>& devices) {
        for (const auto& device : devices)
            catalogue.add(device);
        catalogue.start();
        url = catalogue.url;
    }

    // `asUser`: as RunUpdater.
    ProcessResult run(std::vector<std::string> args, bool asUser = false) {
        // A module that rebooted at the end of the previous update is away for a while;
        // like a user, each command starts once the modules are back (bounded).
        for (const auto& m : modules) {
            // Modules are checked one after another, and each wait is bounded. A module still away
            // after the bound does not block the command; the command just runs against it.
            waitUntil([&] {
                return m->withCore([](sim::ModuleCore& c) { return !c.away(sim::Clock::now()); });
            });
        }
        // Each run gets the shared store, the current `url` and the arguments, so settings and
        // downloads carry over from one command to the next within a test.
        return RunUpdater(store, url, args, asUser);
    }

    // Writes raw bytes, malformed or not, under the temporary directory and returns the path
    // passed to -f.
    std::string writeFile(const std::string& name, const Bytes& bytes) {
        const std::string path = (files.path() / name).string();
        birdtool::writeBytes(path, bytes);
        return path;
    }
    // Writes a BIRD file built from `spec`. Every call with the default name rewrites "fw.bird",
    // so a second spec needs its own name if the first file is still wanted.
    std::string fileOf(const FirmwareSpec& spec, const std::string& name = "fw.bird") {
        const std::string path = (files.path() / name).string();
        birdtool::writeBytes(path, MakeBird(spec));
        return path;
    }

    // The module's current state as JSON; this is the only way the tests see what actually arrived
    // in a module.
    static json stateOf(sim::TcpModuleServer& module) {
        return module.withCore([](sim::ModuleCore& c) { return c.state(); });
    }
    // The firmware blocks the module holds, as address -> hex bytes.
    static std::map<uint32_t, std::string> firmwareIn(const json& state) {
        // Reads upgrade.firmware. A module that received nothing yields an empty map, and if one
        // address appears twice the later block replaces the earlier.
        std::map<uint32_t, std::string> blocks;
        for (const json& block : state["upgrade"]["firmware"])
            blocks[block["address"].get<uint32_t>()] = block["data"].get<std::string>();
        return blocks;
    }
    static std::map<uint32_t, std::string> firmwareOf(const FirmwareSpec& spec) {
        std::map<uint32_t, std::string> blocks;
        // The expected layout: the first image sits at firmwareAddress, and each next image starts
        // at the previous start plus its size plus 0x1000. Images of 1000 and 77 bytes at address
        // A land at A and at A + 1000 + 4096 = A + 5096.
        uint32_t address = spec.firmwareAddress;
        for (const Bytes& image : spec.images) {
            blocks[address] = hexOf(image);
            address += static_cast<uint32_t>(image.size()) + 0x1000;
        }
        return blocks;
    }

    // Starts unreachable, so commands run before serve, or after a test resets it, find no update
    // server.
    std::string url = kUnreachableUrl;
    StoreDir store;
    // Holds the BIRD and other files passed with -f.
    TempDir files;
    ServerCatalogue catalogue;
    std::vector<std::unique_ptr<sim::TcpModuleServer>> modules;
    // Declared after `modules`, so it is destroyed first and never calls a module's liveness
    // lambda after that module is gone.
    std::unique_ptr<sim::DiscoveryResponder> discovery;
};

TEST_F(CommandsTest, ListsModulesOnTheNetworkAndBehindARouter) {
    addModule(Direct());
    addModule(Router());
    startNetwork();

    // A plain listing on TCP/IP; only modules that answer discovery appear.
    ProcessResult tcp = run({"-D", "-t", "TCP"});
    EXPECT_EQ(tcp.status, 0) << tcp.err;
    EXPECT_TRUE(contains(tcp.out, "Discovered Devices: (TCPIP)")) << tcp.out;
    // The row for kDirect shows serial, address, router address, model, version and the build 500
    // set in Direct().
    EXPECT_TRUE(contains(tcp.out, "40F5849A  02       00      TD-Motor2      2.15.0 (       500)"))
        << tcp.out;
    EXPECT_TRUE(contains(tcp.out, "[10.77.0.2]")) << tcp.out;
    EXPECT_TRUE(contains(tcp.out, "Bench Motor")) << tcp.out;
    EXPECT_TRUE(contains(tcp.out, "D272031D  02       00      TD-Router")) << tcp.out;
    // kBehind is reachable only through the router, so the direct scan must not list it.
    EXPECT_FALSE(contains(tcp.out, "2181F0EE"))
        << "a module behind a router is not on the network itself";
    // Listing creates no directory in the store for a module it found.
    EXPECT_FALSE(fs::exists(store.device(kDirect))) << "listing leaves no trace in the store";

    ProcessResult behind = run({"-D", "-r", "D272031D", "-t", "TCP"});
    EXPECT_EQ(behind.status, 0) << behind.err;
    EXPECT_TRUE(
        contains(behind.out, "Searching for Tandril Network devices connected to D272031D"));
    // Address 0A and router column 02 come from the sub-module's config in Router().
    EXPECT_TRUE(contains(behind.out, "2181F0EE  0A       02      TD-Motor2")) << behind.out;
    EXPECT_FALSE(contains(behind.out, "Far Motor")) << "the network listing reads no names";
    const json router = stateOf(*modules[1]);
    // The scan through the router must set routeToMe back to 0, otherwise the router would keep
    // relaying after the command ends.
    EXPECT_EQ(router["routeToMe"], 0) << "routing is handed back after the scan";

    // A router serial that no module has must make the command fail, rather than report an empty
    // network behind it.
    ProcessResult none = run({"-D", "-r", "12345678", "-t", "TCP"});
    EXPECT_EQ(none.status, 1) << "a router that is not there is no empty network";
    EXPECT_FALSE(contains(none.out, "No devices found.")) << none.out;
}

TEST_F(CommandsTest, UpdatesFromAFileInPlainAndUEIMode) {
    sim::TcpModuleServer& plainModule = addModule(Direct());
    sim::ModuleConfig other = Direct();
    // A second module with serial 0x40F5849B. It is a separate module, so its update does not
    // disturb the first module's state.
    other.serial = kDirect + 1;
    sim::TcpModuleServer& ueiModule = addModule(other);
    startNetwork();
    // Only kDirect gets a store directory, so only its settings (LATEST_TRANSFER,
    // LAST_TRANSFER_DATE) can be checked afterwards.
    fs::create_directories(store.device(kDirect));

    FirmwareSpec spec = FirmwareFor(kDirect);
    // Two images of 1000 and 77 bytes. The per-block lines expect 1004 and 81 bytes, each 4 more
    // than its image, and a total of 1085.
    spec.images = {birdtool::patternBytes(1000, 3), birdtool::patternBytes(77, 4)};
    const std::string file = fileOf(spec);
    ProcessResult plain = run({"-U", "-d", "40F5849A", "-f", file, "-m", "0", "-X", "0x400"});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    const json state = stateOf(plainModule);
    EXPECT_EQ(firmwareIn(state), firmwareOf(spec));
    EXPECT_EQ(state["upgrade"]["loader"][0]["data"], hexOf(spec.loader));
    // The 1000-byte image goes over as 256, 256, 256 and 1000 - 768 = 232 bytes, then the 77-byte
    // image in one write.
    EXPECT_EQ(state["upgrade"]["writes"], json({256, 256, 256, 232, 77}));
    // The run with "-m 0" leaves no UEI data trace on standard error; the run below, without it,
    // does.
    EXPECT_FALSE(contains(plain.err, "val_UPGRADE_DATA_UEI"));
    for (const char* line :
         {"Updating from Birdfile: ", "Transferring loader to device",
          "Transferring loader block 1 of 1, 304 bytes", "Starting Load on Device",
          "Transferring firmware block 1 of 2, 1004 bytes",
          "Transferring firmware block 2 of 2, 81 bytes", "Transferred 2 blocks, 1085 total bytes",
          "Update time: "})
        EXPECT_TRUE(contains(plain.out, line)) << line << "\n" << plain.out;
    // A transfer from -f records the file's full path, while a transfer of a stored build records
    // "<build>.bird".
    EXPECT_EQ(SettingOf(store.settings(kDirect), "LATEST_TRANSFER"), file);
    EXPECT_NE(SettingOf(store.settings(kDirect), "LAST_TRANSFER_DATE"), "<absent>");
    // A transfer recorded by its path names no build to install again.
    ProcessResult again = run({"-U", "-d", "40F5849A"});
    // With only a path recorded and no -f or -b, the update has no build to choose and exits 1.
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(contains(again.err, "Could not find valid build for this device.")) << again.err;

    // The same images, stamped with the second module's serial and written to a separate file, so
    // the first file stays as it was.
    spec.serial = other.serial;
    const std::string otherFile = fileOf(spec, "other.bird");
    ProcessResult uei =
        run({"-U", "-d", birdtool::serialText(other.serial), "-f", otherFile, "-X", "0x400"});
    ASSERT_EQ(uei.status, 0) << uei.out << uei.err;
    EXPECT_EQ(firmwareIn(stateOf(ueiModule)), firmwareOf(spec));
    EXPECT_TRUE(contains(uei.err, "val_UPGRADE_DATA_UEI, 256")) << uei.err;
    EXPECT_TRUE(contains(uei.err, "NETWORK: Protocol Version: -2147483648 Error: 0")) << uei.err;
}

TEST_F(CommandsTest, GenericImageGetsTheModuleSerialNumberAndTheFileStaysAsItWas) {
    sim::TcpModuleServer& module = addModule(Direct());
    startNetwork();
    // Serial 0 with `generic` set: the file is not tied to one module, and the updater must stamp
    // the module's serial into the image.
    FirmwareSpec spec = FirmwareFor(0);
    spec.generic = true;
    const std::string file = fileOf(spec);
    const Bytes before = birdtool::readBytes(file);

    ProcessResult result = run({"-U", "-d", "40F5849A", "-f", file});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    Bytes expected = spec.images[0];
    const uint32_t serial = kDirect;
    // The serial is written little-endian into four bytes at serialWordOffset: 0x40F5849A becomes
    // 9A 84 F5 40.
    for (int i = 0; i < 4; ++i)
        expected[spec.serialWordOffset + i] = static_cast<uint8_t>(serial >> (8 * i));
    EXPECT_EQ(firmwareIn(stateOf(module)).at(spec.firmwareAddress), hexOf(expected));
    // Only the bytes sent to the module carry the serial; the file on disk must compare equal to
    // its bytes before the run.
    EXPECT_EQ(birdtool::readBytes(file), before);
}

// Which build an update without -f takes: -b, the server's latest when stored, the
// latest download, the latest transfer.
TEST_F(CommandsTest, ChoosesTheBuildFromServerAndStore) {
    sim::TcpModuleServer& module = addModule(Direct());
    startNetwork();
    FirmwareSpec old = FirmwareFor(kDirect);
    old.build = 12;
    old.images = {birdtool::patternBytes(300, 12)};
    FirmwareSpec latest = FirmwareFor(kDirect);
    // The catalogue offers builds 12 and 20000 for kDirect. Build 20000 is the latest, and build
    // 12 carries its own 300-byte image, so the two are told apart by the firmware the module ends
    // up holding.
    serve({{kDirect,
            "TDM-2",
            {{12, {"2.1.0", MakeBird(old)}}, {20000, {"2.10.0", MakeBird(latest)}}}}});

    // -G -U installs exactly what it downloaded.
    ProcessResult getUpdate = run({"-G", "-U", "-d", "40F5849A", "-b", "12"});
    ASSERT_EQ(getUpdate.status, 0) << getUpdate.out << getUpdate.err;
    EXPECT_TRUE(contains(getUpdate.out, "Updating firmware with build: 12")) << getUpdate.out;
    EXPECT_EQ(firmwareIn(stateOf(module)), firmwareOf(old));
    // Installing a stored build records its file name rather than a path, which lets a later -U
    // find it again in the store.
    EXPECT_EQ(SettingOf(store.settings(kDirect), "LATEST_TRANSFER"), "12.bird");

    // The server names 20000, which is not stored yet: the latest download (12) is used.
    ProcessResult fallback = run({"-U", "-d", "40F5849A"});
    ASSERT_EQ(fallback.status, 0) << fallback.out << fallback.err;
    EXPECT_TRUE(contains(
        fallback.out,
        "New firmware is available.  Updater will proceed if valid firmware is found locally."));
    EXPECT_TRUE(contains(fallback.out, "Updating with the Latest Download"));

    // Once stored, the server's latest is taken.
    ASSERT_EQ(run({"-G", "-d", "40F5849A"}).status, 0);
    ProcessResult newest = run({"-U", "-d", "40F5849A"});
    ASSERT_EQ(newest.status, 0) << newest.out << newest.err;
    EXPECT_TRUE(contains(newest.out, "Updating firmware with build: 20000")) << newest.out;
    EXPECT_EQ(firmwareIn(stateOf(module)), firmwareOf(latest));

    // Unreachable server: the latest download again.
    url = kUnreachableUrl;
    ProcessResult offline = run({"-U", "-d", "40F5849A"});
    EXPECT_EQ(offline.status, 0) << offline.out << offline.err;
    EXPECT_TRUE(contains(offline.out, "Updating with the Latest Download"));
    EXPECT_TRUE(contains(offline.out, "Updating firmware with build: 20000"));

    // A -G that fails still lets -U run with what the command line chose.
    ProcessResult failedGet = run({"-G", "-U", "-d", "40F5849A", "-b", "12"});
    EXPECT_EQ(failedGet.status, 0) << failedGet.out << failedGet.err;
    EXPECT_TRUE(contains(failedGet.err, "Server request failed for " + url));
    EXPECT_TRUE(contains(failedGet.out, "Updating firmware with build: 12"));
}

TEST_F(CommandsTest, ServerCommandsAndTheirExitStatus) {
    // No modules are added: -G, -B, -L and -J only talk to the server and the store.
    FirmwareSpec old = FirmwareFor(kDirect);
    old.build = 100;
    old.version = "2.9.0";
    serve(
        {{kDirect,
          "TDM-2",
          {{100, {"2.9.0", MakeBird(old)}}, {20000, {"2.10.0", MakeBird(FirmwareFor(kDirect))}}}}});

    ProcessResult get = run({"-G", "-d", "40F5849A"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(fs::exists(store.device(kDirect) / "20000.bird"));
    ProcessResult builds = run({"-B", "-d", "40F5849A"});
    EXPECT_EQ(builds.status, 0);
    // -B lists the newest build first, so the 20000 row must come before the 100 row.
    EXPECT_LT(builds.out.find("20000          \t2.10.0"), builds.out.find("100            \t2.9.0"))
        << builds.out;
    ProcessResult local = run({"-L", "-d", "40F5849A"});
    EXPECT_EQ(local.status, 0);
    // -L prints version 2.15.1 for the stored 20000, not the 2.10.0 the catalogue lists for it.
    EXPECT_TRUE(contains(local.out, "20000          \t2.15.1")) << local.out;
    ProcessResult token = run({"-J", "-d", "40F5849A"});
    EXPECT_EQ(token.status, 0);
    // -J prints the catalogue's token on a line of its own.
    EXPECT_TRUE(contains(token.out, "\naa.bb.cc\n")) << token.out;

    // From now on the catalogue answers with this fault, so the download of build 100 yields no
    // usable BIRD file.
    catalogue.fault("badbase64@bird");
    ProcessResult broken = run({"-G", "-d", "40F5849A", "-b", "100"});
    EXPECT_EQ(broken.status, 1) << "a download that stored nothing is a failure";
    EXPECT_TRUE(contains(broken.err, "Failed to retrieve a valid BIRD file")) << broken.err;
    // A failed download leaves no file behind and keeps LATEST_DOWNLOAD on the earlier successful
    // one.
    EXPECT_FALSE(fs::exists(store.device(kDirect) / "100.bird"));
    EXPECT_EQ(SettingOf(store.settings(kDirect), "LATEST_DOWNLOAD"), "20000.bird");

    url = kUnreachableUrl;
    EXPECT_EQ(run({"-G", "-d", "40F5849A"}).status, 1);
    // -B and -J each exit 1 when the server is unreachable. They print the failure and its reason
    // on two lines, and must not report an empty build list instead.
    for (const char* command : {"-B", "-J"}) {
        ProcessResult offline = run({command, "-d", "40F5849A"});
        EXPECT_EQ(offline.status, 1) << command << ": a request that failed is no success";
        EXPECT_TRUE(contains(offline.err, "Server request failed for " + url +
                                              "\n"
                                              "Couldn't connect "
                                              "to server\n"))
            << offline.err;
        EXPECT_FALSE(contains(offline.out, "No builds found")) << offline.out;
    }
}

TEST_F(CommandsTest, NothingToInstallIsAnError) {
    addModule(Direct());
    startNetwork();
    // There is no store directory, no -f and no reachable server, so no build can be chosen.
    ProcessResult result = run({"-U", "-d", "40F5849A"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "Could not find valid build for this device.")) << result.err;

    // A -b naming a build the store does not hold fails when loading the file.
    ProcessResult missing = run({"-U", "-d", "40F5849A", "-b", "31"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "Failed to load bird file")) << missing.err;
}

TEST_F(CommandsTest, UpdatesAModuleBehindARouter) {
    sim::TcpModuleServer& router = addModule(Router());
    startNetwork();
    const FirmwareSpec spec = FirmwareFor(kBehind);
    serve({{kBehind, "TDM-2", {{20000, {"2.10.0", MakeBird(spec)}}}}});

    // Asked before the update: afterwards the module behind the router is rebooting
    // and the router's network may briefly look empty.
    ProcessResult unknown = run({"-U", "-d", "12345678", "-r", "D272031D", "-f", fileOf(spec)});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(contains(unknown.err,
                         "Module address required for indirect firmware update, could not find "
                         "serial number [0x12345678] on network"))
        << unknown.err;

    // Downloads kBehind's latest from the catalogue and installs it through the router.
    ProcessResult result = run({"-G", "-U", "-d", "2181F0EE", "-r", "D272031D", "-m", "0"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const json state = stateOf(router);
    // The firmware arrives in the sub-module's state, nested inside the router's JSON.
    ASSERT_EQ(state["subModules"].size(), 1u);
    EXPECT_EQ(firmwareIn(state["subModules"][0]), firmwareOf(spec));
    EXPECT_TRUE(state["upgrade"]["firmware"].empty()) << "the router itself keeps its firmware";
    EXPECT_TRUE(contains(result.out, "Update time: "));
}

// Runs one update of `spec` into a module with `faults`; the module and the result.
struct FaultRun {
    ProcessResult result;
    json state;
};

// Each case builds a fresh module with its faults and an empty store, then runs one update from
// fw.bird with the case's extra flags. Status, output lines and the recorded transfer are checked
// against the case.
TEST_F(CommandsTest, ModuleFaults) {
    struct Case {
        const char* name;
        std::string faults; // tandril-sim module keys
        std::vector<std::string> extra;
        int status;
        std::vector<std::string> out, err; // lines expected
    } cases[] = {
        {"sum and write refused once each",
         "bad-sum=2,refuse-write=1",
         {"-m", "0"},
         0,
         {"  Retry 1", "  Retry 2"},
         {}},
        {"count answered wrongly once", "bad-count=3", {"-m", "0"}, 0, {}, {}},
        {"no LOAD echo, not even after reconnecting",
         "no-load-echo=1",
         {"-X", "0x500"},
         0,
         {"Update time: "},
         {"NETWORK: Attempting to reconnect. Attempt: 1 of 5",
          "NETWORK: Invalid or reply when starting loader (Reconnect)."}},
        {"drops the link mid-transfer",
         "disconnect-at=40",
         {"-m", "0"},
         1,
         {},
         {"NETWORK: Failed to transfer firmware"}},
        {"model mismatch",
         "model=16",
         {},
         1,
         {},
         {"Connected device model and Bird file model do not match [TD-Relay8] (0)",
          "Birdfile failed validation"}},
        {"model mismatch overridden", "model=16", {"-OVERRIDE"}, 0, {"Update time: "}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ModuleConfig config = Direct();
        std::string error;
        // The fault keys are parsed into the module config before the server is created; a key
        // that does not parse ends the test.
        ASSERT_TRUE(sim::applyModuleSpec(c.faults, config, error)) << error;
        discovery.reset(); // it asks the modules whether they are there
        modules.clear();
        sim::TcpModuleServer& module = addModule(config);
        startNetwork();
        // Wiping the store keeps one case's LATEST_TRANSFER from reaching the next. The directory
        // for kDirect is made again so that a successful update can record one.
        fs::remove_all(store.root());
        fs::create_directories(store.device(kDirect));
        const FirmwareSpec spec = FirmwareFor(kDirect);
        std::vector<std::string> args = {"-U", "-d", "40F5849A", "-f", fileOf(spec)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ProcessResult result = run(args);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        for (const std::string& line : c.out)
            EXPECT_TRUE(contains(result.out, line)) << line << "\n" << result.out;
        for (const std::string& line : c.err)
            EXPECT_TRUE(contains(result.err, line)) << line << "\n" << result.err;
        // SettingOf gives "<absent>" when the key is not set, which is what a failed update must
        // leave.
        const std::string transfer = SettingOf(store.settings(kDirect), "LATEST_TRANSFER");
        if (c.status == 0) {
            EXPECT_EQ(firmwareIn(stateOf(module)), firmwareOf(spec));
            EXPECT_NE(transfer, "<absent>");
        } else {
            EXPECT_EQ(transfer, "<absent>") << "a failed update records no transfer";
        }
    }
}

// A file that could not update anything is refused before the module is touched,
// whatever -OVERRIDE says; a FIFO with no writer is refused at once.
TEST_F(CommandsTest, FileWithNothingToFlashIsRefusedBeforeTheModuleIsTouched) {
    sim::TcpModuleServer& module = addModule(Direct());
    startNetwork();
    fs::create_directories(store.device(kDirect));
    const FirmwareSpec spec = FirmwareFor(kDirect);
    // A valid BIRD file with its first byte replaced by 'B'; that case is labelled "wrong
    // signature".
    Bytes badSignature = MakeBird(spec);
    badSignature[0] = 'B';
    Bytes zeroVersion = MakeBird(spec);
    // A valid BIRD file with byte 4 set to 0; that case is labelled "version byte zero".
    zeroVersion[4] = 0;
    const std::string fifo = (files.path() / "fifo.bird").string();
    // A FIFO that nobody writes to. The updater must refuse it as not a regular file, without
    // waiting for data.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The info block names kDirect, so the files below match the module and fail only for lacking
    // usable firmware.
    const std::string info = birdtool::serialText(kDirect);
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> errors;
    } cases[] = {
        {"wrong signature",
         writeFile("sig.bird", badSignature),
         {"Failed to load bird file",
          (files.path() / "sig.bird").string() + " is not a BIRD file"}},
        {"version byte zero",
         writeFile("ver.bird", zeroVersion),
         {"Failed to load bird file",
          (files.path() / "ver.bird").string() + " is not a BIRD file"}},
        {"no firmware block",
         writeFile("nofw.bird", birdtool::BirdWriter()
                                    .loader(0x10000000, spec.loader)
                                    .info("20000", "2.15.1", info, spec.model)
                                    .file()),
         {"Birdfile holds no firmware block"}},
        {"no blocks at all",
         writeFile("none.bird", birdtool::BirdWriter().file()),
         {"Birdfile holds no firmware block"}},
        {"empty firmware image",
         writeFile("empty.bird", birdtool::BirdWriter()
                                     .loader(0x10000000, spec.loader)
                                     .firmware(0x4000, birdtool::patternBytes(64, 1))
                                     .firmware(0x8000, {})
                                     .info("20000", "2.15.1", info, spec.model)
                                     .file()),
         {"Birdfile holds an empty firmware image"}},
        {"FIFO without a writer",
         fifo,
         {"Failed to load bird file", fifo + " is not a regular file"}},
        {"directory",
         files.str(),
         {"Failed to load bird file", files.str() + " is not a regular file"}},
    };
    for (const Case& c : cases) {
        // Every case runs with and without -OVERRIDE, and -OVERRIDE must not change the outcome.
        for (const bool override : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (override ? " with -OVERRIDE" : ""));
            std::vector<std::string> args = {"-U", "-d", "40F5849A", "-f", c.file};
            if (override)
                args.push_back("-OVERRIDE");
            ProcessResult result = run(args);
            EXPECT_EQ(result.status, 1) << result.out << result.err;
            std::string errors;
            for (const std::string& line : c.errors)
                errors += line + "\n";
            // Standard error must hold exactly the case's lines, each ending in a newline, and
            // nothing more.
            EXPECT_EQ(result.err, errors);
            // "Transferr" matches both "Transferring" and "Transferred", so neither kind of
            // transfer line may appear.
            EXPECT_FALSE(contains(result.out, "Transferr")) << result.out;
        }
    }
    const json state = stateOf(module);
    // Across all fourteen runs the loader was never started, so every file was refused before the
    // module was touched.
    EXPECT_EQ(state["upgrade"]["inits"], 0) << "the loader was never started";
    EXPECT_EQ(SettingOf(store.settings(kDirect), "LATEST_TRANSFER"), "<absent>");
}

// However the module's connection ends when it restarts into the new firmware (a
// reset, an orderly close, or nothing at all), the update ends as a success.
TEST_F(CommandsTest, UpdateEndsHoweverTheRestartingModuleEndsItsLink) {
    const FirmwareSpec spec = FirmwareFor(kDirect);
    const std::string file = fileOf(spec);
    // rst, fin and silent each give the module a different way of ending its link when it
    // restarts.
    for (const char* close : {"rst", "fin", "silent"}) {
        SCOPED_TRACE(close);
        sim::ModuleConfig config = Direct();
        std::string error;
        ASSERT_TRUE(sim::applyModuleSpec(std::string("close=") + close, config, error)) << error;
        // The responder goes first, because its lambdas refer to the modules about to be
        // destroyed.
        discovery.reset(); // it asks the modules whether they are there
        modules.clear();
        sim::TcpModuleServer& module = addModule(config);
        startNetwork();
        ProcessResult result = run({"-U", "-d", "40F5849A", "-f", file, "-X", "0x400"});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(contains(result.out, "Update time: ")) << result.out;
        EXPECT_FALSE(contains(result.err, "did not restart")) << result.err;
        const json state = stateOf(module);
        EXPECT_EQ(firmwareIn(state), firmwareOf(spec));
        // Exactly one reboot and one link drop, so the updater did not reconnect or trigger a
        // second restart.
        EXPECT_EQ(state["upgrade"]["reboots"], 1);
        EXPECT_EQ(state["linkDrops"], 1) << "the module restarted once, at REBOOT";
    }
}

TEST_F(CommandsTest, FileForAnotherModuleIsRejectedWithoutTouchingIt) {
    sim::TcpModuleServer& module = addModule(Direct());
    startNetwork();
    // A file built for serial 0x11111111 with the same model as the module.
    ProcessResult result = run({"-U", "-d", "40F5849A", "-f", fileOf(FirmwareFor(0x11111111))});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "Birdfile failed validation")) << result.err;
    // The serial differs but the model does not, so no model-mismatch message may appear.
    EXPECT_FALSE(contains(result.err, "do not match")) << result.err;
    EXPECT_EQ(stateOf(module)["upgrade"]["inits"], 0);
}

// Every failure keeps its message line and says why on the next line of standard error.
TEST_F(CommandsTest, EveryFailureSaysWhy) {
    addModule(Direct());
    startNetwork();
    ServerCatalogue::Device device{
        kDirect, "TDM-2", {{20000, {"2.15.1", MakeBird(FirmwareFor(kDirect))}}}};
    serve({device});
    // The catalogue's URL is kept here because each case may set `url` to the unreachable one.
    const std::string served = url;
    const std::string good = fileOf(FirmwareFor(kDirect));
    const std::string other = fileOf(FirmwareFor(0x11111111), "other.bird");
    const std::string missing = (files.path() / "missing.bird").string();
    PtyPair locked;
    // With mode 0 the pty's slave cannot be opened, which yields the "Permission denied" reason;
    // that case runs with asUser set.
    ASSERT_EQ(chmod(locked.slaveName().c_str(), 0), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* fault; // of the update server; null: nothing listens at the URL
        bool asUser;
        std::string message, reason;
    } cases[] = {
        {"missing serial port",
         {"-N", "-s", "/dev/ttyUSB7-absent"},
         "none",
         false,
         "Got no response from chip",
         "cannot open /dev/ttyUSB7-absent: No such file or directory"},
        {"serial port the user may not open",
         {"-N", "-s", locked.slaveName()},
         "none",
         true,
         "Got no response from chip",
         "cannot open " + locked.slaveName() +
             ": Permission denied (serial ports belong to the dialout group: sudo usermod -aG "
             "dialout $USER, then log in again)"},
        {"dead server",
         {"-G", "-d", "40F5849A"},
         nullptr,
         false,
         "Server request failed for " + std::string(kUnreachableUrl),
         "Couldn't connect to server"},
        {"server answering 503",
         {"-B", "-d", "40F5849A"},
         "status:503",
         false,
         "Server request failed for " + served,
         "the server answered HTTP status 503"},
        {"build not in the store",
         {"-U", "-d", "40F5849A", "-b", "1200"},
         "none",
         false,
         "Failed to load bird file",
         "build 1200 is not in the store (fetch it with -G -b 1200)"},
        {"missing file",
         {"-U", "-d", "40F5849A", "-f", missing},
         "none",
         false,
         "Failed to load bird file",
         "cannot open " + missing + ": No such file or directory"},
        {"another module's file",
         {"-U", "-d", "40F5849A", "-f", other},
         "none",
         false,
         "Birdfile failed validation",
         "file is for 11111111 (TD-Motor2), module is 40F5849A"},
        {"router not found",
         {"-D", "-r", "0BADBEEF", "-t", "TCPIP"},
         "none",
         false,
         "Failed to connect to link module [0BADBEEF]",
         "searched USB and TCPIP: modules that answered: 40F5849A (TCPIP)"},
        {"router not found for an update",
         {"-U", "-d", "2181F0EE", "-r", "0BADBEEF", "-f", good},
         "none",
         false,
         "Unable to find modules on Network",
         "searched USB and TCPIP: modules that answered: 40F5849A (TCPIP)"},
        {"module not found",
         {"-U", "-d", "0BADBEEF", "-f", good},
         "none",
         false,
         "Failed to connect to module [0BADBEEF]",
         "searched USB and TCPIP: modules that answered: 40F5849A (TCPIP)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null fault means nothing listens at the URL. Any other fault keeps the real server and
        // sets its behaviour.
        url = c.fault ? served : kUnreachableUrl;
        // The fault is set for every case, so the "status:503" of one case does not carry into the
        // next.
        catalogue.fault(c.fault ? c.fault : "none");
        ProcessResult result = run(c.args, c.asUser);
        EXPECT_EQ(result.status, 1) << result.out;
        // The reason must directly follow the message, each on its own line.
        EXPECT_TRUE(contains(result.err, c.message + "\n" + c.reason + "\n")) << result.err;
    }
}

// Modules and routers that cannot be reached, and a module without a store directory.
TEST_F(CommandsTest, UnreachableModulesAndAModuleTheStoreDoesNotKnow) {
    sim::TcpModuleServer& module = addModule(Direct());
    addModule(Router());
    startNetwork();
    const std::string file = fileOf(FirmwareFor(kDirect));
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"-U", "-d", "12345678", "-f", file}, "Failed to connect to module [12345678]"},
        {{"-U", "-d", "40F5849A", "-r", "99999999", "-f", file},
         "Unable to find modules on Network"},
    };
    for (const Case& c : cases) {
        ProcessResult result = run(c.args);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_TRUE(contains(result.err, c.error)) << c.error << "\n" << result.err;
    }

    // Updated from a file, a module unknown to the store gets no settings anywhere.
    fs::remove(".settings");
    ProcessResult unknown = run({"-U", "-d", "40F5849A", "-f", file});
    // A module with no store directory still updates from a file.
    EXPECT_EQ(unknown.status, 0) << unknown.out << unknown.err;
    EXPECT_EQ(firmwareIn(stateOf(module)), firmwareOf(FirmwareFor(kDirect)));
    EXPECT_FALSE(fs::exists(".settings")) << "no settings file in the working directory";
    // The update creates no store directory for the module.
    EXPECT_FALSE(fs::exists(store.device(kDirect)));
}

// The first firmware block fails three times (wrong sum, refused write, lost answer)
// and goes through on its fourth try.
TEST_F(CommandsTest, BlockThatFailsThreeTimesGoesThroughOnItsFourthTry) {
    const FirmwareSpec spec = FirmwareFor(kDirect);
    const std::string file = fileOf(spec);
    const std::vector<std::string> args = {"-U", "-d", "40F5849A", "-f", file, "-m", "0"};
    std::string error;

    // A rehearsal with the first two faults tells which answer the third try's first
    // DATA answer is: the module's last answers are that try's PREPARE, its DATA
    // pieces (one piece per block here), SUM and WRITE; REBOOT is not answered.
    sim::ModuleConfig rehearsal = Direct();
    // The same faults as the real run but without drop=. Its total count of answers fixes which
    // answer to drop later, so it must send the same file with the same arguments.
    ASSERT_TRUE(sim::applyModuleSpec("bad-sum=2,refuse-write=1,block-size=2000", rehearsal, error))
        << error;
    sim::TcpModuleServer& first = addModule(rehearsal);
    startNetwork();
    ASSERT_EQ(run(args).status, 0);
    // Total answers the rehearsal's module gave during the whole update.
    const unsigned answers = first.withCore([](sim::ModuleCore& c) { return c.stats().answers; });
    // Pieces are 26 bytes each, rounded up. A 1000-byte image would give (1000 + 25) / 26 = 39
    // pieces.
    const unsigned pieces = (static_cast<unsigned>(spec.images[0].size()) + 25) / 26;
    // Subtracting the piece count from the total answers gives the drop= value for the third try's
    // first DATA answer, as the comment above explains.
    const unsigned thirdTryData = answers - pieces;

    discovery.reset(); // it asks the modules whether they are there
    modules.clear();
    sim::ModuleConfig config = Direct();
    // The same faults as the rehearsal, plus the dropped answer, so the block fails on three tries
    // before it goes through.
    ASSERT_TRUE(sim::applyModuleSpec("bad-sum=2,refuse-write=1,block-size=2000,drop=" +
                                         std::to_string(thirdTryData),
                                     config, error))
        << error;
    sim::TcpModuleServer& module = addModule(config);
    startNetwork();
    ProcessResult result = run(args);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    for (const char* line : {"  Retry 1", "  Retry 2", "  Retry 3"})
        EXPECT_TRUE(contains(result.out, line)) << line << "\n" << result.out;
    // The fourth try succeeded, so no fourth retry may be printed.
    EXPECT_FALSE(contains(result.out, "  Retry 4"));
    EXPECT_EQ(firmwareIn(stateOf(module)), firmwareOf(spec));
}

} // namespace
} // namespace tandril::test
