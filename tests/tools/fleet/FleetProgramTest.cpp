// The real tandril-fleet program against virtual modules on TCP/IP (in this test's
// private network) and the virtual update server: a mixed bench with a router, the
// faults a module, a link or the server can cause, overlapping runs, and runs that are
// interrupted or killed. What reached a module is read from its state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "../../updater/UpdaterHarness.h"
#include "DiscoveryResponder.h"
#include "ModuleServer.h"

// Passed to posix_spawn so background runs get this process's environment.
extern char** environ;

#if defined(__SANITIZE_THREAD__)
// A thread sanitizer build is detected through GCC's macro or Clang's __has_feature. The macro is
// set to 0 otherwise, so it can always be tested with #if.
#define FLEET_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FLEET_THREAD_SANITIZER 1
#endif
#endif
#ifndef FLEET_THREAD_SANITIZER
#define FLEET_THREAD_SANITIZER 0
#endif

namespace tandril::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint32_t kTarget = 2000; // the build every catalogue entry offers
constexpr uint32_t kOld = 1000;    // what the modules run before
constexpr uint8_t kMotor = 0x13;   // TD-Motor2
// The model code that Router() gives; vDefsName maps it to TD-Router.
constexpr uint8_t kRouterModel = 0x04;
// Every phase an update event may name; eventsOf fails any other.
const std::set<std::string> kPhases = {"connect", "download", "loader",  "firmware", "reboot",
                                       "verify",  "done",     "skipped", "failed"};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A program started in the background with its standard output in a file.
class Background {
public:
    // Standard output goes to a new or truncated file that output() can read while the program
    // runs, and standard error is discarded. If posix_spawn fails, pid_ is left at -1.
    Background(const std::vector<std::string>& argv, const fs::path& out) : out_(out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // A run still going when the test ends is killed and reaped.
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Copying would let two objects kill and reap the same pid.
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    void signal(int number) const { kill(pid_, number); }
    // Reads the whole file again on each call, so polling it sees output as it is written.
    std::string output() const { return ReadText(out_); }
    // The exit status (128 + signal when killed), or -1 when it outlived `timeout`.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        int status = 0;
        // Polls waitpid without blocking until the child ends or the timeout passes; the default
        // of 120 s matches run().
        const bool ended =
            waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!ended)
            return -1;
        // Marks the child as reaped so the destructor does not signal a pid that may have been
        // reused.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    fs::path out_;
};

class FleetProgramTest : public ::testing::Test {
protected:
    // A motor on build kOld that comes back on kTarget once flashed, and stays away 200 ms after
    // each reboot.
    static sim::ModuleConfig Motor(uint32_t serial) {
        sim::ModuleConfig config;
        config.serial = serial;
        config.model = kMotor;
        config.build = kOld;
        config.newBuild = kTarget;
        config.rebootOfflineMs = 200;
        return config;
    }
    // A router built like a motor whose sub-modules are copies placed at addresses 10, 12, 14 and
    // so on, each naming router address 2. With two sub-modules they sit at 0x0A and 0x0C, the
    // place the listing shows for B1.
    static sim::ModuleConfig Router(uint32_t serial, const std::vector<sim::ModuleConfig>& behind) {
        sim::ModuleConfig config = Motor(serial);
        config.model = kRouterModel;
        uint8_t address = 10;
        for (sim::ModuleConfig sub : behind) {
            sub.address = address;
            sub.routerAddress = 2;
            address += 2;
            config.subModules.push_back(sub);
        }
        return config;
    }

    sim::TcpModuleServer& addModule(const sim::ModuleConfig& config) {
        std::string error;
        // Port 0 lets the system choose, and the server's port is read back later for discovery.
        auto server = sim::TcpModuleServer::create(config, kPrivateAddrB, 0, error);
        EXPECT_TRUE(server) << error;
        modules.push_back(std::move(server));
        // Records the model of the module and of each sub-module, so start() offers a catalogue
        // entry for every serial a run may meet.
        for (const sim::ModuleConfig& m : {config})
            modelOf[m.serial] = m.model;
        for (const sim::ModuleConfig& sub : config.subModules)
            modelOf[sub.serial] = sub.model;
        // The reference stays valid as modules grows, because the vector holds pointers to the
        // servers.
        return *modules.back();
    }

