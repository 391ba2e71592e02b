// tandril-ctl on the virtual USB bus: the bus lives in this test process and the
// program, a child, inherits it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "UsbModule.h"
#include "VirtualUsbBus.h"

// Declared by hand for posix_spawn, so each child gets this process's environment and inherits the
// bus with it.
extern char** environ;

namespace tandril::test {
namespace {

using nlohmann::json;
using sim::usb::UsbModule;

// Evaluated once during static initialization, before any test runs. SetUp asserts it, so every
// test stops at once when it is false.
const bool kPreloaded = sim::usb::runUnderPreload();
// This is 1223629 in decimal; the get and watch outputs below print it in both forms.
constexpr uint32_t kSerial = 0x0012ABCD;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs the built tandril-ctl with a 60 s limit. A timeout fails the test, but the partial result
// is still returned for the checks that follow.
ProcessResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), buildPath("tools/ctl/tandril-ctl"));
    ProcessResult result = runProcess(args, std::chrono::seconds(60));
    EXPECT_FALSE(result.timedOut);
    return result;
}

// Each line of the output as a JSON object.
std::vector<json> jsonLines(const std::string& out) {
    std::vector<json> objects;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        objects.push_back(json::parse(line, nullptr, false));
        EXPECT_TRUE(objects.back().is_object()) << line;
    }
    return objects;
}

// A running program of the build tree whose standard output is read line by line.
class Running {
public:
    // Spawns the program with its standard output on a pipe; it inherits standard error and the
    // environment.
    Running(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), buildPath(program));
        int out[2];
        // O_CLOEXEC keeps both pipe ends out of the child. The dup2 action below still gives the
        // child the write end as fd 1, because a duplicated descriptor does not keep the flag.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so argv[0] must be the full build path; argv ends in
        // the null pointer the call requires.
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Closing the parent's write end lets read() see end of file once the child exits; without
        // it, line() could only ever time out.
        close(out[1]);
        fd_ = out[0];
    }
    ~Running() {
        // The child is still running because stop() was not called or timed out, so it is killed
        // and reaped and no zombie outlives the test.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(fd_);
    }
    // The next whole line, or nothing within 10 s.
    std::optional<std::string> line() {
        for (;;) {
            // Whole lines already buffered are handed out before any more is read.
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            pollfd p{fd_, POLLIN, 0};
            char chunk[256];
            // A poll that times out or fails leaves n at 0, as does end of file, and both give
            // nullopt. A last line without its newline is never returned.
            ssize_t n = poll(&p, 1, 10000) == 1 ? read(fd_, chunk, sizeof chunk) : 0;
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Sends the signal and returns the exit status (-1 when it does not end within 10 s).
    int stop(int signal) {
        kill(pid_, signal);
        int status = 0;
        // waitpid with WNOHANG is polled, so a child that ignores the signal cannot hold the test
        // beyond 10 s.
        bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                               std::chrono::seconds(10));
        if (!ended)
            return -1;
        // Marks the child as reaped so the destructor does not signal a pid that may have been
        // reused.
        pid_ = -1;
        // A child ended by a signal reports 128 plus the signal number, the way shells do: SIGKILL
        // (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    // Holds the bytes read past the last newline handed out.
    std::string buffer_;
};

// Each test gets a fresh bus with one module on it, serial kSerial.
class CtlUsbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kPreloaded);
        sim::ModuleConfig config;
        config.serial = kSerial;
        config.name = "Bench Motor";
        config.build = 512;
        // The rate at which a watch without --rate streams.
        config.streamRate = 50;
        std::string error;
        module = UsbModule::create(bus, config, error);
        ASSERT_TRUE(module) << error;
    }

    // Declared before module so the module is destroyed first, while the bus it was created on
    // still exists.
    sim::usb::VirtualUsbBus bus;
    std::unique_ptr<UsbModule> module;
};

