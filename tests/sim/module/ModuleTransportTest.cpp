// What the carriers add to the core: TCP link ownership, how links end, refusal while
// the module is away, the router's state file, serial frame checks, and the
// tandril-sim program around them.
#include <cerrno>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SimHost.h"
#include "Tandril2/common/cobs.h"
#include "Tandril2/common/crc8.h"
#include "TestSupport.h"

using namespace tandril::sim;
using namespace tandril::sim::test;
using tandril::test::waitUntil;

namespace {

// Everything readable within a bounded wait, until `want` bytes or the end.
Bytes readSome(int fd, size_t want, int waitMs = 3000) {
    // Stops early when a poll times out or a read reports end or error, so the caller gets fewer
    // than `want` bytes rather than a failure.
    Bytes got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            break;
        uint8_t b[256];
        // Each read is capped at what is still wanted, so bytes past `want` stay unread for the
        // next call.
        ssize_t n = read(fd, b, std::min(sizeof b, want - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), b, b + n);
    }
    return got;
}

ModuleConfig quiet() {
    ModuleConfig c;
    // With heartbeats at zero the tests expect no unprompted packets, so nothing mixes with the
    // answers they read.
    c.heartbeatMs = 0;
    return c;
}

// How the host's end of a link sees it end: a reset, an orderly close, or nothing
// within `waitMs`.
enum class Ending { Reset, Closed, Nothing };

Ending endingOf(int fd, int waitMs = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0)
        return Ending::Nothing;
    uint8_t b;
    // A byte that arrives counts as Nothing: data is not an ending. Only an orderly end of stream
    // or a failed read with ECONNRESET decide the case.
    ssize_t n = read(fd, &b, 1);
    if (n == 0)
        return Ending::Closed;
    return n < 0 && errno == ECONNRESET ? Ending::Reset : Ending::Nothing;
}

// Gives a readable name for failure messages, since the enum itself prints poorly.
const char* nameOf(Ending e) {
    switch (e) {
    case Ending::Reset:
        return "reset";
    case Ending::Closed:
        return "closed";
    case Ending::Nothing:
        return "nothing";
    }
    return "?";
}

// The host link ends as the module's close setting says, whether the module reboots,
// is reset or takes a newer connection. A silent module says nothing; the host's next
// write is reset once the module is there again.
TEST(TcpModule, LinksEndAsTheCloseSettingSays) {
    // Every link opens with this request. The module answers {2, 0}, which is its address and an
    // empty length, before the case goes on.
    const Bytes magic{0xAD, 0};
    const Bytes reboot{2, 2, 0x5F, 6};
    const Bytes reset{2, 3, 3, 0x80 | 11, 0}; // system option 11, set
    struct Case {
        const char* name;
        const char* close;
        const Bytes* request; // null: a second connection replaces the first
        Ending ending;
    } cases[] = {
        {"reboot, rst", "rst", &reboot, Ending::Reset},
        {"reboot, fin", "fin", &reboot, Ending::Closed},
        {"reboot, silent", "silent", &reboot, Ending::Nothing},
        {"reset, rst", "rst", &reset, Ending::Reset},
        {"reset, fin", "fin", &reset, Ending::Closed},
        {"reset, silent", "silent", &reset, Ending::Nothing},
        {"replaced, rst", "rst", nullptr, Ending::Reset},
        {"replaced, fin", "fin", nullptr, Ending::Closed},
        {"replaced, silent", "silent", nullptr, Ending::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleConfig config = quiet();
        // Keeps the time away short, so in the silent cases the host's later write meets a module
        // that has come back.
        config.rebootOfflineMs = 200;
        std::string error;
        ASSERT_TRUE(applyModuleSpec(std::string("close=") + c.close, config, error)) << error;
        auto server = TcpModuleServer::create(config, "127.0.0.1", 0, error);
        ASSERT_TRUE(server) << error;
        int fd = connectTo(server->port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, magic.data(), 2), 2);
        ASSERT_EQ(readSome(fd, 2), (Bytes{2, 0}));
        int newer = -1;
        if (c.request) {
            ASSERT_EQ(write(fd, c.request->data(), c.request->size()),
                      static_cast<ssize_t>(c.request->size()));
            // Only the reset request is answered before the link ends. A reboot is not answered.
            if (c.request == &reset) {
                EXPECT_EQ(readSome(fd, 5), (Bytes{2, 3, 3, 0xC0 | 11, 0})) << "acknowledged first";
            }
        } else {
            // A second connection that completes the same opening exchange takes the link from the
            // first.
            newer = connectTo(server->port());
            ASSERT_GE(newer, 0);
            ASSERT_EQ(write(newer, magic.data(), 2), 2);
            EXPECT_EQ(readSome(newer, 2), (Bytes{2, 0})) << "the newer connection has the link";
        }
        // When no ending is expected, the wait is kept at 300 ms so the case doesn't spend the
        // full 3 seconds.
        const Ending ending = endingOf(fd, c.ending == Ending::Nothing ? 300 : 3000);
        EXPECT_EQ(ending, c.ending) << nameOf(ending);
        if (c.ending == Ending::Nothing) {
            // The first write the host makes (while the module is away, or once it is
            // back) finds a connection the module no longer knows.
            ASSERT_EQ(write(fd, magic.data(), 2), 2);
            const Ending later = endingOf(fd);
            EXPECT_EQ(later, Ending::Reset) << nameOf(later);
        }
        if (newer >= 0) {
            // Handing the link to a newer connection is not counted as a link drop.
            EXPECT_EQ(server->withCore([](ModuleCore& m) { return m.stats().linkDrops; }), 0u);
            ASSERT_EQ(write(newer, magic.data(), 2), 2);
            EXPECT_EQ(readSome(newer, 2), (Bytes{2, 0})) << "the newer link lives on";
            close(newer);
        }
        close(fd);
    }
}

