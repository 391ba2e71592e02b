// tandril-share as a user runs it: serving virtual modules found over TCP/IP, on a
// serial line and on the virtual USB bus to other programs (the library's default
// Module, a Python client), and its command-line errors.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DiscoveryResponder.h"
#include "ModuleServer.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"
#include "TestSupport.h"
#include "birdtool/BirdWriter.h"

using namespace tandril::test;
using namespace std::chrono_literals;
using tandril::sim::DiscoveryResponder;
using tandril::sim::ModuleConfig;
using tandril::sim::TcpModuleServer;

namespace {

// A program running in the background whose standard output is read line by line;
// its standard error goes to `errPath` when one is given.
class Child {
public:
    // Starts argv[0] in a forked process with its standard output on a pipe read by line(). execv
    // takes the path as given and does not search PATH, so every caller passes a full path. The
    // error file is opened with O_TRUNC, so each run starts it empty; the tests compare its whole
    // text.
    explicit Child(const std::vector<std::string>& argv, const std::string& errPath = "") {
        int out[2];
        // If the pipe cannot be made, no process is started and pid_ and out_ stay -1.
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        // fork returns 0 only in the new process, so this block runs there and never returns to
        // the caller.
        if (pid_ == 0) {
            // The copy made by dup2 does not carry O_CLOEXEC, so standard output survives execv
            // while both original pipe ends close at exec.
            dup2(out[1], STDOUT_FILENO);
            if (!errPath.empty()) {
                int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(err, STDERR_FILENO);
            }
            // execv wants a null-terminated array of char*. The strings live in argv, which stays
            // alive in this process until execv replaces it.
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // _exit skips the parent's atexit handlers and stdio flushing, which the forked copy
            // must not repeat. The status 127 marks a failed exec.
            _exit(127);
        }
        // The parent must close its write end. Otherwise a read never sees EOF after the child
        // exits, and line() would wait out its full time-out.
        close(out[1]);
        out_ = out[0];
    }
    // Any process that stop() did not collect is killed and reaped here. A test that ends at a
    // failed ASSERT therefore leaves no program running and no zombie.
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    // The next line of output (without its newline), or "" after the time-out or EOF.
    std::string line(std::chrono::milliseconds timeout = 20s) {
        // The deadline is fixed once, so the whole call is bounded by the time-out however many
        // reads it takes.
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Complete lines already read are returned before any new read. For example, one chunk
            // holding "pty 005E4A04 /dev/pts/3\nready\n" yields the pty line now and "ready" on
            // the next call without polling.
            if (size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            // The time left is recomputed on each pass, because poll takes an int count of
            // milliseconds.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            // When poll times out or fails, the result is "". When the child has exited, poll
            // reports the pipe readable and the read below returns 0.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[256];
            // Up to 256 bytes are read at a time. A partial line stays in buffer_ until its
            // newline arrives.
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Sends the signal and waits for the exit; the exit status, or -1 after the time-out.
    int stop(int signal, std::chrono::milliseconds timeout = 5s) {
        // Signal 0 delivers nothing. stop(0, ...) therefore only waits for a process that ends on
        // its own, like the restart client and the namespace shell.
        kill(pid_, signal);
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            // WNOHANG makes this a poll every 10 ms until the deadline, instead of a wait that
            // could block forever.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                // The status is encoded as a shell does it: a normal exit gives its code, and
                // death by a signal gives 128 plus the signal number. For example, SIGKILL (9)
                // gives 137, which the killed Python client is expected to return.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        // After a time-out the process is left running with reaped_ false, so the destructor kills
        // it.
        return -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    // Set once waitpid has collected the status, so the destructor neither signals nor waits
    // again.
    bool reaped_ = false;
    // Bytes read from the pipe but not yet returned as a line.
    std::string buffer_;
};

std::string share() {
    // Built programs come from buildPath, while the Python client comes from the source tree
    // through sourcePath.
    return buildPath("tools/share/tandril-share");
}
std::string restartClient() {
    return buildPath("tests/tools/share/share_restart_client");
}
std::string pythonClient() {
    return sourcePath("tools/share/tandril_share.py");
}

// The frontend's endpoint from the line tandril-share prints.
std::string servingEndpoint(const std::string& line, const std::string& serial) {
    std::smatch m;
    // The pattern is static, so it is compiled once for all calls.
    static const std::regex form("serving ([0-9A-F]{8}) on (tcp://127\\.0\\.0\\.1:[0-9]+)");
    if (!std::regex_match(line, m, form) || m[1] != serial)
        return "";
    return m[2];
}

// Connects a Module with the default configuration over VETHER by serial, then reads the serial
// the module reports. It returns 0 when the connection fails, which the tests use to show that
// nobody serves the module.
uint32_t serialThroughServer(uint32_t serial) {
    Vornic::Tandril::Module module(2, 0);
    if (module.connect(VETHER, serial) != vErrNone)
        return 0;
    Vornic::Tandril::SystemClass system;
    system.init(&module, 0);
    uint32_t reported = 0;
    system.getSerialNumber(&reported);
    return reported;
}

TEST(Share, CommandLineErrors) {
    // The cases are: no arguments at all, an unknown transport, a missing or non-hex or zero
    // serial, SERIAL without -p, -p with USB, --local-only together with --interface, an interface
    // given by name, a stray positional argument, and -t with no value. Each must exit with 2,
    // print a "tandril-share: " message, and print nothing on standard output.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"-t", "FIREWIRE", "-d", "1234"},
        {"-t", "USB"},
        {"-t", "USB", "-d", "xyz"},
        {"-t", "USB", "-d", "0"},
        {"-t", "SERIAL", "-d", "1234"},
        {"-t", "USB", "-d", "1234", "-p", "/dev/ttyS0"},
        {"-t", "USB", "-d", "1234", "--local-only", "--interface", "10.77.0.1"},
        {"-t", "USB", "-d", "1234", "--interface", "eth0"},
        {"-t", "USB", "-d", "1234", "extra"},
        {"-t"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> argv{share()};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult run = runProcess(argv, 10s);
        // The argument count shown narrows down which case failed.
        EXPECT_EQ(run.status, 2) << argv.size() << ": " << run.err;
        EXPECT_NE(run.err.find("tandril-share: "), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
    for (const char* asked : {"--help", "-h"}) {
        ProcessResult help = runProcess({share(), asked}, 10s);
        EXPECT_EQ(help.status, 0) << asked;
        // rfind(text, 0) == 0 is a starts-with test, so only the start of the usage text is fixed.
        EXPECT_EQ(help.out.rfind("Usage: tandril-share -t USB|TCP|SERIAL -d SERIAL", 0), 0u)
            << asked;
        EXPECT_TRUE(help.err.empty()) << help.err;
    }
    ProcessResult version = runProcess({share(), "--version"}, 10s);
    EXPECT_EQ(version.status, 0);
    // The output must be exactly one line holding three dot-separated numbers.
    EXPECT_TRUE(
        std::regex_match(version.out, std::regex("tandril-share [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
}

TEST(Share, AModuleThatCannotBeReachedEndsWithOneErrorLine) {
    // 0BADBAD names no module on any transport, and the serial case also gets a port path that
    // does not exist.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-t", "TCP", "-d", "0BADBAD"},
          {"-t", "USB", "-d", "0BADBAD"},
          {"-t", "SERIAL", "-d", "0BADBAD", "-p", "/nonexistent/tty"}}) {
        // Each args is a copy, because the loop variable is taken by value, so prepending the
        // program path leaves the list itself unchanged.
        args.insert(args.begin(), share());
        auto start = std::chrono::steady_clock::now();
        ProcessResult run = runProcess(args, 30s);
        EXPECT_EQ(run.status, 1) << run.err;
        // The 30 s passed to runProcess is only an outer bound; this 15 s check is what decides
        // whether the program gave up in time.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find("0BADBAD"), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST(Share, ServesATcpModuleToTheLibraryAndToPythonUntilTerminated) {
    ModuleConfig config;
    // The share is asked for "5E4A01" without leading zeros, yet it must print the serial padded
    // to eight digits, which servingEndpoint checks as "005E4A01".
    config.serial = 0x005E4A01;
    config.address = 6;
    config.model = 0x21;
    std::string error;
    // Port 0 lets the system choose a port, and the responder advertises module->port().
    auto module = TcpModuleServer::create(config, kPrivateAddrA, 0, error);
    ASSERT_TRUE(module) << error;
    auto responder = DiscoveryResponder::create(
        kPrivateAddrA, {{config.address, module->port(), config.serial, config.model, {}}}, error);
    ASSERT_TRUE(responder) << error;

    Child served({share(), "-t", "TCP", "-d", "5E4A01"});
    std::string endpoint = servingEndpoint(served.line(), "005E4A01");
    ASSERT_FALSE(endpoint.empty());

    // VETHER reaches the module only through the share. After the share stops, the same call gives
    // 0 even though the TCP module server still runs.
    EXPECT_EQ(serialThroughServer(config.serial), config.serial);
    ProcessResult python = runProcess({"/usr/bin/python3", pythonClient(), endpoint}, 30s);
    EXPECT_EQ(python.status, 0) << python.err;
    EXPECT_EQ(python.out, "address 6 serial 005E4A01 model 0x21\n");
    // The Python module's own cases: values, streams, a silent module, dead endpoints.
    ProcessResult cases =
        runProcess({"/usr/bin/python3", sourcePath("tests/tools/share/tandril_share_test.py"),
                    sourcePath("tools/share"), endpoint, "005E4A01", "6"},
                   120s);
    EXPECT_EQ(cases.status, 0) << cases.out << cases.err;

    // A client killed in the middle of a bytes transfer leaves the others served.
    const std::string partial =
        "import sys, time, zmq\n"
        "s = zmq.Context.instance().socket(zmq.DEALER)\n"
        "s.connect(sys.argv[1])\n"
        "for n in range(40):\n"
        "    s.send(bytes([6, 28, 42, 0x85, 0x21] + [n] * 24 + [0x80 | n]))\n"
        "print('sent', flush=True)\n"
        "time.sleep(60)\n";
    Child killed({"/usr/bin/python3", "-c", partial, endpoint});
    ASSERT_EQ(killed.line(), "sent");
    // SIGKILL is 9, so stop reports 137.
    EXPECT_EQ(killed.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(serialThroughServer(config.serial), config.serial);

    // SIGTERM must end the share with status 0, as a normal shutdown.
    EXPECT_EQ(served.stop(SIGTERM), 0);
    EXPECT_EQ(serialThroughServer(config.serial), 0u) << "nobody serves it any more";
}

TEST(Share, OnAnInterfaceItServesThereAndAnswersBeacons) {
    Child sim(
        {buildPath("sim/module/tandril-sim"), "--pty", "serial=0x005E4A04,address=8,model=0x22"});
    std::string pty = sim.line();
    ASSERT_EQ(sim.line(), "ready");
    // The sim's first line ends with the pty path, so the last space-separated word is taken; its
    // second line must be "ready".
    std::string path = pty.substr(pty.rfind(' ') + 1);
    Child served(
        {share(), "-t", "SERIAL", "-d", "5E4A04", "-p", path, "--interface", kPrivateAddrA});
    std::string line = served.line();
    const std::string prefix = std::string("serving 005E4A04 on tcp://") + kPrivateAddrA + ":";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // stoul reads the port digits that follow the prefix.
    uint32_t port = static_cast<uint32_t>(std::stoul(line.substr(prefix.size())));

    // Found by beacons on that interface, with the interface's address; reached there.
    Vornic::Tandril::Module module(2, 0);
    vEtherConfig config;
    // Discovery is pointed at the interface address, so the module must be found by beacons
    // answered there.
    inet_pton(AF_INET, kPrivateAddrA, &config.networkInterface);
    ASSERT_EQ(module.setConfig(config), vErrNone);
    ASSERT_EQ(module.connect(VETHER, 0x005E4A04), vErrNone);
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    // The link reports the serial kind together with the share's printed port, model 0x22, and the
    // interface address.
    EXPECT_EQ(spec.type, uint32_t{VETHER_SERIAL});
    EXPECT_EQ(spec.ip_port, port);
    EXPECT_EQ(spec.model, 0x22u);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &spec.ip_address, text, sizeof text);
    EXPECT_STREQ(text, kPrivateAddrA);
    Vornic::Tandril::SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), vErrNone);
    EXPECT_EQ(serial, 0x005E4A04u);
    // The client's link is closed first, so SIGTERM finds no client connected.
    module.disconnect();
    EXPECT_EQ(served.stop(SIGTERM), 0);
}

TEST(Share, ServesASerialModuleAndStopsOnSigint) {
    Child sim({buildPath("sim/module/tandril-sim"), "--pty", "serial=0x005E4A02,address=8"});
    std::string pty = sim.line();
    // The sim's first line has the form "pty 005E4A02 /dev/pts/N", and the path is whatever
    // follows that fixed prefix.
    ASSERT_EQ(pty.rfind("pty 005E4A02 /dev/pts/", 0), 0u) << pty;
    ASSERT_EQ(sim.line(), "ready");
    std::string path = pty.substr(std::string("pty 005E4A02 ").size());

    // Another serial number on that port is not the module asked for.
    ProcessResult wrong = runProcess({share(), "-t", "SERIAL", "-d", "5E4A03", "-p", path}, 30s);
    // The share reads the serial of the module on the port and refuses a mismatch with exit 1,
    // naming both serials.
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("is 005E4A02, not 005E4A03"), std::string::npos) << wrong.err;

    Child served({share(), "-t", "SERIAL", "-d", "5E4A02", "-p", path});
    ASSERT_FALSE(servingEndpoint(served.line(), "005E4A02").empty());
    EXPECT_EQ(serialThroughServer(0x005E4A02), 0x005E4A02u);
    // SIGINT ends the share with status 0, just as SIGTERM does.
    EXPECT_EQ(served.stop(SIGINT), 0);
}

TEST(Share, TwoProcessesShareOneUsbModule) {
    // On the virtual bus: tandril-share holds the module; a second program with the
    // default configuration cannot claim it on USB and falls back to the served kind.
    const std::string script =
        "\"$1\" -t USB -d 0012ABCD > \"$3\" & pid=$!\n"
        "for i in $(seq 150); do grep -q serving \"$3\" && break; sleep 0.1; done\n"
        "cat \"$3\"\n"
        "\"$2\" USB 0012ABCD; probe=$?\n"
        "kill -TERM $pid; wait $pid; echo \"share exit $?\"\n"
        "exit $probe\n";
    TempDir dir;
    ProcessResult run =
        runProcess({buildPath("sim/module/tandril-sim"), "--usb", "serial=0x0012ABCD", "--",
                    "/bin/sh", "-c", script, "sh", share(),
                    buildPath("tests/tools/share/share_probe"), dir.str() + "/share.out"},
                   60s);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("serving 0012ABCD on tcp://127.0.0.1:"), std::string::npos) << run.out;
    // The probe asked for USB yet reports VETHER_USB, the served kind, because the share holds the
    // USB module.
    EXPECT_NE(run.out.find("reached 0012ABCD as VETHER_USB: vErrNone"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("share exit 0"), std::string::npos) << run.out;
}

} // namespace

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened gives "", because reading from a stream that failed to open
    // yields nothing.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What tandril-share says about one restart of the module: it was lost, then back.
std::string restartLines(const std::string& serial) {
    // For "005E4A10" this is "module 005E4A10 lost; waiting for it\nmodule 005E4A10 back\n". The
    // tests compare the share's whole standard error with it, so any extra line fails them.
    return "module " + serial + " lost; waiting for it\nmodule " + serial + " back\n";
}

// A TCP/IP module rebooting under the share, ending the share's connection in each
// way a module can; the share serves again, its clients' streams running again.
TEST(ShareRestart, TcpModuleRebootsWithEachCloseKind) {
    for (const char* close : {"rst", "fin", "silent"}) {
        SCOPED_TRACE(close);
        ModuleConfig config;
        config.serial = 0x005E4A10;
        config.address = 6;
        // After a reset the module stays unreachable for 3 s before it comes back.
        config.rebootOfflineMs = 3000;
        std::string error;
        ASSERT_TRUE(tandril::sim::applyModuleSpec(std::string("close=") + close, config, error))
            << error;
        auto module = TcpModuleServer::create(config, kPrivateAddrA, 0, error);
        ASSERT_TRUE(module) << error;
        // The raw pointer captured by the responder stays valid because the responder is declared
        // after the module and so is destroyed before it.
        TcpModuleServer* m = module.get();
        auto responder = DiscoveryResponder::create(kPrivateAddrA,
                                                    {{config.address, module->port(), config.serial,
                                                      config.model, [m] { return !m->away(); }}},
                                                    error);
        ASSERT_TRUE(responder) << error;
        TempDir dir;
        const std::string err = dir.str() + "/share.err";
        Child served({share(), "-t", "TCP", "-d", "5E4A10"}, err);
        ASSERT_FALSE(servingEndpoint(served.line(), "005E4A10").empty());

        // In "reset" mode the client resets the module itself and exits with 0 only after every
        // step has passed.
        ProcessResult client = runProcess({restartClient(), "5E4A10", "reset"}, 120s);
        EXPECT_EQ(client.status, 0) << client.out << fileText(err);
        // The share is stopped before its error file is read, so the file holds everything it
        // wrote.
        EXPECT_EQ(served.stop(SIGTERM), 0);
        EXPECT_EQ(fileText(err), restartLines("005E4A10"));
    }
}

// The serial line goes (the adapter is pulled: the port fails) and comes back under
// the same name with the module on it, which knows nothing of earlier streams.
TEST(ShareRestart, SerialLineGoneAndBack) {
    TempDir dir;
    const std::string port = dir.str() + "/ttyModule";
    // Each call starts a new sim on a new pty and points `port` at it. The link is made under a
    // staged name and renamed over `port`, so the name is replaced in one step and never seen
    // half-made. Assigning `sim` destroys the previous Child, which stop() has already reaped.
    auto startModule = [&](std::unique_ptr<Child>& sim) {
        sim = std::make_unique<Child>(std::vector<std::string>{
            buildPath("sim/module/tandril-sim"), "--pty", "serial=0x005E4A11,address=8"});
        std::string pty = sim->line();
        EXPECT_EQ(sim->line(), "ready");
        std::string path = pty.substr(pty.rfind(' ') + 1);
        const std::string staged = port + ".new";
        EXPECT_EQ(symlink(path.c_str(), staged.c_str()), 0);
        EXPECT_EQ(rename(staged.c_str(), port.c_str()), 0);
    };
    std::unique_ptr<Child> sim;
    startModule(sim);
    const std::string err = dir.str() + "/share.err";
    Child served({share(), "-t", "SERIAL", "-d", "5E4A11", "-p", port}, err);
    ASSERT_FALSE(servingEndpoint(served.line(), "005E4A11").empty());

    const std::string go = dir.str() + "/go";
    Child client({restartClient(), "5E4A11", "wait:" + go});
    ASSERT_EQ(client.line(), "served and streaming");
    ASSERT_EQ(client.line(), "restart now");
    // Stopping the sim removes its pty, so the share's port fails.
    EXPECT_EQ(sim->stop(SIGTERM), 0);
    // While the module is away, discovery does not find it served here.
    ASSERT_TRUE(waitUntil([&] { return fileText(err).find("lost") != std::string::npos; }, 20s));
    // The lookup is made while "lost" is already on the share's standard error. The result is
    // destroyed whatever it is.
    linkSpec* found = vDiscovery_FindModule(VETHER, 0x005E4A11, 0);
    EXPECT_EQ(found, nullptr);
    vLinkSpec_Destroy(&found);
    startModule(sim);
    { std::ofstream(go.c_str()); }
    // The 60 s allows for the client's own 30 s wait for an answer plus its later steps.
    EXPECT_EQ(client.line(60s), "answered again") << fileText(err);
    EXPECT_EQ(client.line(), "streaming again");
    EXPECT_EQ(client.line(), "new client served");
    // Signal 0 only waits, because the client exits by itself after its last line.
    EXPECT_EQ(client.stop(0, 10s), 0);
    EXPECT_EQ(served.stop(SIGTERM), 0);
    EXPECT_EQ(fileText(err), restartLines("005E4A11"));
}

// On the virtual bus the module resets: it leaves the bus and comes back with another
// device number, as a re-plugged module does.
TEST(ShareRestart, UsbModuleReplugged) {
    const std::string script =
        "\"$1\" -t USB -d 0012ABCE > \"$3\" 2> \"$3.err\" & pid=$!\n"
        "for i in $(seq 150); do grep -q serving \"$3\" && break; sleep 0.1; done\n"
        "\"$2\" 0012ABCE reset; client=$?\n"
        "kill -TERM $pid; wait $pid; echo \"share exit $?\"\n"
        "cat \"$3.err\"\n"
        "exit $client\n";
    TempDir dir;
    ProcessResult run = runProcess({buildPath("sim/module/tandril-sim"), "--usb",
                                    "serial=0x0012ABCE", "--", "/bin/sh", "-c", script, "sh",
                                    share(), restartClient(), dir.str() + "/share.out"},
                                   120s);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("new client served\nshare exit 0\n" + restartLines("0012ABCE")),
              std::string::npos)
        << run.out;
}

} // namespace

namespace {

// The updater is given this URL while its firmware comes from the file passed with -f.
constexpr const char* kNoServer = "http://127.0.0.1:1/cgi/u";

// A firmware file for the module, written into `dir`.
std::string firmwareFile(const TempDir& dir, uint32_t serial) {
    namespace bt = tandril::birdtool;
    const std::string path = dir.str() + "/fw.bird";
    // The file carries the module's serial through serialText, a 300-byte loader and a 1000-byte
    // firmware image. For that image the updater later reports 1004 total bytes.
    bt::writeBytes(path, bt::BirdWriter()
                             .loader(0x10000000, bt::patternBytes(300, 7))
                             .firmware(0x4000, bt::patternBytes(1000, 3), 1)
                             .info("20000", "2.15.1", bt::serialText(serial), "TD-Motor2")
                             .file());
    return path;
}

// The module is declared first, so the responder, whose function points into the module, is
// destroyed first.
struct SharedTcpModule {
    std::unique_ptr<TcpModuleServer> module;
    std::unique_ptr<DiscoveryResponder> responder;
};

// EXPECT is used instead of ASSERT because ASSERT cannot return a value. Callers check
// `responder`, which is also null when the module failed, since the function returns early then.
SharedTcpModule startTcpModule(const ModuleConfig& config, const char* address) {
    SharedTcpModule shared;
    std::string error;
    shared.module = TcpModuleServer::create(config, address, 0, error);
    EXPECT_TRUE(shared.module) << error;
    if (!shared.module)
        return shared;
    TcpModuleServer* m = shared.module.get();
    shared.responder = DiscoveryResponder::create(
        address,
        {{config.address, m->port(), config.serial, config.model, [m] { return !m->away(); }}},
        error);
    EXPECT_TRUE(shared.responder) << error;
    return shared;
}

// An update on this machine stops before touching a module that a share holds, and
// names where it is served; without the share the same command updates the module.
TEST(ShareAndUpdater, TheUpdaterLeavesAModuleHeldHereAlone) {
    ModuleConfig config;
    config.serial = 0x005E4A20;
    config.address = 6;
    SharedTcpModule shared = startTcpModule(config, kPrivateAddrA);
    ASSERT_TRUE(shared.responder);
    TempDir dir;
    const std::string file = firmwareFile(dir, config.serial);
    const std::vector<std::string> update = {buildPath("src/updater"),
                                             "-i",
                                             dir.str(),
                                             "-u",
                                             kNoServer,
                                             "-U",
                                             "-d",
                                             "005E4A20",
                                             "-f",
                                             file};

    Child served({share(), "-t", "TCP", "-d", "5E4A20"});
    std::string endpoint = servingEndpoint(served.line(), "005E4A20");
    ASSERT_FALSE(endpoint.empty());
    ProcessResult refused = runProcess(update, 60s);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "Module 005E4A20 is held by another program on this machine (served on " + endpoint +
                  "); stop it first\n");
    // No link drops shows that the refused update never touched the module's connection.
    EXPECT_EQ(shared.module->withCore([](auto& c) { return c.stats().linkDrops; }), 0u);
    EXPECT_EQ(serialThroughServer(config.serial), config.serial) << "the share still has it";
    EXPECT_EQ(served.stop(SIGTERM), 0);