TEST_F(CtlUsbTest, ListsInfoGetsAndSets) {
    ProcessResult list = ctl({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    // The list starts with a header line, so the module's row is searched for after a newline.
    EXPECT_TRUE(std::regex_search(list.out, std::regex("\nUSB +0012ABCD +TD-Motor2 "))) << list.out;

    ProcessResult info = ctl({"info", "-d", "0012ABCD"});
    EXPECT_EQ(info.status, 0) << info.err;
    // Labels are padded to one column, and each expected line is matched whole, newline included.
    for (const char* line : {"serial     0012ABCD", "link       USB usb:0012ABCD",
                             "model      0x13 (TD-Motor2)", "version    2.15.0", "build      512",
                             "name       Bench Motor", "features   0x80000000 (pooled writes)"})
        EXPECT_TRUE(contains(info.out, std::string(line) + "\n")) << line << "\n" << info.out;

    // A set prints nothing on success. Each get reads back what the set before it wrote, so the
    // order of the rows matters.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"get", "-d", "12ABCD", "3", "0", "9"}, "1223629 (0x0012ABCD)\n"},
        {{"set", "-d", "12ABCD", "-t", "USB", "3", "0", "2", "byte", "8"}, ""},
        {{"get", "-d", "12ABCD", "3", "0", "2"}, "8 (0x08)\n"},
        {{"set", "-d", "12ABCD", "3", "0", "32", "text", "Rack 7"}, ""},
        {{"get", "-d", "12ABCD", "3", "0", "32", "text"}, "Rack 7\n"},
    };
    for (const auto& c : cases) {
        ProcessResult r = ctl(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args.back() << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args.back();
    }
}

// Help and version exit 0, while usage errors exit 2 with nothing on standard output. Each out is
// an ECMAScript pattern in which [^] matches any character, newlines included, so one pattern can
// span several lines.
TEST_F(CtlUsbTest, CommandLineReadsLikeOtherTools) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out; // a pattern the standard output matches
        const char* err; // a part of the standard error
    } cases[] = {
        {{"--help"}, 0, "^Usage: tandril-ctl COMMAND[^]*--json[^]*-r, --router ROUTER", ""},
        {{"-h"}, 0, "^Usage: tandril-ctl COMMAND", ""},
        {{"get", "-d", "12ABCD", "--help"}, 0, "^Usage: tandril-ctl COMMAND", ""},
        {{"--version"}, 0, "^tandril-ctl [0-9]+\\.[0-9]+\\.[0-9]+\n$", ""},
        {{"list", "-v"},
         0,
         "^KIND +SERIAL +MODEL +ADDRESS +VERSION +BUILD +NAME +WHERE\n"
         "USB +0012ABCD +TD-Motor2 +- +2\\.15\\.0 +512 +Bench Motor +usb:0012ABCD\n$",
         "tandril-ctl: 1 module; searched USB, TCP/IP (discovery query on every interface), "
         "served modules (local query; beacons on "},
        {{}, 2, "^$", "no command given"},
        {{"list", "--bogus"}, 2, "^$", "unknown option --bogus\n(tandril-ctl --help tells more)"},
        {{"info"}, 2, "^$", "info needs -d SERIAL"},
        {{"info", "-d"}, 2, "^$", "option -d needs a value (SERIAL)"},
        {{"set", "-d", "12ABCD", "--json", "3", "0", "11"}, 2, "^$", "--json is not for set"},
    };
    for (const auto& c : cases) {
        ProcessResult r = ctl(c.args);
        // The empty command line has no word to label its messages.
        const std::string what = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(c.out))) << what << ":\n" << r.out;
        EXPECT_TRUE(contains(r.err, c.err)) << what << ":\n" << r.err;
    }
}

// Absent fields are null rather than left out. features 2147483648 is 0x80000000, the
// pooled-writes bit that the text info also shows. Without a TYPE, get takes the type from the
// reply: option 9 comes back as int, and option 32 as bytes whose value is the hex string itself.
TEST_F(CtlUsbTest, JsonParsesBackAndUntypedGetsShowRawBytes) {
    std::vector<json> listed = jsonLines(ctl({"list", "-v", "--json"}).out);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], json::parse(R"({"kind":"USB","serial":"0012ABCD","model":"TD-Motor2",
        "model_code":19,"address":null,"where":"usb:0012ABCD","served_at":null,
        "version":"2.15.0","build":512,"name":"Bench Motor","error":null})"));

    std::vector<json> info = jsonLines(ctl({"info", "-d", "12ABCD", "--json"}).out);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], json::parse(R"({"serial":"0012ABCD","link":"USB","where":"usb:0012ABCD",
        "address":2,"router":null,"model":"TD-Motor2","model_code":19,"version":"2.15.0",
        "build":512,"name":"Bench Motor","features":2147483648,"pooled_writes":true,
        "errors":{}})"));

    const std::string name = "42656e6368204d6f746f72"; // "Bench Motor"
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string type;
        json value;
        std::string hex;
    } cases[] = {
        {{"3", "0", "9"}, "1223629 (0x0012ABCD)\n", "int", 0x0012ABCD, "0012abcd"},
        {{"3", "0", "8"}, "19 (0x13)\n", "byte", 0x13, "13"},
        {{"3", "0", "32"}, name + "\n", "bytes", name, name},
        {{"3", "0", "32", "text"}, "Bench Motor\n", "text", "Bench Motor", name},
        {{"3", "0", "9", "int"}, "1223629 (0x0012ABCD)\n", "int", 0x0012ABCD, "0012abcd"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"get", "-d", "12ABCD"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult text = ctl(args);
        // c.args[2] is the option number, which serves as the case's label.
        EXPECT_EQ(text.status, 0) << c.args[2] << ": " << text.err;
        EXPECT_EQ(text.out, c.out);
        // Runs the same command again with --json after the positionals.
        args.push_back("--json");
        std::vector<json> got = jsonLines(ctl(args).out);
        ASSERT_EQ(got.size(), 1u) << c.args[2];
        // The option is given in decimal on the command line and appears as an integer in the
        // JSON.
        EXPECT_EQ(got[0], (json{{"serial", "0012ABCD"},
                                {"command", 3},
                                {"index", 0},
                                {"option", std::stoi(c.args[2])},
                                {"type", c.type},
                                {"value", c.value},
                                {"hex", c.hex}}));
    }
}