    // Discovery answers for every module added so far; the catalogue offers kTarget to
    // each (a file for another serial number where `fileSerial` says so).
    void start(std::map<uint32_t, uint32_t> fileSerial = {}) {
        // Call this after the last addModule: the responder and the catalogue are built once, from
        // the modules present at that moment.
        std::vector<sim::DiscoveryResponder::Module> answers;
        for (const auto& m : modules) {
            // The config is read through withCore, as is every look at a module's core in this
            // fixture.
            const sim::ModuleConfig config =
                m->withCore([](sim::ModuleCore& c) { return c.config(); });
            answers.push_back({config.address, m->port(), config.serial, config.model,
                               [&module = *m] { return !module.away(); }});
        }
        std::string error;
        discovery = sim::DiscoveryResponder::create(kPrivateAddrB, answers, error);
        ASSERT_TRUE(discovery) << error;
        for (const auto& [serial, model] : modelOf) {
            FirmwareSpec spec;
            // fileSerial is a copy, so operator[] on it cannot change the caller's map; a serial
            // without an entry keeps its own serial.
            spec.serial = fileSerial.count(serial) ? fileSerial[serial] : serial;
            spec.model = vDefsName(model);
            spec.build = kTarget;
            // A 4096-byte image patterned from the serial's low byte, so each module's firmware
            // differs.
            spec.images = {birdtool::patternBytes(4096, serial & 0xFF)};
            // One entry per serial, offering only kTarget as version 2.15.1.
            catalogue.add({serial, "TDX", {{kTarget, {"2.15.1", MakeBird(spec)}}}});
        }
        catalogue.start();
        // Until this point url stays kUnreachableUrl.
        url = catalogue.url;
    }
    static std::string vDefsName(uint8_t model) {
        return model == kRouterModel ? "TD-Router" : "TD-Motor2";
    }

    // Adds the options each subcommand needs: -i with the store except for list, -u with the
    // catalogue url only for update, and -t TCP except for history. For example, {"update",
    // "--all"} ends in -i STORE -u URL -t TCP. args must not be empty. url is read at call time,
    // so a changed url applies to the next run.
    std::vector<std::string> argv(std::vector<std::string> args) {
        std::vector<std::string> all = {buildPath("tools/fleet/tandril-fleet")};
        all.insert(all.end(), args.begin(), args.end());
        if (args[0] != "list")
            all.insert(all.end(), {"-i", store.vornic.str()});
        if (args[0] == "update")
            all.insert(all.end(), {"-u", url});
        if (args[0] != "history")
            all.insert(all.end(), {"-t", "TCP"});
        return all;
    }

    void awaitModules() {
        // A module that rebooted at the end of the previous run is away for a while;
        // like a user, each command starts once the modules are back (bounded).
        for (const auto& m : modules)
            waitUntil([&] { return !m->away(); });
    }

