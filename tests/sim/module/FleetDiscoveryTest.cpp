// A fleet from one tandril-sim command line, found the way a user finds it: the
// updater's listings over TCP/IP discovery, inside the test's own network namespace.
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "SimHost.h"
#include "TestSupport.h"

using tandril::sim::test::SimProcess;
namespace support = tandril::test;

namespace {

// The serial numbers of an updater listing (-D), one module a row.
std::set<std::string> listedSerials(const std::string& listing) {
    static const std::regex row(R"(^    ([0-9A-F]{8})  )");
    std::set<std::string> serials;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, row))
            serials.insert(m[1]);
    }
    return serials;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

support::ProcessResult listing(const support::TempDir& store, std::vector<std::string> args) {
    std::vector<std::string> argv{support::buildPath("src/updater"), "-i", store.str(), "-D"};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::runProcess(argv, std::chrono::seconds(60));
}

// 33 modules and 3 routers with 3 modules behind each, all from runs: every one of them
// answers discovery, or its router's probe, with its own serial number.
TEST(FleetDiscovery, EveryModuleOfALargeFleetAnswers) {
    constexpr uint32_t kModules = 0x10000001, kRouters = 0x20000001, kBehind = 0x30000001;
    SimProcess sim;
    ASSERT_TRUE(
        sim.start({"--discovery", support::kPrivateAddrB, "--defaults", "heartbeat=0", "--tcp",
                   "serial=0x10000001,count=33", "--tcp", "serial=0x20000001,count=3,model=4",
                   "--sub", "serial=0x30000001,address=10,count=3"}));
    EXPECT_EQ(sim.lines.size(), 33u + 3 + 9 + 1) << "a line per module and the discovery line";

    support::TempDir store;
    std::set<std::string> expected;
    for (uint32_t i = 0; i < 33; ++i)
        expected.insert(hex(kModules + i));
    for (uint32_t i = 0; i < 3; ++i)
        expected.insert(hex(kRouters + i));
    auto all = listing(store, {"-t", "TCP"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(listedSerials(all.out), expected) << all.out;

    for (uint32_t r = 0; r < 3; ++r) {
        SCOPED_TRACE("router " + hex(kRouters + r));
        auto behind = listing(store, {"-r", hex(kRouters + r), "-t", "TCP"});
        ASSERT_EQ(behind.status, 0) << behind.err;
        EXPECT_EQ(listedSerials(behind.out),
                  (std::set<std::string>{hex(kBehind + 3 * r), hex(kBehind + 3 * r + 1),
                                         hex(kBehind + 3 * r + 2)}))
            << behind.out;
    }
    EXPECT_EQ(sim.stop(), 0);
}

} // namespace
