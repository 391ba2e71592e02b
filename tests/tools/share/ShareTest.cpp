// tandril-share as a user runs it: serving virtual modules found over TCP/IP, on a
// serial line and on the virtual USB bus to other programs (the library's default
// Module, a Python client), and its command-line errors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DiscoveryResponder.h"
#include "ModuleServer.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"
#include "TestSupport.h"

using namespace tandril::test;
using namespace std::chrono_literals;
using tandril::sim::DiscoveryResponder;
using tandril::sim::ModuleConfig;
using tandril::sim::TcpModuleServer;

namespace {

// A program running in the background whose standard output is read line by line.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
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
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char chunk[256];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Sends the signal and waits for the exit; the exit status, or -1 after the time-out.
    int stop(int signal, std::chrono::milliseconds timeout = 5s) {
        kill(pid_, signal);
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

std::string share() {
    return buildPath("tools/share/tandril-share");
}
std::string pythonClient() {
    return sourcePath("tools/share/tandril_share.py");
}

// The frontend's endpoint from the line tandril-share prints.
std::string servingEndpoint(const std::string& line, const std::string& serial) {
    std::smatch m;
    static const std::regex form("serving ([0-9A-F]{8}) on (tcp://127\\.0\\.0\\.1:[0-9]+)");
    if (!std::regex_match(line, m, form) || m[1] != serial)
        return "";
    return m[2];
}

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
        EXPECT_EQ(run.status, 2) << argv.size() << ": " << run.err;
        EXPECT_NE(run.err.find("tandril-share: "), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
    ProcessResult help = runProcess({share(), "--help"}, 10s);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: tandril-share -t USB|TCP|SERIAL -d SERIAL"), std::string::npos);
}

TEST(Share, AModuleThatCannotBeReachedEndsWithOneErrorLine) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-t", "TCP", "-d", "0BADBAD"},
          {"-t", "USB", "-d", "0BADBAD"},
          {"-t", "SERIAL", "-d", "0BADBAD", "-p", "/nonexistent/tty"}}) {
        args.insert(args.begin(), share());
        auto start = std::chrono::steady_clock::now();
        ProcessResult run = runProcess(args, 30s);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find("0BADBAD"), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST(Share, ServesATcpModuleToTheLibraryAndToPythonUntilTerminated) {
    ModuleConfig config;
    config.serial = 0x005E4A01;
    config.address = 6;
    config.model = 0x21;
    std::string error;
    auto module = TcpModuleServer::create(config, kPrivateAddrA, 0, error);
    ASSERT_TRUE(module) << error;
    auto responder = DiscoveryResponder::create(
        kPrivateAddrA, {{config.address, module->port(), config.serial, config.model, {}}}, error);
    ASSERT_TRUE(responder) << error;

    Child served({share(), "-t", "TCP", "-d", "5E4A01"});
    std::string endpoint = servingEndpoint(served.line(), "005E4A01");
    ASSERT_FALSE(endpoint.empty());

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
    EXPECT_EQ(killed.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(serialThroughServer(config.serial), config.serial);

    EXPECT_EQ(served.stop(SIGTERM), 0);
    EXPECT_EQ(serialThroughServer(config.serial), 0u) << "nobody serves it any more";
}

TEST(Share, OnAnInterfaceItServesThereAndAnswersBeacons) {
    Child sim(
        {buildPath("sim/module/tandril-sim"), "--pty", "serial=0x005E4A04,address=8,model=0x22"});
    std::string pty = sim.line();
    ASSERT_EQ(sim.line(), "ready");
    std::string path = pty.substr(pty.rfind(' ') + 1);
    Child served(
        {share(), "-t", "SERIAL", "-d", "5E4A04", "-p", path, "--interface", kPrivateAddrA});
    std::string line = served.line();
    const std::string prefix = std::string("serving 005E4A04 on tcp://") + kPrivateAddrA + ":";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    uint32_t port = static_cast<uint32_t>(std::stoul(line.substr(prefix.size())));

    // Found by beacons on that interface, with the interface's address; reached there.
    Vornic::Tandril::Module module(2, 0);
    vEtherConfig config;
    inet_pton(AF_INET, kPrivateAddrA, &config.networkInterface);
    ASSERT_EQ(module.setConfig(config), vErrNone);
    ASSERT_EQ(module.connect(VETHER, 0x005E4A04), vErrNone);
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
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
    module.disconnect();
    EXPECT_EQ(served.stop(SIGTERM), 0);
}

TEST(Share, ServesASerialModuleAndStopsOnSigint) {
    Child sim({buildPath("sim/module/tandril-sim"), "--pty", "serial=0x005E4A02,address=8"});
    std::string pty = sim.line();
    ASSERT_EQ(pty.rfind("pty 005E4A02 /dev/pts/", 0), 0u) << pty;
    ASSERT_EQ(sim.line(), "ready");
    std::string path = pty.substr(std::string("pty 005E4A02 ").size());

    // Another serial number on that port is not the module asked for.
    ProcessResult wrong = runProcess({share(), "-t", "SERIAL", "-d", "5E4A03", "-p", path}, 30s);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("is 005E4A02, not 005E4A03"), std::string::npos) << wrong.err;

    Child served({share(), "-t", "SERIAL", "-d", "5E4A02", "-p", path});
    ASSERT_FALSE(servingEndpoint(served.line(), "005E4A02").empty());
    EXPECT_EQ(serialThroughServer(0x005E4A02), 0x005E4A02u);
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
    EXPECT_NE(run.out.find("reached 0012ABCD as VETHER_USB: vErrNone"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("share exit 0"), std::string::npos) << run.out;
}

} // namespace