// A router on USB with two modules on its network: -r reaches them through it.
TEST_F(CtlUsbTest, ReachesAModuleBehindARouter) {
    // The router has serial 0x0012AB00 at address 4. Its two modules sit at addresses 10 and 12,
    // and the error below lists them as serial@address.
    sim::ModuleConfig router;
    router.serial = 0x0012AB00;
    router.address = 4;
    router.subModules.resize(2);
    router.subModules[0].serial = 0x0012AB10;
    router.subModules[0].address = 10;
    router.subModules[1].serial = 0x0012AB12;
    router.subModules[1].address = 12;
    router.subModules[1].name = "Behind";
    std::string error;
    // Created on the same bus as the fixture's module, and destroyed at the end of this test.
    auto routerModule = UsbModule::create(bus, router, error);
    ASSERT_TRUE(routerModule) << error;

    // 0x0012AB12 is 1223442 in decimal.
    ProcessResult got = ctl({"get", "-d", "12AB12", "-r", "12AB00", "3", "0", "9"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "1223442 (0x0012AB12)\n");
    // Sets the other module's name to X. The info below reads it back through the router, along
    // with its own router and address lines.
    ProcessResult set = ctl({"set", "-d", "12AB10", "-r", "12AB00", "3", "0", "32", "text", "X"});
    EXPECT_EQ(set.status, 0) << set.err;
    ProcessResult info = ctl({"info", "-d", "12AB10", "-r", "12AB00"});
    EXPECT_EQ(info.status, 0) << info.err;
    for (const char* line : {"router     0012AB00\n", "address    10\n", "name       X\n"})
        EXPECT_TRUE(contains(info.out, line)) << line << info.out;

    // Both a serial absent behind an existing router and a router that is absent exit 1, and each
    // message names what was searched.
    ProcessResult missing = ctl({"get", "-d", "12AB14", "-r", "12AB00", "3", "0", "9"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "module 0012AB14 behind router 0012AB00 (modules there: "
                                      "0012AB10@10 0012AB12@12): vErrNotFound"))
        << missing.err;
    ProcessResult noRouter = ctl({"get", "-d", "12AB12", "-r", "12AB02", "3", "0", "9"});
    EXPECT_EQ(noRouter.status, 1);
    EXPECT_TRUE(contains(noRouter.err, "router 0012AB02 (searched USB, served modules, TCP/IP): "
                                       "vErrNotFound"))
        << noRouter.err;
}

// Failures met at run time exit 1 and pass on the module's error name. A usage error exits 2, as
// the last line shows with get missing its target numbers. A TYPE given to get is checked against
// the type of the reply, not converted to it.
TEST_F(CtlUsbTest, FailuresSayWhyWithStatusOne) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"info", "-d", "00DEAD00", "-t", "USB"},
         "module 00DEAD00 (searched USB, served modules): vErrNotFound"},
        {{"get", "-d", "12ABCD", "3", "0", "50"}, "get 3 0 50: vErrInvalidOption"},
        {{"get", "-d", "12ABCD", "3", "0", "9", "short"}, "answered with a int value, not a short"},
        {{"set", "-d", "12ABCD", "3", "0", "8", "byte", "1"}, "set 3 0 8: vErrMode"},
    };
    for (const auto& c : cases) {
        ProcessResult r = ctl(c.args);
        EXPECT_EQ(r.status, 1) << c.says;
        EXPECT_TRUE(contains(r.err, c.says)) << c.says << "\n" << r.err;
    }
    EXPECT_EQ(ctl({"get", "-d", "12ABCD"}).status, 2);
}

