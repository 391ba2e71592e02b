// The rules of tandril-fleet that need no module, in-process: the command line, the
// selection and the order of each link's work, when a module is updated, what the
// identity and verify checks conclude, the report, the history and the locks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Console.h"
#include "FleetArgs.h"
#include "History.h"
#include "Plan.h"
#include "Report.h"
#include "StoreLock.h"
#include "TestSupport.h"

namespace tandril::fleet {
namespace {

using test::TempDir;

// Puts a program name in front of the words so that parseArgs sees them as main would. The argv
// pointers point into the strings of `words`, which this call owns and does not resize, so they
// stay valid until parseArgs returns.
bool parse(std::vector<std::string> words, FleetArgs& args, std::string& error) {
    words.insert(words.begin(), "tandril-fleet");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    return parseArgs(static_cast<int>(argv.size()), argv.data(), args, error);
}

TEST(FleetArgsTest, AcceptsTheDocumentedCommandLines) {
    FleetArgs args;
    std::string error;
    ASSERT_TRUE(parse({"update", "-d", "0001abcd", "-d", "0x2", "--model", "td-motor2", "-t", "tcp",
                       "--build", "1205", "--jobs", "4", "--allow-downgrade", "--verify-timeout",
                       "5", "--report", "r.csv", "--json"},
                      args, error))
        << error;
    // `--report r.csv` and `--allow-downgrade` are parsed in the same pass, but only the fields
    // below are checked.
    EXPECT_EQ(args.verb, Verb::Update);
    // Serials are read as hex, with or without a 0x prefix and in either case. Repeated -d values
    // are appended in order: "0001abcd" gives 0x0001ABCD and "0x2" gives 2.
    EXPECT_EQ(args.selection.serials, (std::vector<uint32_t>{0x0001ABCD, 2}));
    // The model is kept as typed, in lower case. The plan test shows that matching ignores case.
    EXPECT_EQ(args.selection.models, std::vector<std::string>{"td-motor2"});
    // The transport name is accepted in lower case: "tcp" becomes TCPIP.
    EXPECT_EQ(args.transports, std::vector<linkType>{TCPIP});
    EXPECT_EQ(args.build, 1205u);
    EXPECT_EQ(args.jobs, 4u);
    EXPECT_TRUE(args.allowDowngrade);
    EXPECT_EQ(args.verifySeconds, 5u);
    EXPECT_TRUE(args.json);

    FleetArgs list;
    ASSERT_TRUE(parse({"list"}, list, error));
    EXPECT_EQ(list.transports, (std::vector<linkType>{USB, TCPIP})) << "USB and TCP/IP by default";
    FleetArgs history;
    // For history, -d fills the single historySerial rather than the selection, and "ABCD" is read
    // as hex, 0xABCD.
    ASSERT_TRUE(parse({"history", "-d", "ABCD", "--json"}, history, error));
    EXPECT_EQ(history.historySerial, 0xABCDu);
}

// Each case must fail, and its error must contain the phrase as a substring, not equal it.
// "123456789" read as hex is 0x123456789, which needs more than 32 bits. "0" is refused like a
// non-number.
TEST(FleetArgsTest, RefusesBadCommandLines) {
    const struct {
        std::vector<std::string> words;
        std::string says;
    } cases[] = {
        {{}, "no command"},
        {{"flash"}, "unknown command"},
        {{"update"}, "needs a selection"},
        {{"update", "--all", "--build", "7", "--file", "x.bird"}, "exclude each other"},
        {{"update", "-d", "0"}, "not a serial number"},
        {{"update", "-d", "123456789"}, "not a serial number"},
        {{"update", "--all", "--jobs", "0"}, "--jobs"},
        {{"update", "--all", "--build", "x"}, "not a build number"},
        {{"update", "--all", "--report", "r.txt"}, ".json or .csv"},
        {{"update", "--all", "--verify-timeout", "0"}, "--verify-timeout"},
        {{"update", "--all", "-t", "SERIAL"}, "serial ports"},
        {{"update", "--all", "-t", "ETHER"}, "unknown transport"},
        {{"update", "--all", "-d"}, "needs a value"},
        {{"list", "--all"}, "unknown option"},
        {{"update", "--serials", "/nonexistent/list"}, "cannot be read"},
    };
    for (const auto& c : cases) {
        // A fresh FleetArgs for each case keeps values left over from an earlier case from
        // affecting this one.
        FleetArgs args;
        std::string error;
        EXPECT_FALSE(parse(c.words, args, error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// '#' starts a comment that runs to the end of the line, whether it opens the line or follows a
// serial. Blank lines are skipped and leading spaces are trimmed.
TEST(FleetArgsTest, ReadsSerialListsWithCommentsAndNamesABadLine) {
    std::vector<uint32_t> serials;
    std::string error;
    EXPECT_TRUE(parseSerialList("# bench 3\n0001ABCD\n\n  0x00C0FFEE  # left\n", "list.txt",
                                serials, error));
    EXPECT_EQ(serials, (std::vector<uint32_t>{0x0001ABCD, 0x00C0FFEE}));
    EXPECT_FALSE(parseSerialList("0001ABCD\nzz\n", "list.txt", serials, error));
    EXPECT_EQ(error, "list.txt:2: not a serial number: zz");
}

// Builds a listed TCP module. A nonzero router puts it behind that router at the given network
// address. A router of 0 leaves it on its own link.
FleetModule moduleOf(uint32_t serial, const std::string& model, uint32_t router = 0,
                     uint8_t address = 0) {
    FleetModule module;
    module.serial = serial;
    module.modelName = model;
    module.routerSerial = router;
    module.networkAddress = address;
    module.spec.type = TCPIP;
    return module;
}

std::vector<uint32_t> serialsOf(const std::vector<FleetModule>& modules) {
    std::vector<uint32_t> serials;
    for (const FleetModule& module : modules)
        serials.push_back(module.serial);
    return serials;
}

// Module 3 sits behind router 2 at address 10, so selection ignores link layout.
TEST(FleetPlanTest, SelectsByAnyCriterionAndNamesMissingSerials) {
    // In the cases below, `--all` takes every module. A serial that is not listed, such as 9, is
    // reported missing. Model names match without regard to case. Criteria are joined as a union:
    // {4} plus TD-Motor2 yields 1, 3, 4 in listing order. An unknown model selects nothing and is
    // not reported as missing, because only serials are tracked that way.
    const std::vector<FleetModule> listed = {moduleOf(1, "TD-Motor2"), moduleOf(2, "TD-Router"),
                                             moduleOf(3, "TD-Motor2", 2, 10),
                                             moduleOf(4, "TD-Core")};
    const struct {
        Selection selection;
        std::vector<uint32_t> selected;
        std::vector<uint32_t> missing;
    } cases[] = {
        {{true, {}, {}}, {1, 2, 3, 4}, {}},       {{false, {3, 9}, {}}, {3}, {9}},
        {{false, {}, {"td-motor2"}}, {1, 3}, {}}, {{false, {4}, {"TD-Motor2"}}, {1, 3, 4}, {}},
        {{false, {}, {"TD-Nothing"}}, {}, {}},
    };
    for (const auto& c : cases) {
        const Selected selected = selectModules(listed, c.selection);
        EXPECT_EQ(serialsOf(selected.modules), c.selected);
        EXPECT_EQ(selected.missing, c.missing);
    }
}

// 0x12 is given before 0x11, but 0x11 has the lower network address (10 against 12), so it comes
// first. Router 0x10 is moved after both. 0x20 names router 0x30, which is not selected, yet it
// still gets a group of its own.
TEST(FleetPlanTest, GroupsByLinkWithTheRouterAfterItsModules) {
    const std::vector<FleetModule> selected = {
        moduleOf(0x10, "TD-Router"), moduleOf(0x01, "TD-Motor2"),
        moduleOf(0x12, "TD-Motor2", 0x10, 12), moduleOf(0x11, "TD-Motor2", 0x10, 10),
        moduleOf(0x20, "TD-Motor2", 0x30, 4)};
    const auto groups = groupByLink(selected);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(serialsOf(groups[0]), (std::vector<uint32_t>{0x11, 0x12, 0x10}));
    EXPECT_EQ(serialsOf(groups[1]), (std::vector<uint32_t>{0x01}));
    EXPECT_EQ(serialsOf(groups[2]), (std::vector<uint32_t>{0x20}))
        << "a module whose router is not selected still has its router's link to itself";
}

// The cases show that decide compares current with target. Lower means Update. Equal means
// UpToDate whatever the allow flag. Higher means Downgrade unless downgrades are allowed, in which
// case it is Update. A current of 0 is below any target, so 0 to 2000 updates.
TEST(FleetPlanTest, DecidesUpdateSkipAndDowngrade) {
    const struct {
        uint32_t current, target;
        bool allow;
        Decision expected;
    } cases[] = {
        {1000, 2000, false, Decision::Update},  {2000, 2000, false, Decision::UpToDate},
        {2000, 2000, true, Decision::UpToDate}, {3000, 2000, false, Decision::Downgrade},
        {3000, 2000, true, Decision::Update},   {0, 2000, false, Decision::Update},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide(c.current, c.target, c.allow), c.expected)
            << c.current << " -> " << c.target << " allow " << c.allow;
}

// An empty string means the identity passed. `good` never sets fileModelMatches, so its default
// must be true for the first expectation to hold.
TEST(FleetPlanTest, RefusesAnythingButTheSelectedModuleAndItsFile) {
    Identity good;
    good.expectedSerial = 0xA;
    good.expectedModel = "TD-Motor2";
    good.fileSerial = 0xA;
    good.readSerial = 0xA;
    good.readModel = "TD-Motor2";
    EXPECT_EQ(identityProblem(good), "");

    // A generic file carries serial 0, and fileGeneric is what makes that acceptable.
    Identity generic = good;
    generic.fileGeneric = true;
    generic.fileSerial = 0;
    EXPECT_EQ(identityProblem(generic), "") << "a generic file gets the module's serial number";

    // Each case changes one field of `good`, so each message belongs to exactly one check. Serials
    // are shown as eight upper-case hex digits.
    const struct {
        void (*change)(Identity&);
        std::string problem;
    } cases[] = {
        {[](Identity& i) { i.readSerial = 0xB; },
         "wrong module: 0000000B answered, 0000000A was selected"},
        {[](Identity& i) { i.readModel = "TD-Core"; },
         "wrong module: model TD-Core, listed as TD-Motor2"},
        {[](Identity& i) { i.fileSerial = 0xC; }, "wrong module: the file is for 0000000C"},
        {[](Identity& i) { i.fileModelMatches = false; },
         "wrong module: the file is not for model TD-Motor2"},
    };
    for (const auto& c : cases) {
        Identity identity = good;
        c.change(identity);
        EXPECT_EQ(identityProblem(identity), c.problem);
    }
}

// The arguments are the comeback, target build 2000, target version "2.15.1", the build before
// (1000) and the timeout in seconds. The timeout appears only in the "did not come back" text.
TEST(FleetPlanTest, VerifiesTheBuildAndVersionTheModuleCameBackWith) {
    const struct {
        Comeback back;
        std::string problem;
    } cases[] = {
        {{true, 2000, "2.15.1"}, ""},
        {{false, 0, ""}, "did not come back within 30 s"},
        {{true, 1000, "2.15.0"}, "came back with its old build 1000"},
        {{true, 1999, "2.15.1"}, "came back with build 1999, not 2000"},
        {{true, 2000, "2.15.9"}, "came back with version 2.15.9, not 2.15.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verifyProblem(c.back, 2000, "2.15.1", 1000, 30), c.problem);
}

// Gives a fixed before-state (build 1000, 2.15.0), target 2000 and 1.25 s. The after-state is left
// at its defaults, which the CSV writes as an empty version_after and a build_after of 0.
Outcome outcomeFor(uint32_t serial, Result result, const std::string& reason) {
    Outcome outcome;
    outcome.module = moduleOf(serial, "TD-Motor2");
    outcome.module.build = 1000;
    outcome.module.version = "2.15.0";
    outcome.result = result;
    outcome.reason = reason;
    outcome.targetBuild = 2000;
    outcome.seconds = 1.25;
    return outcome;
}

// The reason for the failed module contains both a comma and quotes, so both formats must escape
// it.
TEST(FleetReportTest, WritesOneRecordPerModuleInJsonAndCsv) {
    const std::vector<Outcome> outcomes = {
        outcomeFor(1, Result::Updated, ""),
        outcomeFor(2, Result::Failed, "transfer: Timeout, \"twice\""),
    };
    TempDir dir;
    std::string error;
    const std::string json = (dir.path() / "r.json").string();
    ASSERT_TRUE(writeReport(json, outcomes, error)) << error;
    const nlohmann::json records = nlohmann::json::parse(std::ifstream(json));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["serial"], "00000001");
    EXPECT_EQ(records[0]["result"], "updated");
    EXPECT_EQ(records[1]["reason"], "transfer: Timeout, \"twice\"");
    for (const char* key :
         {"serial", "model", "transport", "place", "version_before", "build_before",
          "version_after", "build_after", "result", "reason", "seconds"})
        EXPECT_TRUE(records[1].contains(key)) << key;

    const std::string csv = reportText("r.csv", outcomes);
    std::istringstream lines(csv);
    std::string heading, first, second;
    std::getline(lines, heading);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(heading, "serial,model,transport,place,version_before,build_before,version_after,"
                       "build_after,target_build,result,reason,seconds");
    EXPECT_EQ(first, "00000001,TD-Motor2,TCP,0.0.0.0:0,2.15.0,1000,,0,2000,updated,,1.25");
    EXPECT_EQ(second, "00000002,TD-Motor2,TCP,0.0.0.0:0,2.15.0,1000,,0,2000,failed,"
                      "\"transfer: Timeout, \"\"twice\"\"\",1.25");

    // Writing into a directory that does not exist fails, and the error names the path it tried.
    EXPECT_FALSE(writeReport((dir.path() / "missing" / "r.csv").string(), outcomes, error));
    EXPECT_NE(error.find("missing/r.csv"), std::string::npos) << error;
}

TEST(FleetHistoryTest, KeepsAttemptsWithTheirEventsAcrossConnections) {
    TempDir dir;
    const std::string path = (dir.path() / History::kFileName).string();
    std::string error;
    {
        // Inside this block the history stays open. At the closing brace it is closed, and the
        // reader below reopens the same file.
        auto history = History::open(path, error);
        ASSERT_TRUE(history) << error;
        const FleetModule module = moduleOf(0xA, "TD-Motor2");
        // beginAttempt returns the attempt's id, and every later record for that attempt passes
        // it.
        const int64_t done = history->beginAttempt("run1", module);
        Event event;
        event.serial = 0xA;
        event.phase = Phase::Connect;
        // An event without an outcome only adds to the attempt's event list. The Done event with
        // an outcome also sets the result and build_after.
        ASSERT_TRUE(history->record(done, event, nullptr)) << history->lastError();
        Outcome outcome = outcomeFor(0xA, Result::Updated, "");
        outcome.buildAfter = 2000;
        event.phase = Phase::Done;
        ASSERT_TRUE(history->record(done, event, &outcome));
        // An attempt whose process ends without closing it, as after SIGKILL.
        history->beginAttempt("run1", moduleOf(0xB, "TD-Core"));
    }
    auto reader = History::open(path, error);
    ASSERT_TRUE(reader) << error;
    nlohmann::json all, one;
    // A serial of 0 asks for the attempts of every serial. 0xB below narrows the list to that
    // module.
    ASSERT_TRUE(reader->attempts(0, all, error)) << error;
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["result"], "updated");
    EXPECT_EQ(all[0]["build_after"], 2000);
    ASSERT_EQ(all[0]["events"].size(), 2u);
    EXPECT_EQ(all[0]["events"][0]["phase"], "connect");
    EXPECT_EQ(all[1]["result"], "running") << "its process (this one) is still alive";
    ASSERT_TRUE(reader->attempts(0xB, one, error));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["serial"], "0000000B");
    EXPECT_NE(historyTable(all).find("updated"), std::string::npos);
}

// Modules join the live display while the listing goes on: each redraw must climb back
// over exactly the lines the previous one drew, or the display runs off its lines.
TEST(FleetConsoleTest, LiveLinesGrowAsModulesAreFound) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Console console(OutputMode::Live, out);
    FleetModule a, b;
    a.serial = 0xA;
    b.serial = 0xB;
    console.start({a}); // one line, nothing to climb over
    console.start({b}); // climbs one, draws two
    Event event;
    event.serial = 0xB;
    console.event(event, false); // climbs two
    // The tmpfile is fresh, so ftell is the number of bytes the console wrote. The stream is
    // rewound before reading them back.
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    ASSERT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    std::fclose(out);
    std::vector<std::string> climbs;
    // Collects the count n of each "ESC [ n F" (cursor up n lines), allowing at most two digits.
    // The first start emits none.
    for (size_t at = text.find("\x1b["); at != std::string::npos; at = text.find("\x1b[", at + 1))
        if (const size_t end = text.find('F', at); end != std::string::npos && end - at <= 4)
            climbs.push_back(text.substr(at + 2, end - at - 2));
    EXPECT_EQ(climbs, (std::vector<std::string>{"1", "2"})) << text;
}

TEST(FleetLockTest, ASecondHolderIsBusyUntilTheFirstDies) {
    TempDir store;
    // Lock names are the serial in eight hex digits plus ".lock", so each serial has its own file
    // in the store.
    const std::string name = StoreLock::ofSerial(0xA);
    EXPECT_EQ(name, "0000000A.lock");
    using Mode = StoreLock::Mode;
    using State = StoreLock::State;
    // What a second process gets while the first holds the lock in each mode.
    const struct {
        Mode held, asked;
        State got;
    } cases[] = {
        {Mode::Exclusive, Mode::Exclusive, State::Busy},
        {Mode::Exclusive, Mode::Shared, State::Busy},
        {Mode::Shared, Mode::Exclusive, State::Busy},
        {Mode::Shared, Mode::Shared, State::Held},
    };
    // For each mode pair, a forked child holds the lock while the parent probes it from a separate
    // process.
    for (const auto& c : cases) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            StoreLock lock(store.str(), name, c.held);
            // The child sends 'h' only once it holds the lock, and 'x' otherwise. The blocking
            // read makes the parent wait, so it never probes before the lock is taken.
            const char state = lock.state() == State::Held ? 'h' : 'x';
            (void)!write(ready[1], &state, 1);
            // pause keeps the child, and its lock, alive until SIGKILL. _exit keeps the child from
            // running the test framework's exit handlers.
            pause();
            _exit(0);
        }
        char state = 0;
        ASSERT_EQ(read(ready[0], &state, 1), 1);
        ASSERT_EQ(state, 'h');
        // Only an exclusive holder is updating the module.
        EXPECT_EQ(StoreLock::busySerials(store.str()),
                  c.held == Mode::Exclusive ? std::vector<uint32_t>{0xA} : std::vector<uint32_t>{});
        {
            // The second lock waits up to 100 ms. If the lock is still held after that it reports
            // Busy, and why() then mentions "busy".
            StoreLock second(store.str(), name, c.asked, std::chrono::milliseconds(100));
            EXPECT_EQ(second.state(), c.got);
            if (c.got == State::Busy) {
                EXPECT_NE(second.why().find("busy"), std::string::npos);
            }
            StoreLock other(store.str(), StoreLock::ofSerial(0xB), Mode::Exclusive);
            EXPECT_EQ(other.state(), State::Held) << "locks are per serial number";
        }
        // waitpid reaps the killed child, so its lock is gone before busySerials and the new
        // exclusive lock are checked.
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_TRUE(StoreLock::busySerials(store.str()).empty());
        StoreLock after(store.str(), name, Mode::Exclusive);
        EXPECT_EQ(after.state(), State::Held) << "the kernel released the dead holder's";
        close(ready[0]);
        close(ready[1]);
    }
    // A store directory that does not exist gives Error, not Busy.
    StoreLock unusable("/nonexistent/store", name, Mode::Exclusive);
    EXPECT_EQ(unusable.state(), State::Error);
}

} // namespace
} // namespace tandril::fleet