    // Waits for the modules first, then runs with a 120 s limit. A timeout fails the test, but the
    // result is still returned.
    ProcessResult run(std::vector<std::string> args) {
        awaitModules();
        ProcessResult result = runProcess(argv(std::move(args)), std::chrono::seconds(120));
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    // Every line is one JSON event that names its module and a known phase.
    static std::vector<json> eventsOf(const std::string& out) {
        std::vector<json> events;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // A line that is not JSON is reported and skipped rather than thrown on.
            json event = json::parse(line, nullptr, false);
            EXPECT_FALSE(event.is_discarded()) << "not JSON: " << line;
            if (event.is_discarded())
                continue;
            // Serials are eight characters long, as in 000000B1.
            EXPECT_EQ(event.value("serial", "").size(), 8u) << line;
            EXPECT_EQ(kPhases.count(event.value("phase", "")), 1u) << line;
            for (const char* key : {"time", "model", "bytes_done", "bytes_total", "code", "reason"})
                EXPECT_TRUE(event.contains(key)) << key << " in " << line;
            events.push_back(event);
        }
        return events;
    }
    // The last event of each module.
    static std::map<std::string, json> finals(const std::vector<json>& events) {
        std::map<std::string, json> last;
        for (const json& event : events)
            last[event["serial"]] = event;
        return last;
    }
    // Index of the first event of `serial` in `phase`, or -1.
    static int indexOf(const std::vector<json>& events, uint32_t serial, const std::string& phase) {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i]["serial"] == birdtool::serialText(serial) && events[i]["phase"] == phase)
                return static_cast<int>(i);
        return -1;
    }

    // Each line of history --json is one attempt. json::parse throws on a bad line, which fails
    // the test there.
    json history() {
        ProcessResult result = run({"history", "--json"});
        EXPECT_EQ(result.status, 0) << result.err;
        json attempts = json::array();
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);)
            attempts.push_back(json::parse(line));
        return attempts;
    }

    // index counts addModule calls in order, and the state is read through withCore like the
    // config.
    json stateOf(size_t index) {
        return modules[index]->withCore([](sim::ModuleCore& c) { return c.state(); });
    }

    // start() replaces this with the catalogue's url; tests may swap it back to make the server
    // unreachable for a run.
    std::string url = kUnreachableUrl;
    StoreDir store;
    TempDir files;
    ServerCatalogue catalogue;
    // Each server stays at one address for the fixture's life, so references returned by addModule
    // and captured in discovery's callbacks stay valid.
    std::vector<std::unique_ptr<sim::TcpModuleServer>> modules;
    std::map<uint32_t, uint8_t> modelOf;
    // Declared last so it is destroyed first, before the servers its callbacks refer to.
    std::unique_ptr<sim::DiscoveryResponder> discovery;
};