// Each line: seconds since the start, then the value as decimal and hexadecimal.
uint32_t watchedValue(const std::string& line) {
    std::smatch m;
    // The line holds elapsed seconds with three decimals, then the value in decimal and as eight
    // upper-case hex digits; group 1 is the decimal value.
    EXPECT_TRUE(std::regex_match(line, m, std::regex(R"( *\d+\.\d{3} (\d+) \(0x[0-9A-F]{8}\))")))
        << line;
    // A failed match leaves m empty, so 0 is returned instead of reading a missing group.
    return m.empty() ? 0 : static_cast<uint32_t>(std::stoul(m[1]));
}

TEST_F(CtlUsbTest, WatchPrintsEachValueAndStopsTheStream) {
    // -n 4 ends the run by itself with status 0 after four lines.
    ProcessResult counted =
        ctl({"watch", "-d", "12ABCD", "--rate", "20", "-n", "4", "3", "0", "22"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    std::istringstream lines(counted.out);
    std::vector<uint32_t> uptimes;
    for (std::string line; std::getline(lines, line);)
        uptimes.push_back(watchedValue(line));
    ASSERT_EQ(uptimes.size(), 4u) << counted.out;
    // Option 22 is read as an uptime, so successive values may repeat but never fall.
    EXPECT_TRUE(std::is_sorted(uptimes.begin(), uptimes.end()));

    // Until Ctrl+C, at the module's own rate.
    Running watch("tools/ctl/tandril-ctl", {"watch", "-d", "12ABCD", "3", "0", "27"});
    // Three lines, each arriving within 10 s, show that the stream runs without --rate.
    for (int i = 0; i < 3; i++) {
        auto line = watch.line();
        ASSERT_TRUE(line);
        const uint32_t temperature = watchedValue(*line);
        EXPECT_GE(temperature, 24000u);
        EXPECT_LE(temperature, 26000u);
    }
    // SIGINT ends the watch with status 0 rather than 130, so the program handles the signal
    // itself.
    EXPECT_EQ(watch.stop(SIGINT), 0);
    // The module's stream slot is free again.
    EXPECT_EQ(ctl({"get", "-d", "12ABCD", "93", "0", "1"}).out, "0 (0x00000000)\n");
}

// Another program holds the module and serves it: the USB attempt finds it held and
// falls back to that program's server, streams included.
TEST_F(CtlUsbTest, ReachesAModuleAnotherProgramServes) {
    Running share("tools/share/tandril-share", {"-t", "USB", "-d", "0012ABCD"});
    // The first output line says where the module is served, and it must arrive before anything
    // uses that address.
    auto serving = share.line();
    ASSERT_TRUE(serving);
    ASSERT_TRUE(
        std::regex_match(*serving, std::regex(R"(serving 0012ABCD on tcp://127\.0\.0\.1:\d+)")))
        << *serving;
    const std::string server = serving->substr(serving->find("tcp://"));

    ProcessResult info = ctl({"info", "-d", "0012ABCD"});
    EXPECT_EQ(info.status, 0) << info.err;
    // The link line shows that the module is reached through the server, not over USB.
    EXPECT_TRUE(contains(info.out, "link       VETHER_USB " + server + "\n")) << info.out;
    EXPECT_TRUE(contains(info.out, "name       Bench Motor\n")) << info.out;

    ProcessResult watch =
        ctl({"watch", "-d", "0012ABCD", "--rate", "20", "-n", "3", "--json", "3", "0", "22"});
    EXPECT_EQ(watch.status, 0) << watch.err;
    std::vector<json> values = jsonLines(watch.out);
    ASSERT_EQ(values.size(), 3u) << watch.out;
    EXPECT_EQ(values[0]["type"], "int");
    EXPECT_TRUE(values[0]["value"].is_number());

    // One row: what it is, and where it is served.
    ProcessResult list = ctl({"list"});
    // The whole output is one header and a single row: the USB row carries the served address
    // instead of a second entry.
    EXPECT_TRUE(
        std::regex_match(list.out, std::regex("KIND .*\nUSB +0012ABCD +TD-Motor2 +2 +usb:0012ABCD, "
                                              "served at " +
                                              server + "\n")))
        << list.out;
    std::vector<json> listed = jsonLines(ctl({"list", "--json"}).out);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["kind"], "USB");
    EXPECT_EQ(listed[0]["where"], "usb:0012ABCD");
    EXPECT_EQ(listed[0]["served_at"], server);
    EXPECT_EQ(listed[0]["address"], 2);
    // SIGTERM ends tandril-share with status 0; -1 would mean it did not end within 10 s.
    EXPECT_EQ(share.stop(SIGTERM), 0);
}

} // namespace
} // namespace tandril::test
