// How one tandril-sim command line names a fleet: runs of modules, modules behind each
// router of a run, defaults for what follows, and the mistakes that must not start one.
#include <gtest/gtest.h>

#include "FleetPlan.h"

using namespace tandril::sim;

namespace {

// Summary reduces a planned module to its serial, its port and its sub-modules as (serial,
// address) pairs, so a whole plan can be compared in one EXPECT_EQ.
struct Summary {
    uint32_t serial;
    uint16_t port;
    std::vector<std::pair<uint32_t, unsigned>> subs; // serial, address
};

// Modules appear in the order the plan holds them, and each module's sub-modules keep their order.
std::vector<Summary> summary(const FleetPlan& plan) {
    std::vector<Summary> out;
    for (const auto& m : plan.modules()) {
        Summary s{m.config.serial, m.port, {}};
        for (const auto& sub : m.config.subModules)
            s.subs.push_back({sub.serial, sub.address});
        out.push_back(s);
    }
    return out;
}

// operator== and PrintTo sit in the same namespace as Summary, so gtest finds them by argument
// lookup. On a mismatch, serials print in hex, for example 11:7001 [].
bool operator==(const Summary& a, const Summary& b) {
    return a.serial == b.serial && a.port == b.port && a.subs == b.subs;
}

void PrintTo(const Summary& s, std::ostream* os) {
    *os << std::hex << s.serial << std::dec << ":" << s.port << " [";
    for (const auto& [serial, address] : s.subs)
        *os << std::hex << serial << std::dec << "@" << address << " ";
    *os << "]";
}

// serial=0x10,count=3,port=7000 counts both values up by one per module: 0x10–0x12 on ports
// 7000–7002. Key order does not matter, and a run without a port leaves each module's port at 0.
TEST(FleetPlan, ARunCountsSerialsAndPortsUp) {
    FleetPlan plan;
    std::string error;
    ASSERT_TRUE(plan.addModules(Transport::Tcp, "serial=0x10,count=3,port=7000", error)) << error;
    ASSERT_TRUE(plan.addModules(Transport::Tcp, "count=2,serial=0x20", error)) << error;
    ASSERT_TRUE(plan.addModules(Transport::Usb, "serial=0x30", error)) << error;
    EXPECT_EQ(summary(plan), (std::vector<Summary>{{0x10, 7000, {}},
                                                   {0x11, 7001, {}},
                                                   {0x12, 7002, {}},
                                                   {0x20, 0, {}},
                                                   {0x21, 0, {}},
                                                   {0x30, 0, {}}}));
    // Index 5 is the sixth module, the single one from the Usb spec.
    EXPECT_EQ(plan.modules()[5].transport, Transport::Usb);
    EXPECT_TRUE(plan.validate(error)) << error;
}

// Each --sub is added behind every router of the last run. Serials keep counting across routers
// (0xB0–0xB2, then 0xB3–0xB5), while addresses step by 2 from 10 (10, 12, 14) and restart for each
// router. A second --sub appends after the first, continuing its own serials 0xC0, then 0xC1.
TEST(FleetPlan, SubModulesGoBehindEachRouterOfTheLastRun) {
    FleetPlan plan;
    std::string error;
    ASSERT_TRUE(plan.addModules(Transport::Tcp, "serial=0x10", error));
    ASSERT_TRUE(plan.addModules(Transport::Tcp, "serial=0xA0,count=2,address=4", error));
    ASSERT_TRUE(plan.addSubModules("serial=0xB0,address=10,count=3", error)) << error;
    ASSERT_TRUE(plan.addSubModules("serial=0xC0,address=20", error)) << error;
    EXPECT_EQ(summary(plan),
              (std::vector<Summary>{{0x10, 0, {}},
                                    {0xA0, 0, {{0xB0, 10}, {0xB1, 12}, {0xB2, 14}, {0xC0, 20}}},
                                    {0xA1, 0, {{0xB3, 10}, {0xB4, 12}, {0xB5, 14}, {0xC1, 20}}}}));
    // The sub-module records its router's address, 4 from the run's spec, in routerAddress.
    const ModuleConfig& sub = plan.modules()[1].config.subModules[0];
    EXPECT_EQ(sub.routerAddress, 4);
    EXPECT_EQ(sub.heartbeatMs, 0u) << "no heartbeats on the router's link";
    EXPECT_TRUE(plan.validate(error)) << error;
}

// Defaults reach only specs that follow them. m[0] keeps writeMsPer256 0 and rebootOfflineMs 300,
// the sub-module behind m[1] takes the defaults then in force, and the second --defaults replaces
// the whole first set rather than merging with it.
TEST(FleetPlan, DefaultsGoBeforeEverySpecNamedAfterThem) {
    FleetPlan plan;
    std::string error;
    ASSERT_TRUE(plan.addModules(Transport::Tcp, "serial=1", error));
    ASSERT_TRUE(plan.setDefaults("write-ms-per-256=2,reboot-offline=1500,build=7", error));
    ASSERT_TRUE(plan.addModules(Transport::Pty, "serial=2,build=8", error));
    ASSERT_TRUE(plan.addSubModules("serial=3,address=10", error));
    ASSERT_TRUE(plan.setDefaults("reboot-offline=50", error));
    ASSERT_TRUE(plan.addModules(Transport::Usb, "serial=4", error));
    const auto& m = plan.modules();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].config.writeMsPer256, 0u);
    EXPECT_EQ(m[0].config.rebootOfflineMs, 300u);
    EXPECT_EQ(m[1].config.writeMsPer256, 2u);
    EXPECT_EQ(m[1].config.rebootOfflineMs, 1500u);
    EXPECT_EQ(m[1].config.build, 8u) << "a module's own keys win over the defaults";
    EXPECT_EQ(m[1].config.subModules[0].writeMsPer256, 2u);
    EXPECT_EQ(m[1].config.subModules[0].build, 7u);
    EXPECT_EQ(m[2].config.writeMsPer256, 0u) << "a later --defaults replaces the earlier";
    EXPECT_EQ(m[2].config.rebootOfflineMs, 50u);
}

