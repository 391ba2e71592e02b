// The real updater program against modules and update servers that stop answering in
// every way a network allows: each command gives up on its own within a bound, and
// https servers are verified. Modules and servers live in this test's private network.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "DiscoveryResponder.h"
#include "ModuleServer.h"
#include "UpdaterHarness.h"

namespace tandril::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLive = 0x40F5849A;
constexpr uint32_t kDead = 0x40F5849B;
constexpr uint8_t kMotor = 0x13; // TD-Motor2

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// In the private network, but no host has it.
constexpr const char* kDroppingAddress = "10.77.0.9";

std::string urlOn(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/cgi/u";
}

class Bounds : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ModuleConfig live;
        live.serial = kLive;
        live.model = kMotor;
        live.build = 500;
        std::string error;
        module = sim::TcpModuleServer::create(live, kPrivateAddrB, 0, error);
        ASSERT_TRUE(module) << error;
        // Discovery answers for a second module whose port drops every packet.
        deadPort = std::make_unique<DroppingPort>(kPrivateAddrB);
        discovery = sim::DiscoveryResponder::create(
            kPrivateAddrB,
            {{2, module->port(), kLive, kMotor, {}}, {2, deadPort->port(), kDead, kMotor, {}}},
            error);
        ASSERT_TRUE(discovery) << error;

        // A firmware big enough that its answer outlasts a short whole-request bound
        // when sent slowly, yet fast enough not to count as a stall.
        FirmwareSpec spec;
        spec.serial = kDead;
        spec.build = 20000;
        spec.images = {birdtool::patternBytes(256 * 1024, 5)};
        firmware = MakeBird(spec);
        file = (files.path() / "dead.bird").string();
        birdtool::writeBytes(file, firmware);
        catalogue.add({kDead, "TDX-100", {{20000, {"2.15.1", firmware}}}});
        catalogue.start();
    }

    ProcessResult run(const std::string& url, std::vector<std::string> args,
                      const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv = {buildPath("src/updater"), "-i", store.vornic.str(), "-u",
                                         url};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, 300s, env);
    }

    std::unique_ptr<sim::TcpModuleServer> module;
    std::unique_ptr<DroppingPort> deadPort;
    std::unique_ptr<sim::DiscoveryResponder> discovery;
    Bytes firmware;
    std::string file;
    StoreDir store;
    TempDir files;
    ServerCatalogue catalogue;
};