// While away nothing listens on the module's port; it comes back on the same one.
TEST(TcpModule, AwayModuleRefusesConnectionsAndReturnsOnItsPort) {
    ModuleConfig c = quiet();
    c.rebootOfflineMs = 1000;
    std::string error;
    auto server = TcpModuleServer::create(c, "127.0.0.1", 0, error);
    ASSERT_TRUE(server) << error;
    const uint16_t port = server->port();
    int fd = connectTo(port);
    // Sent on a fresh connection without the opening request. The reset must still follow.
    ASSERT_EQ(write(fd, "\x02\x02\x5F\x06", 4), 4); // REBOOT
    EXPECT_EQ(endingOf(fd), Ending::Reset);
    close(fd);
    ASSERT_TRUE(server->away());
    // errno is cleared so that the ECONNREFUSED checked below can only have come from this
    // connect.
    errno = 0;
    EXPECT_EQ(connectTo(port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    ASSERT_TRUE(waitUntil([&] { return !server->away(); }));
    int back = -1;
    // Connecting is retried until it is accepted, because the listener may come back a little
    // after away() turns false.
    ASSERT_TRUE(waitUntil([&] { return (back = connectTo(port)) >= 0; }));
    EXPECT_EQ(server->port(), port);
    ASSERT_EQ(write(back, "\xAD\x00", 2), 2);
    EXPECT_EQ(readSome(back, 2), (Bytes{2, 0}));
    close(back);
}

// A module that never comes back after REBOOT keeps its port closed for good, and a
// module behind a router that never comes back is no longer found on its bus.
TEST(TcpModule, ModuleThatNeverComesBackStaysAway) {
    ModuleConfig c = quiet();
    c.rebootOfflineMs = 50;
    // Set on both the router and the module behind it, so neither returns.
    c.faults.neverBack = 1;
    ModuleConfig behind = quiet();
    behind.serial = 0x00C0FF10;
    behind.address = 16;
    behind.rebootOfflineMs = 50;
    behind.faults.neverBack = 1;
    c.subModules.push_back(behind);
    std::string error;
    auto server = TcpModuleServer::create(c, "127.0.0.1", 0, error);
    ASSERT_TRUE(server) << error;
    int fd = connectTo(server->port());
    ASSERT_GE(fd, 0);
    // The module behind the router reboots first: the router's link stays, its I2C probe
    // (a read of one byte at bus address 16) no longer finds it.
    const Bytes probe{2, 5, 8, 0, 17, 1, 0};
    // The first byte, 0x10, addresses the module at bus address 16, so only that module reboots.
    ASSERT_EQ(write(fd, "\x10\x02\x5F\x06", 4), 4);
    ASSERT_EQ(write(fd, probe.data(), probe.size()), static_cast<ssize_t>(probe.size()));
    // The probe's answer carries a last byte of 0x80 | vErrNotFound, which shows the module is
    // missing from the bus.
    EXPECT_EQ(readSome(fd, 7),
              (Bytes{2, 5, 8, 0, 17, 0, static_cast<uint8_t>(0x80 | vErrNotFound)}));
    ASSERT_EQ(write(fd, "\x02\x02\x5F\x06", 4), 4); // the router's own REBOOT
    EXPECT_EQ(endingOf(fd), Ending::Reset);
    close(fd);
    // Ten times its time away later, still nobody listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Even after 500 ms, ten times the 50 ms away, the server still reports away and refuses
    // connections.
    EXPECT_TRUE(server->away());
    errno = 0;
    EXPECT_EQ(connectTo(server->port()), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

// A router's state file follows the upgrade of a module behind it, as its own does.
TEST(TcpModule, RouterSavesItsStateWhenAModuleBehindItIsUpgraded) {
    tandril::test::TempDir dir;
    ModuleConfig router = quiet();
    ModuleConfig behind = quiet();
    behind.serial = 0x00C0FF10;
    behind.address = 16;
    router.subModules.push_back(behind);
    std::string error;
    auto server = TcpModuleServer::create(router, "127.0.0.1", 0, error);
    ASSERT_TRUE(server) << error;
    const auto file = dir.path() / "router.json";
    // State writes may land after the request is answered, so `saved` polls the file. Parsing
    // without exceptions gives a discarded value while the file is missing or half written.
    server->saveStateTo(file.string());
    auto saved = [&](const char* key, int count) {
        return waitUntil([&] {
            std::ifstream in(file);
            nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
            return !state.is_discarded() && state["subModules"][0]["upgrade"][key] == count;
        });
    };
    int fd = connectTo(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\x10\x02\x5F\x00", 4), 4); // INIT to the module behind
    // The INIT answer is 8 bytes long; only its length is checked here.
    EXPECT_EQ(readSome(fd, 8).size(), 8u);
    EXPECT_TRUE(saved("inits", 1));
    ASSERT_EQ(write(fd, "\x10\x02\x5F\x06", 4), 4); // its REBOOT: the router's link stays
    EXPECT_TRUE(saved("reboots", 1));
    // Rebooting a module behind the router leaves the host's TCP link open: nothing happens within
    // 100 ms.
    EXPECT_EQ(endingOf(fd, 100), Ending::Nothing);
    close(fd);
}

TEST(TcpModule, HeartbeatsFlowOnAnIdleLink) {
    ModuleConfig c;
    c.heartbeatMs = 20;
    std::string error;
    auto server = TcpModuleServer::create(c, "127.0.0.1", 0, error);
    ASSERT_TRUE(server) << error;
    int fd = connectTo(server->port());
    // The first heartbeat arrives without any request on the idle link.
    EXPECT_EQ(readSome(fd, 4), (Bytes{2, 2, 0, 0}));
    // The host's reply to the heartbeat gets its own answer and is counted once in
    // heartbeatsAnswered.
    ASSERT_EQ(write(fd, "\x02\x02\x00\x02", 4), 4);
    EXPECT_EQ(readSome(fd, 4), (Bytes{2, 2, 0, 1}));
    EXPECT_TRUE(waitUntil([&] {
        return server->withCore([](ModuleCore& m) { return m.stats().heartbeatsAnswered; }) == 1;
    }));
    close(fd);
}

class PtyLine : public ::testing::Test {
protected:
    void open(const ModuleConfig& c) {
        std::string error;
        server = PtyModuleServer::create(c, error);
        ASSERT_TRUE(server) << error;
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
        fd = ::open(server->endpoint().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios t{};
        tcgetattr(fd, &t);
        // Raw mode turns off echo, line editing and newline translation, so frame bytes, including
        // the zero delimiter, pass through unchanged.
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    void TearDown() override {
        if (fd >= 0)
            close(fd);
    }
    void sendFrame(Bytes plain, bool breakCrc = false) {
        // With breakCrc the low bit of the CRC is flipped, which gives a frame that decodes but
        // fails its check.
        plain.push_back(
            static_cast<uint8_t>(crc8_create(plain.data(), plain.size()) ^ (breakCrc ? 1 : 0)));
        // One byte more than the largest COBS encoding leaves room for the zero that ends the
        // frame.
        Bytes frame(cobs_max_encoded(plain.size()) + 1);
        size_t n = cobs_encode(plain.data(), plain.size(), frame.data());
        frame[n++] = 0;
        ASSERT_EQ(write(fd, frame.data(), n), static_cast<ssize_t>(n));
    }
    // The next delimiter-ended run of bytes, undecoded.
    Bytes rawFrame() {
        Bytes f;
        for (;;) {
            // Reads one byte at a time so that bytes of the next frame stay on the line. An empty
            // result means the wait ran out and ends the frame early.
            Bytes b = readSome(fd, 1);
            if (b.empty() || b[0] == 0)
                return f;
            f.push_back(b[0]);
        }
    }
    std::unique_ptr<PtyModuleServer> server;
    int fd = -1;
};

TEST_F(PtyLine, AnswersAreCobsFramesWithCrc) {
    open(quiet());
    sendFrame({0xAD, 0});
    Bytes f = rawFrame();
    Bytes plain(f.size());
    // Three decoded bytes: address 2, data length 0, then a CRC over those two.
    ASSERT_EQ(cobs_decode(f.data(), f.size(), plain.data()), 3u);
    EXPECT_EQ(plain[0], 2);
    EXPECT_EQ(plain[1], 0);
    EXPECT_EQ(plain[2], crc8_create(plain.data(), 2));
}

TEST_F(PtyLine, BrokenFramesAreDroppedAndTheLineKeepsServing) {
    open(quiet());
    sendFrame({2, 3, 3, 0x49, 0x20}, true); // bad CRC
    // The length byte says 4 but only 3 data bytes follow, so the frame is rejected even though
    // its CRC is right.
    sendFrame({2, 4, 3, 0x49, 0x20});       // size byte disagrees with the frame
    Bytes noise(80, 0x55);                  // far longer than any frame
    noise.push_back(0);
    ASSERT_EQ(write(fd, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
    sendFrame({0xAD, 0});
    Bytes f = rawFrame();
    Bytes plain(f.size());
    ASSERT_EQ(cobs_decode(f.data(), f.size(), plain.data()), 3u);
    EXPECT_EQ(plain[0], 2);
    // Each of the three broken inputs, the bad CRC, the wrong length and the noise, counts as one
    // rejected frame. The good frame after them is still answered.
    EXPECT_EQ(server->withCore([](ModuleCore& m) { return m.stats().framesRejected; }), 3u);
}

TEST_F(PtyLine, GarbageFaultIsABrokenFrameBeforeTheAnswer) {
    ModuleConfig c = quiet();
    c.faults.garbageBefore = 1;
    open(c);
    sendFrame({0xAD, 0});
    Bytes junk = rawFrame();
    Bytes plain(junk.size() + 1);
    size_t n = cobs_decode(junk.data(), junk.size(), plain.data());
    // Applies the same acceptance test as PtyHost::receive: at least 3 bytes, a length byte that
    // matches, and a valid CRC. The garbage frame must fail it.
    EXPECT_FALSE(n >= 3 && plain[1] + 3u == n && crc8_check(plain.data(), n - 1, plain[n - 1]));
    Bytes answer = rawFrame();
    ASSERT_EQ(cobs_decode(answer.data(), answer.size(), plain.data()), 3u);
    EXPECT_EQ(plain[0], 2);
}

TEST(TandrilSim, HelpDocumentsEveryOptionAndEveryKeyItNames) {
    auto r =
        tandril::test::runProcess({tandril::test::buildPath("sim/module/tandril-sim"), "--help"});
    ASSERT_EQ(r.status, 0);
    for (const char* option : {"--tcp", "--pty", "--sub", "--bind", "--discovery", "--state-dir",
                               "--defaults", "count=N", "-- COMMAND", "--help"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    // Every key the help names is one the parser knows.
    std::regex keyLine(R"(^  ([a-z0-9-]+)(=| ))");
    std::istringstream in(moduleSpecHelp());
    std::string line;
    int keys = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, keyLine))
            continue;
        ++keys;
        ModuleConfig c;
        std::string error;
        // An impossible value makes the parser fail. Any error is accepted except "unknown key",
        // which would mean the help names a key the parser lacks.
        applyModuleSpec(m[1].str() + "=?bad?", c, error);
        EXPECT_EQ(error.find("unknown key"), std::string::npos) << m[1];
        // Each key line from moduleSpecHelp must also appear word for word in the program's --help
        // output.
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    EXPECT_GE(keys, 20);
}

TEST(TandrilSim, BadCommandLinesFailWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "no module"},
        {{"--tcp", "serial=0x1,colour=red"}, "unknown key"},
        {{"--tcp", "address=3"}, "not even"},
        {{"--tcp", "port=70000"}, "bad value"},
        {{"--sub", "address=8"}, "--sub needs"},
        {{"--tcp", "serial=5", "--sub", "serial=6,address=2"}, "taken"},
        {{"--tcp", "serial=5", "--pty", "serial=5"}, "must differ"},
        {{"--tcp", "", "--state-dir", "/nonexistent/dir"}, "not a directory"},
        {{"--tcp", "delay=3"}, "bad value"},
        {{"--tcp", "stream-rate=0"}, "bad value"},
        {{"--tcp", "stream-rate=10001"}, "bad value"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{tandril::test::buildPath("sim/module/tandril-sim")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = tandril::test::runProcess(argv, std::chrono::seconds(10));
        // Every bad command line must exit with status 2 and name its reason on standard error.
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// A command after -- runs once the modules are ready, whatever their transport, and
// its exit status becomes tandril-sim's.
TEST(TandrilSim, RunsACommandWhileItsModulesServe) {
    struct Case {
        std::vector<std::string> command;
        int status;
    } cases[] = {
        {{"sh", "-c", "exit 3"}, 3},
        {{"true"}, 0},
        {{"/nonexistent/program"}, 127},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command[0]);
        std::vector<std::string> argv{tandril::test::buildPath("sim/module/tandril-sim"),
                                      "--tcp",
                                      "serial=0x00C0FFEE,heartbeat=0",
                                      "--pty",
                                      "serial=0x00C0FF22,heartbeat=0",
                                      "--"};
        argv.insert(argv.end(), k.command.begin(), k.command.end());
        auto r = tandril::test::runProcess(argv, std::chrono::seconds(20));
        EXPECT_EQ(r.status, k.status) << r.err;
        // The tcp module's line must be printed before "ready", even when a command follows.
        EXPECT_NE(r.out.find("tcp 00C0FFEE "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nready\n"), std::string::npos) << r.out;
    }
}

TEST(TandrilSim, RunsModulesPrintsWhereAndSavesTheirState) {
    tandril::test::TempDir dir;
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--tcp", "serial=0x00C0FFEE,address=4,heartbeat=0,reboot-offline=50",
                           "--sub", "serial=0x00C0FF10,address=16", "--pty",
                           "serial=0x00C0FF22,heartbeat=0", "--state-dir", dir.str()}));
    // Three lines come before "ready": the tcp module, the module behind it, and the pty module,
    // in that order.
    ASSERT_EQ(sim.lines.size(), 3u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(sim.lines[0], m, std::regex(R"(tcp 00C0FFEE 127\.0\.0\.1:(\d+))")))
        << sim.lines[0];
    const uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
    EXPECT_EQ(sim.lines[1], "sub 00C0FF10 16 00C0FFEE");
    ASSERT_TRUE(std::regex_match(sim.lines[2], m, std::regex(R"(pty 00C0FF22 (/dev/\S+))")))
        << sim.lines[2];

    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // Two packets in one write: INIT to the router at address 4, then a read from the module at
    // address 16. Their answers are 8 and 9 bytes.
    const uint8_t requests[] = {4, 2, 95, 0, /* INIT */ 16, 3, 3, 0x49, 0x20 /* sub's serial */};
    ASSERT_EQ(write(fd, requests, sizeof requests), static_cast<ssize_t>(sizeof requests));
    Bytes answers = readSome(fd, 8 + 9);
    ASSERT_EQ(answers.size(), 17u);
    EXPECT_EQ(Bytes(answers.begin() + 8, answers.end()),
              (Bytes{16, 7, 3, 9, 0, 0x00, 0xC0, 0xFF, 0x10}));
    // Rebooting the router writes its state file, named after its serial in hex.
    ASSERT_EQ(write(fd, "\x04\x02\x5F\x06", 4), 4); // REBOOT: the state is saved
    close(fd);

    const auto file = dir.path() / "00C0FFEE.json";
    nlohmann::json state;
    ASSERT_TRUE(waitUntil([&] {
        std::ifstream in(file);
        state = nlohmann::json::parse(in, nullptr, false);
        return !state.is_discarded() && state["upgrade"]["reboots"] == 1;
    }));
    EXPECT_EQ(state["upgrade"]["inits"], 1);
    EXPECT_EQ(state["subModules"][0]["serial"], 0x00C0FF10);

    // On SIGTERM the program exits 0 and saves the pty module's state too.
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "00C0FF22.json"));
}

} // namespace