// In each case every step but the last must succeed, and the last must fail with an error
// containing `says`. Run limits are checked as the spec is added: 0xFFFFFFFE plus 2 passes 32
// bits, port 65534 plus 2 is 65536, and sub addresses 252, 254, 256 pass 254.
TEST(FleetPlan, MistakesAreRefusedWithTheirReason) {
    enum Step { Defaults, Tcp, Usb, Sub };
    struct Case {
        std::vector<std::pair<Step, const char*>> steps; // the last one fails
        const char* says;
    } cases[] = {
        {{{Tcp, "count=0"}}, "names no module"},
        {{{Tcp, "count=1001"}}, "bad value in \"count=1001\""},
        {{{Tcp, "count=two"}}, "bad value"},
        {{{Tcp, "serial=0xFFFFFFFE,count=3"}}, "run past FFFFFFFF"},
        {{{Tcp, "port=65534,count=3"}}, "run past 65535"},
        {{{Usb, "port=7000"}}, "unknown key \"port\""},
        {{{Defaults, "port=7000"}}, "unknown key \"port\""},
        {{{Defaults, "count=2"}}, "unknown key \"count\""},
        {{{Sub, "serial=5"}}, "--sub needs"},
        {{{Tcp, "serial=1"}, {Sub, "serial=2,address=252,count=3"}}, "run past 254"},
        {{{Tcp, "serial=1"}, {Sub, "serial=2,colour=red"}}, "unknown key"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.says);
        FleetPlan plan;
        std::string error;
        for (size_t i = 0; i < k.steps.size(); ++i) {
            const auto& [step, spec] = k.steps[i];
            // Usb stands in for any transport without a port key, so "port=7000" fails there but
            // would succeed for Tcp.
            const bool ok =
                step == Defaults ? plan.setDefaults(spec, error)
                : step == Sub
                    ? plan.addSubModules(spec, error)
                    : plan.addModules(step == Tcp ? Transport::Tcp : Transport::Usb, spec, error);
            EXPECT_EQ(ok, i + 1 < k.steps.size()) << spec << ": " << error;
        }
        EXPECT_NE(error.find(k.says), std::string::npos) << error;
    }
}

// Each spec parses alone; only validate sees clashes across the plan. Here 0x10–0x13 overlaps
// 0x13, a sub serial 0x11 repeats the second router's, sub address 4 equals the router's own
// address, and address 3 is odd.
TEST(FleetPlan, OverlappingRunsAndBadModulesFailTheCheck) {
    struct Case {
        std::vector<const char*> tcp;
        const char* sub; // behind the last run, or null
        const char* says;
    } cases[] = {
        {{"serial=0x10,count=4", "serial=0x13"}, nullptr, "must differ"},
        {{"serial=0x10,count=2"}, "serial=0x11,address=10", "must differ"},
        {{"serial=0x10,count=2,address=4"}, "serial=0x20,address=4", "taken"},
        {{"serial=0x10,address=3"}, nullptr, "not even"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.says);
        FleetPlan plan;
        std::string error;
        for (const char* spec : k.tcp)
            ASSERT_TRUE(plan.addModules(Transport::Tcp, spec, error)) << error;
        if (k.sub) {
            ASSERT_TRUE(plan.addSubModules(k.sub, error)) << error;
        }
        EXPECT_FALSE(plan.validate(error));
        EXPECT_NE(error.find(k.says), std::string::npos) << error;
    }
}

} // namespace