// Each case names how long the same command took before it had a bound of its own;
// the limits are generous, so only a missing bound can fail them.
TEST_F(Bounds, EveryCommandGivesUp) {
    DroppingPort deadServer;
    const ProcessResult neighbour =
        runProcess({"/usr/sbin/ip", "neigh", "replace", kDroppingAddress, "lladdr",
                    "02:00:00:00:00:09", "dev", kPrivateIfA, "nud", "permanent"});
    ASSERT_EQ(neighbour.status, 0) << neighbour.err;
    const std::string dead = birdtool::serialText(kDead);
    const std::map<std::string, std::string> shortStall = {{"TANDRIL_HTTP_STALL_SECONDS", "2"}};
    const struct {
        const char* name;
        std::string url;
        std::string fault;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::chrono::seconds limit;
        int status;
        std::vector<std::string> shown; // on standard output or standard error
    } cases[] = {
        // Before: 136 s, and the dead module listed as firmware 0.0.0 (0).
        {"module dropping packets, listing",
         catalogue.url,
         "none",
         {"-D", "-t", "TCP"},
         {},
         30s,
         0,
         {"    40F5849A  02       00      TD-Motor2      2.15.0 (       500)        [10.77.0.2]",
          "    40F5849B  [Error (25): Connection error]  [10.77.0.2]"}},
        // Before: 134 s.
        {"module dropping packets, update",
         catalogue.url,
         "none",
         {"-U", "-d", dead, "-f", file},
         {},
         60s,
         1,
         {"Failed to connect to module [40F5849B]"}},
        // Before: 134 s per request, 269 s for -G -U.
        {"server port dropping packets",
         urlOn(deadServer.port()),
         "none",
         {"-G", "-U", "-d", dead},
         {{"TANDRIL_HTTP_CONNECT_SECONDS", "2"}},
         30s,
         1,
         {"Server request failed for " + urlOn(deadServer.port())}},
        // An address whose packets vanish: the neighbour entry sends them to a
        // hardware address nobody has.
        {"server address dropping packets",
         "http://" + std::string(kDroppingAddress) + "/cgi/u",
         "none",
         {"-G", "-d", dead},
         {{"TANDRIL_HTTP_CONNECT_SECONDS", "2"}},
         30s,
         1,
         {"Server request failed for http://" + std::string(kDroppingAddress) + "/cgi/u"}},
        // Before: 121 s (a stall of 60 s each).
        {"server accepting and never answering",
         catalogue.url,
         "stall",
         {"-G", "-U", "-d", dead},
         shortStall,
         30s,
         1,
         {"Server request failed for " + catalogue.url}},
        // Before: never ended.
        {"server sending a byte at a time",
         catalogue.url,
         "drip:300@bird",
         {"-G", "-d", dead},
         shortStall,
         30s,
         1,
         {"Download failed", "Failed to retrieve a valid BIRD file"}},
        {"answer moving but never finishing",
         catalogue.url,
         "slow:1000@bird",
         {"-G", "-d", dead},
         {{"TANDRIL_HTTP_TOTAL_SECONDS", "3"}},
         30s,
         1,
         {"Download failed", "Failed to retrieve a valid BIRD file"}},
        // Before: held whole in memory (2.1 GB resident).
        {"answer of a gigabyte",
         catalogue.url,
         "huge:1073741824@bird",
         {"-G", "-d", dead},
         {},
         60s,
         1,
         {"Download failed", "Failed to retrieve a valid BIRD file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        catalogue.fault(c.fault);
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult result = run(c.url, c.args, c.env);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, c.limit);
        std::printf("  %-40s %5.1f s\n", c.name, std::chrono::duration<double>(took).count());
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        for (const std::string& line : c.shown)
            EXPECT_TRUE(contains(result.out + result.err, line)) << line << "\n"
                                                                 << result.out << result.err;
    }
    catalogue.fault("none");
    EXPECT_FALSE(std::filesystem::exists(store.device(kDead) / "20000.bird"))
        << "nothing broken was stored";

    // The largest of the children: the gigabyte answer was refused as it arrived
    // (held whole, it took over two gigabytes; sanitizer builds keep freed memory a while).
    rusage children{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 1024L * 1024) << "kilobytes resident at most";
}

// https through the program: an untrusted server is refused, a trusted one used, and
// the insecure setting says so on standard error.
TEST_F(Bounds, HttpsServersAreVerified) {
    TestCertificates certs;
    const std::string warning =
        "Warning: TANDRIL_TLS_INSECURE=1: the update server's certificate is not verified";
    const struct {
        const char* name;
        std::string cert, key;
        std::map<std::string, std::string> env;
        int status;
        bool warned;
    } cases[] = {
        {"self-signed", certs.selfCert, certs.selfKey, {}, 1, false},
        {"signed by a trusted extra authority",
         certs.serverCert,
         certs.serverKey,
         {{"TANDRIL_CA_FILE", certs.caCert}},
         0,
         false},
        {"self-signed, insecure allowed",
         certs.selfCert,
         certs.selfKey,
         {{"TANDRIL_TLS_INSECURE", "1"}},
         0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::UpdateServerOptions options;
        options.tlsCert = c.cert;
        options.tlsKey = c.key;
        ServerCatalogue https;
        https.add({kDead, "TDX-100", {{20000, {"2.15.1", firmware}}}});
        https.start(options);
        const ProcessResult result =
            run(https.url, {"-G", "-d", birdtool::serialText(kDead)}, c.env);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_EQ(contains(result.out, "Retrieving build 20000"), c.status == 0) << result.out;
        EXPECT_EQ(contains(result.err, warning), c.warned) << result.err;
        if (c.status != 0) {
            EXPECT_TRUE(contains(result.out + result.err, "Server request failed for " + https.url))
                << result.err;
        }
    }
}

} // namespace
} // namespace tandril::test