    // The same command, run once the share has stopped, must transfer the firmware.
    ProcessResult updated = runProcess(update, 60s);
    EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
    EXPECT_EQ(updated.err.find("held by another program"), std::string::npos) << updated.err;
    EXPECT_NE(updated.out.find("Transferred 1 blocks, 1004 total bytes"), std::string::npos)
        << updated.out;
}

// Another host updates the module the share holds: a TCP/IP module serves the newest
// connection, so the share loses its link to the updater. It must leave the module
// alone until the update is over (the module's reboot), then serve it again.
TEST(ShareAndUpdater, AnotherHostUpdatesTheHeldModuleUndisturbed) {
    // The other host: a network namespace of its own, joined to this one by a veth
    // pair made for it (gone with the namespace, which lasts until "done"), its updater
    // started once the share serves ("start").
    TempDir dir;
    const std::string file = firmwareFile(dir, 0x005E4A21);
    const std::string hostScript =
        "d=$1; shift; exec >\"$d/host.out\" 2>&1\n"
        "unshare -n sh -c 'echo $$ > \"$0/pid\"; while [ ! -e \"$0/go\" ]; do sleep 0.05; done\n"
        "  ip link set lo up && ip addr add 10.78.0.2/24 dev tdo1 && ip link set tdo1 up &&\n"
        "  \"$@\"; echo \"updater exit $?\"\n"
        "  while [ ! -e \"$0/done\" ]; do sleep 0.05; done' \"$d\" \"$@\" &\n"
        "host=$!\n"
        "for i in $(seq 100); do [ -s \"$d/pid\" ] && break; sleep 0.05; done\n"
        "ip link add tdo0 type veth peer name tdo1 netns \"$(cat \"$d/pid\")\" &&\n"
        "  ip addr add 10.78.0.1/24 dev tdo0 && ip link set tdo0 up || exit 99\n"
        "while [ ! -e \"$d/start\" ]; do sleep 0.05; done; touch \"$d/go\"\n"
        "wait $host\n";
    const std::string out = dir.str() + "/host.out";
    Child otherHost({"/bin/sh", "-c", hostScript, "sh", dir.str(), buildPath("src/updater"), "-i",
                     dir.str(), "-u", kNoServer, "-U", "-d", "005E4A21", "-f", file});
    ASSERT_TRUE(waitUntil([] {
        return runProcess({"/bin/sh", "-c", "ip -4 addr show tdo0 | grep -q 10.78.0.1"}, 5s)
                   .status == 0;
    })) << fileText(out);

    ModuleConfig config;
    config.serial = 0x005E4A21;
    config.address = 6;
    // After the update the module is away for 2 s, which makes the share report it lost and then
    // back.
    config.rebootOfflineMs = 2000;
    SharedTcpModule shared = startTcpModule(config, "10.78.0.1");
    ASSERT_TRUE(shared.responder);
    const std::string err = dir.str() + "/share.err";
    Child served({share(), "-t", "TCP", "-d", "5E4A21"}, err);
    ASSERT_FALSE(servingEndpoint(served.line(), "005E4A21").empty());
    ASSERT_EQ(serialThroughServer(config.serial), config.serial);

    { std::ofstream(dir.str() + "/start"); }
    ASSERT_TRUE(
        waitUntil([&] { return fileText(out).find("updater exit") != std::string::npos; }, 120s))
        << fileText(out);
    const std::string updated = fileText(out);
    EXPECT_NE(updated.find("updater exit 0\n"), std::string::npos) << updated;
    EXPECT_NE(updated.find("Transferred 1 blocks, 1004 total bytes"), std::string::npos) << updated;
    // No "Retry" in the output shows that the share did not disturb the updater's link.
    EXPECT_EQ(updated.find("Retry"), std::string::npos) << updated;
    const nlohmann::json state = shared.module->withCore([](auto& c) { return c.state(); });
    // One firmware image recorded in the module's upgrade state shows the update was applied.
    EXPECT_EQ(state["upgrade"]["firmware"].size(), 1u) << state.dump();

    // Served again after the module's reboot.
    bool again =
        waitUntil([&] { return serialThroughServer(config.serial) == config.serial; }, 30s);
    EXPECT_TRUE(again) << fileText(err);
    EXPECT_EQ(served.stop(SIGTERM), 0);
    // Exactly one lost/back pair is allowed, the one for the reboot.
    EXPECT_EQ(fileText(err), restartLines("005E4A21"));
    { std::ofstream(dir.str() + "/done"); }
    // The "done" file lets the namespace shell finish, so stop(0) only waits for it.
    EXPECT_EQ(otherHost.stop(0, 10s), 0);
}

} // namespace