TEST_F(FleetProgramTest, ListsUpdatesAndVerifiesAMixedBenchThenFindsNothingLeft) {
    addModule(Motor(0xA1));
    addModule(Motor(0xA2));
    addModule(Router(0xB0, {Motor(0xB1), Motor(0xB2)}));
    start();

    // Five rows: the three modules on TCP/IP and the two behind router B0, whose place names the
    // router and the module's address.
    ProcessResult list = run({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    std::map<std::string, json> listed;
    std::istringstream rows(list.out);
    for (std::string row; std::getline(rows, row);) {
        const json record = json::parse(row);
        listed[record["serial"]] = record;
    }
    ASSERT_EQ(listed.size(), 5u) << list.out;
    EXPECT_EQ(listed["000000B1"]["router"], "000000B0");
    EXPECT_EQ(listed["000000B1"]["place"], "router 000000B0 @0x0A");
    EXPECT_EQ(listed["000000A1"]["build"], kOld);
    EXPECT_TRUE(contains(listed["000000A1"]["place"], std::string(kPrivateAddrB) + ":"));

    const std::string report = (files.path() / "bench.json").string();
    // Updates every module found and writes a JSON report with one record per module.
    ProcessResult update = run({"update", "--all", "--json", "--report", report});
    ASSERT_EQ(update.status, 0) << update.out << update.err;
    const std::vector<json> events = eventsOf(update.out);
    for (const auto& [serial, last] : finals(events))
        EXPECT_EQ(last["phase"], "done") << serial << ": " << last.dump();
    // The router's reboot would take its network away: its modules went first.
    const int routerLoader = indexOf(events, 0xB0, "loader");
    EXPECT_GT(routerLoader, indexOf(events, 0xB1, "done"));
    EXPECT_GT(routerLoader, indexOf(events, 0xB2, "done"));
    const int firmware = indexOf(events, 0xA1, "firmware");
    ASSERT_GE(firmware, 0);
    // The 4096-byte image from start() plus 4 more bytes.
    EXPECT_EQ(events[firmware]["bytes_total"], 4096 + 4);
    EXPECT_EQ(stateOf(0)["build"], kTarget);
    // stateOf(2) is router B0, and its sub-module 1 is B2.
    EXPECT_EQ(stateOf(2)["subModules"][1]["build"], kTarget);

    const json records = json::parse(ReadText(report));
    ASSERT_EQ(records.size(), 5u);
    for (const json& record : records) {
        EXPECT_EQ(record["result"], "updated") << record.dump();
        EXPECT_EQ(record["build_before"], kOld);
        EXPECT_EQ(record["build_after"], kTarget);
        EXPECT_EQ(record["version_after"], "2.15.1");
    }

    // The same command again finishes what is left: nothing.
    ProcessResult again = run({"update", "--all"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(contains(again.out, "5 modules: 0 updated, 5 up to date")) << again.out;
    // inits is still 1 from the first run, so the second run did not start an upgrade on A1.
    EXPECT_EQ(stateOf(0)["upgrade"]["inits"], 1) << "an up-to-date module is not touched";

    const json attempts = history();
    // Ten attempts, five per run, oldest first: the first run's updates, then the second run's
    // up-to-date results.
    ASSERT_EQ(attempts.size(), 10u);
    EXPECT_EQ(attempts[0]["result"], "updated");
    EXPECT_EQ(attempts[9]["result"], "up-to-date");
    // -d filters the history to one module, given by its short serial.
    ProcessResult one = run({"history", "-d", "B1"});
    EXPECT_EQ(one.status, 0);
    EXPECT_TRUE(contains(one.out, "000000B1")) << one.out;
    EXPECT_FALSE(contains(one.out, "000000A1")) << one.out;
}

// Updating only the router flashes it alone: the events name one module, and its sub-module's
// upgrade count stays 0.
TEST_F(FleetProgramTest, ARouterAloneLeavesItsModulesAlone) {
    addModule(Router(0xC0, {Motor(0xC1)}));
    start();
    ProcessResult update = run({"update", "-d", "C0", "--json"});
    ASSERT_EQ(update.status, 0) << update.out << update.err;
    EXPECT_EQ(finals(eventsOf(update.out)).size(), 1u);
    const json state = stateOf(0);
    EXPECT_EQ(state["build"], kTarget);
    EXPECT_EQ(state["subModules"][0]["upgrade"]["inits"], 0);
    // Right after its router's verified return, a module behind it can be updated.
    ProcessResult behind = run({"update", "-d", "C1", "--json"});
    EXPECT_EQ(behind.status, 0) << behind.out;
}

// USB modules (on the virtual bus of tandril-sim, which runs the program) and a TCP/IP
// module in one run, from one generic file that gets each module's serial number.
TEST_F(FleetProgramTest, UpdatesUsbAndTcpModulesInOneRunFromAGenericFile) {
#if FLEET_THREAD_SANITIZER
    GTEST_SKIP() << "the virtual USB bus's preload library is not built with the sanitizer";
#endif
    addModule(Motor(0x61));
    start();
    awaitModules();
    // No serial is set, so one file serves 0x61, 0x62 and 0x63.
    FirmwareSpec spec;
    spec.generic = true;
    spec.build = kTarget;
    const std::string file = (files.path() / "generic.bird").string();
    birdtool::writeBytes(file, MakeBird(spec));
    // The USB modules go from build 1000 to 2000, matching kOld and kTarget of the TCP/IP module.
    std::vector<std::string> args = {buildPath("sim/module/tandril-sim"),     "--usb",
                                     "serial=0x62,build=1000,new-build=2000", "--usb",
                                     "serial=0x63,build=1000,new-build=2000", "--"};
    const std::vector<std::string> fleet = argv({"update", "--all", "--file", file, "--json"});
    // fleet ends in -t TCP, and end() - 2 drops exactly that pair.
    args.insert(args.end(), fleet.begin(), fleet.end() - 2); // USB and TCP/IP: the default
    const char* asan = std::getenv("ASAN_OPTIONS");
    ProcessResult result =
        runProcess(args, std::chrono::seconds(120),
                   {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // tandril-sim names its modules and says "ready" before the program runs.
    const size_t ready = result.out.find("ready\n");
    ASSERT_NE(ready, std::string::npos) << result.out;
    // 6 is the length of "ready\n"; only the events after it are parsed, because the lines before
    // it are not JSON.
    const auto last = finals(eventsOf(result.out.substr(ready + 6)));
    // Three modules: 0x61 on TCP/IP and the two on USB.
    ASSERT_EQ(last.size(), 3u) << result.out;
    for (const auto& [serial, event] : last)
        EXPECT_EQ(event["phase"], "done") << event.dump();
    EXPECT_EQ(stateOf(0)["build"], kTarget);
}

// Each module of one bench has its own fault; one run meets them all and the others
// are updated all the same.
TEST_F(FleetProgramTest, EachFaultFailsOnlyItsModuleWithItsReason) {
    // D1 and E1 drop their link during the data transfer, and D2 comes back on its old build. D3
    // stays away 60 s against a 3 s verify timeout, and D4 gets a file made for another serial. D5
    // is already current and D6 is newer than the target, while D7 and E2 have no fault.
    sim::ModuleConfig dropsLink = Motor(0xD1);
    dropsLink.faults.disconnectAtData = 6;
    sim::ModuleConfig oldBuild = Motor(0xD2);
    oldBuild.newBuild = kOld;
    sim::ModuleConfig neverBack = Motor(0xD3);
    neverBack.rebootOfflineMs = 60000;
    sim::ModuleConfig wrongFile = Motor(0xD4);
    sim::ModuleConfig upToDate = Motor(0xD5);
    upToDate.build = kTarget;
    sim::ModuleConfig newer = Motor(0xD6);
    newer.build = 3000;
    sim::ModuleConfig breaksRouterLink = Motor(0xE1);
    breaksRouterLink.faults.disconnectAtData = 6;
    for (const sim::ModuleConfig& config :
         {dropsLink, oldBuild, neverBack, wrongFile, upToDate, newer, Motor(0xD7)})
        addModule(config);
    addModule(Router(0xE0, {breaksRouterLink, Motor(0xE2)}));
    // D4's catalogue file is made for serial 0000DDDD.
    start({{0xD4, 0xDDDD}});

    ProcessResult update = run({"update", "--all", "--json", "--verify-timeout", "3"});
    // Any failed module makes the whole run exit 1.
    EXPECT_EQ(update.status, 1) << update.out;
    std::map<std::string, json> last = finals(eventsOf(update.out));
    const struct {
        uint32_t serial;
        std::string phase;
        std::string reason;
    } expected[] = {
        {0xD1, "failed", "transfer: "},
        {0xD2, "failed", "came back with its old build 1000"},
        {0xD3, "failed", "did not come back within 3 s"},
        {0xD4, "failed", "wrong module: the file is for 0000DDDD"},
        {0xD5, "skipped", "up to date"},
        {0xD6, "failed", "downgrade refused: runs build 3000, target 2000"},
        {0xD7, "done", ""},
        {0xE1, "failed", "transfer: "},
        {0xE2, "done", ""},
        {0xE0, "done", ""},
    };
    for (const auto& e : expected) {
        const json& event = last[birdtool::serialText(e.serial)];
        EXPECT_EQ(event["phase"], e.phase) << event.dump();
        // contains with an empty reason always holds, so the done rows check their phase only.
        EXPECT_TRUE(contains(event["reason"], e.reason)) << event.dump();
    }
    // stateOf(3) is D4 and stateOf(5) is D6, counted in addModule order.
    EXPECT_EQ(stateOf(3)["upgrade"]["inits"], 0) << "a module refused as wrong is never flashed";
    EXPECT_EQ(stateOf(5)["upgrade"]["inits"], 0);

    // --allow-downgrade lets D6 go from build 3000 down to kTarget.
    ProcessResult downgrade = run({"update", "-d", "D6", "--allow-downgrade", "--json"});
    EXPECT_EQ(downgrade.status, 0) << downgrade.out;
    EXPECT_EQ(stateOf(5)["build"], kTarget);
}

TEST_F(FleetProgramTest, FinishesFromTheStoreWhenTheServerIsGoneAndTheRestLater) {
    addModule(Motor(0xF1));
    addModule(Motor(0xF2));
    start();
    // F1's build is already in the store; then the server goes away.
    FirmwareSpec spec;
    // F1's file, named for build 2000, is put in its store directory before the run, so F1 needs
    // no download.
    spec.serial = 0xF1;
    spec.build = kTarget;
    fs::create_directories(store.device(0xF1));
    birdtool::writeBytes((store.device(0xF1) / "2000.bird").string(), MakeBird(spec));
    const std::string liveUrl = url;
    // argv() reads url at each run, so the following runs point at an address nothing serves.
    url = kUnreachableUrl;

    // With an explicit --build, F1's file is found in the store; F2 needs a download, which fails,
    // so the run exits 1.
    ProcessResult offline = run({"update", "--all", "--build", "2000", "--json"});
    EXPECT_EQ(offline.status, 1) << offline.out;
    std::map<std::string, json> last = finals(eventsOf(offline.out));
    EXPECT_EQ(last["000000F1"]["phase"], "done") << last["000000F1"].dump();
    EXPECT_EQ(last["000000F2"]["phase"], "failed");
    EXPECT_TRUE(contains(last["000000F2"]["reason"], "download of build 2000 failed"))
        << last["000000F2"].dump();
    ProcessResult latest = run({"update", "--all", "--json"});
    EXPECT_EQ(latest.status, 1) << "the latest build needs the server";

    // Back online: F1 is now current and skipped, and F2 is updated.
    url = liveUrl;
    ProcessResult online = run({"update", "--all", "--json"});
    EXPECT_EQ(online.status, 0) << online.out;
    last = finals(eventsOf(online.out));
    EXPECT_EQ(last["000000F1"]["phase"], "skipped");
    EXPECT_EQ(last["000000F2"]["phase"], "done");
}

// Both runs start together and share module 0x12, and each writes its events to its own file.
TEST_F(FleetProgramTest, OverlappingRunsFlashEachModuleOnce) {
    addModule(Motor(0x11));
    addModule(Motor(0x12));
    addModule(Motor(0x13));
    start();
    awaitModules();
    Background first(argv({"update", "-d", "11", "-d", "12", "--json"}), files.path() / "1.out");
    Background second(argv({"update", "-d", "12", "-d", "13", "--json"}), files.path() / "2.out");
    const int firstStatus = first.wait();
    const int secondStatus = second.wait();
    const auto one = finals(eventsOf(first.output()));
    const auto two = finals(eventsOf(second.output()));
    EXPECT_EQ(one.at("00000011")["phase"], "done") << one.at("00000011").dump();
    EXPECT_EQ(two.at("00000013")["phase"], "done") << two.at("00000013").dump();
    // The shared module: one run updated it; the other found it busy or already done.
    const json a = one.at("00000012"), b = two.at("00000012");
    // != on two booleans means exactly one run reports 0x12 as done.
    EXPECT_TRUE((a["phase"] == "done") != (b["phase"] == "done")) << a.dump() << b.dump();
    for (const json& other : {a, b}) {
        if (other["phase"] == "failed") {
            EXPECT_TRUE(contains(other["reason"], "busy")) << other.dump();
        }
    }
    // A run exits 1 exactly when it reports the shared module as failed.
    EXPECT_EQ(firstStatus == 1 || secondStatus == 1,
              a["phase"] == "failed" || b["phase"] == "failed");
    // Each module, the shared one included, had exactly one upgrade started.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(stateOf(i)["upgrade"]["inits"], 1) << i;
    // Two attempts per run.
    EXPECT_EQ(history().size(), 4u);
}

// Interrupted runs: SIGKILL (the next run finishes the job), SIGINT (the module in
// flight finishes, no other starts) and a second SIGINT (abort at once). The report and
// the history are there either way.
TEST_F(FleetProgramTest, InterruptedAndKilledRunsLeaveARecordAndTheNextRunFinishes) {
    // Each case gets three modules of its own, so what one case leaves behind cannot affect the
    // next.
    const struct {
        uint32_t firstSerial; // three modules from here on, for this case alone
        std::vector<int> signals;
        int status;
    } cases[] = {
        {0x21, {SIGKILL}, 128 + SIGKILL}, {0x31, {SIGINT}, 1}, {0x41, {SIGINT, SIGINT}, 1}};
    // All modules are added before start(), because discovery and the catalogue are built only
    // once.
    for (const auto& c : cases) {
        // The first module stays in flight (away after its reboot) long after the signal.
        sim::ModuleConfig first = Motor(c.firstSerial);
        first.rebootOfflineMs = 1500;
        addModule(first);
        addModule(Motor(c.firstSerial + 1));
        addModule(Motor(c.firstSerial + 2));
    }
    start();
    for (const auto& c : cases) {
        // Names the case in every failure message below.
        SCOPED_TRACE(c.signals.size() == 2 ? "two SIGINTs" : strsignal(c.signals[0]));
        std::vector<std::string> selection;
        for (uint32_t i = 0; i < 3; ++i)
            selection.insert(selection.end(), {"-d", birdtool::serialText(c.firstSerial + i)});
        const fs::path report = files.path() / "interrupted.csv";
        // Removed so a report left by an earlier case cannot be counted.
        fs::remove(report);
        awaitModules();
        // --jobs 1 updates one module at a time, so the other two have not started when the signal
        // comes.
        std::vector<std::string> args = {"update", "--jobs",   "1",
                                         "--json", "--report", report.string()};
        args.insert(args.end(), selection.begin(), selection.end());
        Background job(argv(args), files.path() / "run.out");
        // The signals are sent once the first module's firmware phase appears, while it is being
        // flashed.
        ASSERT_TRUE(waitUntil([&] { return contains(job.output(), "\"firmware\""); },
                              std::chrono::seconds(60)))
            << job.output();
        for (int number : c.signals) {
            job.signal(number);
            // Two SIGINTs sent back to back may merge into one pending signal; the pause lets each
            // arrive on its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // SIGKILL gives 128 + 9, and an interrupted run exits 1.
        EXPECT_EQ(job.wait(), c.status) << job.output();
        const std::vector<json> events = eventsOf(job.output());
        if (c.signals[0] == SIGINT) {
            const auto last = finals(events);
            EXPECT_EQ(last.size(), 3u) << job.output();
            size_t interrupted = 0;
            for (const auto& [serial, event] : last)
                interrupted += event["reason"] == "interrupted" ? 1 : 0;
            // Only the two modules that never started are marked interrupted.
            EXPECT_EQ(interrupted, 2u) << "no new module starts";
            const std::string lines = ReadText(report);
            // The report has four lines for the three modules of the run.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;
        }
        if (c.signals.size() == 2) {
            EXPECT_TRUE(contains(job.output(), "aborted by a second signal")) << job.output();
        } else if (c.signals[0] == SIGINT) {
            EXPECT_EQ(indexOf(events, c.firstSerial, "failed"), -1)
                << "the module in flight finishes";
        }

        const json attempts = history();
        ASSERT_FALSE(attempts.empty());
        if (c.signals[0] == SIGKILL) {
            // The attempt a killed run began is recorded as unfinished.
            EXPECT_EQ(attempts.back()["result"], "unfinished") << attempts.back().dump();
        }

        args = {"update", "--json"};
        args.insert(args.end(), selection.begin(), selection.end());
        // The next run over the same three modules finishes what the interrupted one left.
        ProcessResult next = run(args);
        EXPECT_EQ(next.status, 0) << next.out;
        for (const auto& [serial, event] : finals(eventsOf(next.out)))
            EXPECT_TRUE(event["phase"] == "done" || event["phase"] == "skipped") << event.dump();
    }
}

} // namespace
} // namespace tandril::test
