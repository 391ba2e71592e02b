// tandril-sim: runs virtual Tandril modules until interrupted.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DiscoveryResponder.h"
#include "FleetPlan.h"
#include "ModuleConfig.h"
#include "ModuleServer.h"
#include "bootrom/BootRomSpec.h"
#include "usb/UsbSim.h"

using namespace tandril::sim;

namespace {

// Prints the help text; the three %s slots take the boot ROM, USB and module SPEC help from their
// own modules, in that order.
void usage(FILE* out) {
    std::fprintf(
        out,
        "Usage: tandril-sim [options] (--tcp SPEC | --pty SPEC | --usb SPEC) [--sub SPEC ...] ... "
        "[-- COMMAND ...]\n"
        "Runs virtual Tandril modules until interrupted (SIGINT or SIGTERM).\n"
        "\n"
        "Modules:\n"
        "  --tcp SPEC          a module on a TCP port (SPEC may hold port=N; 0 or none: any free)\n"
        "  --pty SPEC          a module on a serial line: a pseudo-terminal with COBS framing\n"
        "  --sub SPEC          a module on the I2C network of the module named before it, which\n"
        "                      becomes a router; its address must be free on that network\n"
        "  count=N             in any of these SPECs: N modules (1 to 1000) whose serial\n"
        "                      numbers count up from the one given, and ports too when it names\n"
        "                      one; a --sub after such a run goes behind each of its modules,\n"
        "                      a --sub with count=N puts N modules at addresses two apart\n"
        "                      behind each, serial numbers counting on from router to router\n"
        "Boot ROMs (for recovery), each on a pseudo-terminal of its own:\n"
        "  --lpc SPEC          an LPC17xx serial ISP boot loader\n"
        "  --imx-serial SPEC   an i.MX serial download ROM on a UART\n"
        "%s"
        "%s"
        "Options:\n"
        "  --bind ADDR         address the TCP modules listen on (default 127.0.0.1, or the\n"
        "                      discovery interface's address with --discovery)\n"
        "  --discovery ADDR    answer TCP/IP discovery queries (group 232.2.2.2, port 9888) on "
        "the\n"
        "                      interface with this IPv4 address; a module that is away (after\n"
        "                      REBOOT, a reset or a fault) answers none and refuses connections\n"
        "  --state-dir DIR     write each module's state (presentation, what its loader received)\n"
        "                      to DIR/<serial>.json at INIT, LOAD, REBOOT (its own or a module's\n"
        "                      behind it) and exit\n"
        "  --defaults SPEC     module keys that every SPEC named after it starts from (a later\n"
        "                      --defaults replaces them), e.g. a timing profile for a fleet\n"
        "  --help              this text\n"
        "  -- COMMAND ...      once every module is ready, run COMMAND (searched in PATH),\n"
        "                      then stop the modules and exit with its status\n"
        "\n"
        "SPEC is a comma-separated list of key=value items (an empty SPEC takes the defaults):\n"
        "%s"
        "\n"
        "On start it prints one line per module and then \"ready\":\n"
        "  tcp <serial> <address>:<port>    pty <serial> <path>    sub <serial> <address> <router "
        "serial>\n"
        "  lpc <path>    imx <path>    usb <serial> <node>    imx-usb 1FC9:0130 <node>\n"
        "  imx-uart <path>\n"
        "\n"
        "Value streams: a module sends a value by itself once a host sets option 1 of its\n"
        "stream entity (command 93, index = stream slot 0-7) to the 32-bit word\n"
        "  command << 24 | option << 16 | index << 8 | rate\n"
        "naming a 32-bit option of its system entity (command 3, index 0), e.g. 22 uptime in ms,\n"
        "27 temperature in thousandths of a degree, 9 serial number. The value then arrives\n"
        "`rate` times a second (0: the module's stream-rate) as a stream packet: command, bare\n"
        "option, index | 0x40, the value big-endian. Command 0 stops the slot; a dropped host\n"
        "link stops all. Heartbeats keep their own period.\n"
        "\n"
        "Timing: a virtual module answers at once unless told otherwise. The time a real one\n"
        "takes where it counts for an update is two keys: write-ms-per-256 (flash programming,\n"
        "the WRITE status waits for it) and reboot-offline (away after REBOOT), e.g.\n"
        "  --defaults write-ms-per-256=2,reboot-offline=1500\n"
        "\n"
        "Examples:\n"
        "  tandril-sim --tcp serial=0x1234,port=7000 --sub serial=0x5678,address=10\n"
        "  tandril-sim --discovery 10.9.0.1 --defaults heartbeat=0 --tcp "
        "serial=0x10000001,count=32 \\\n"
        "      --tcp serial=0x20000001,count=3,model=4 --sub "
        "serial=0x30000001,address=10,count=3\n",
        bootRomSpecHelp(), usb::usbSpecHelp(), moduleSpecHelp());
}

// Runs `command` (searched in PATH), waits for it and returns its exit status (128 +
// signal when a signal ended it); -1 with `error` set when it cannot be started.
int runCommand(const std::vector<std::string>& command, std::string& error) {
    // An empty command is reported as a failure to start rather than running anything.
    if (command.empty()) {
        error = "no command";
        return -1;
    }
    // execvp needs a null-terminated array of char pointers; the strings in command outlive the
    // call, so pointing into them is enough.
    std::vector<char*> argv;
    for (const auto& a : command)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        error = std::string("fork: ") + strerror(errno);
        return -1;
    }
    // In the child: main blocked SIGINT, SIGTERM and SIGHUP, and a signal mask survives exec, so
    // unblocking all lets those signals stop the command as usual.
    if (child == 0) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
        execvp(argv[0], argv.data());
        fprintf(stderr, "tandril-sim: %s: %s\n", argv[0], strerror(errno));
        // _exit skips the forked copy's atexit handlers and stdio flushing; 127 follows the
        // shell's status for a command that cannot be found or run.
        _exit(127);
    }
    int status = 0;
    // A wait interrupted by a signal is retried; any other failure is reported.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) {
            error = std::string("waitpid: ") + strerror(errno);
            return -1;
        }
    // A normal exit passes its code through; a death by signal maps to 128 plus the signal number,
    // e.g. SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Finds the long option whose val matches, for error messages; "?" when none does.
const char* optionName(const option* options, int value) {
    for (; options->name; ++options)
        if (options->val == value)
            return options->name;
    return "?";
}

} // namespace

int main(int argc, char** argv) {
    // Values start at 1, so none equals 0 or the '?' that getopt_long returns for an unknown
    // option or a missing argument.
    enum {
        optTcp = 1,
        optPty,
        optSub,
        optBind,
        optDiscovery,
        optStateDir,
        optHelp,
        optLpc,
        optImxSerial,
        optUsb,
        optImxUsb,
        optDefaults
    };
    static const option options[] = {{"tcp", required_argument, nullptr, optTcp},
                                     {"pty", required_argument, nullptr, optPty},
                                     {"sub", required_argument, nullptr, optSub},
                                     {"bind", required_argument, nullptr, optBind},
                                     {"discovery", required_argument, nullptr, optDiscovery},
                                     {"state-dir", required_argument, nullptr, optStateDir},
                                     {"help", no_argument, nullptr, optHelp},
                                     {"lpc", required_argument, nullptr, optLpc},
                                     {"imx-serial", required_argument, nullptr, optImxSerial},
                                     {"usb", required_argument, nullptr, optUsb},
                                     {"imx-usb", required_argument, nullptr, optImxUsb},
                                     {"defaults", required_argument, nullptr, optDefaults},
                                     {nullptr, 0, nullptr, 0}};

    FleetPlan plan;
    std::vector<std::string> lpcSpecs, imxSpecs;
    usb::UsbPlan usbPlan;
    std::string bindAddress, discovery, stateDir, error;
    int c;
    // An empty short-option string admits long options only; getopt_long stops at "--" and leaves
    // optind on what follows.
    while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (c) {
        case optTcp:
        case optPty:
        case optUsb:
        case optSub:
        // These go through the fleet plan in command-line order, and that order matters:
        // --defaults applies only to SPECs named after it, and --sub attaches to the module named
        // before it.
        case optDefaults: {
            bool ok;
            if (c == optSub)
                ok = plan.addSubModules(optarg, error);
            else if (c == optDefaults)
                ok = plan.setDefaults(optarg, error);
            else
                ok = plan.addModules(c == optTcp   ? Transport::Tcp
                                     : c == optPty ? Transport::Pty
                                                   : Transport::Usb,
                                     optarg, error);
            if (!ok) {
                std::fprintf(stderr, "tandril-sim: --%s %s: %s\n", optionName(options, c), optarg,
                             error.c_str());
                // A SPEC the plan rejects exits with status 2, as other usage errors do.
                return 2;
            }
            break;
        }
        case optBind:
            bindAddress = optarg;
            break;
        case optDiscovery:
            discovery = optarg;
            break;
        case optStateDir:
            stateDir = optarg;
            break;
        case optLpc:
            lpcSpecs.push_back(optarg);
            break;
        case optImxSerial:
            imxSpecs.push_back(optarg);
            break;
        case optImxUsb:
            if (!usb::addUsbImxRom(usbPlan, optarg, error)) {
                std::fprintf(stderr, "tandril-sim: --imx-usb %s: %s\n", optarg, error.c_str());
                return 2;
            }
            break;
        case optHelp:
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    // After "--": a command that runs while the modules do (and sees the virtual USB bus).
    const std::vector<std::string> command(argv + optind, argv + argc);
    // USB modules come from the same fleet plan but are served by the USB simulation, so their
    // configs are added to its plan here.
    for (const auto& m : plan.modules())
        if (m.transport == Transport::Usb)
            usbPlan.modules.push_back(m.config);
    // Having nothing to run at all is a usage error; boot ROMs or USB devices alone are enough.
    if (plan.empty() && lpcSpecs.empty() && imxSpecs.empty() && usbPlan.empty()) {
        std::fprintf(stderr,
                     "tandril-sim: no module given (--tcp SPEC or --pty SPEC); see --help\n");
        return 2;
    }
    // The plan is checked only after every option is read, so the whole plan is seen at once.
    if (!plan.validate(error)) {
        std::fprintf(stderr, "tandril-sim: %s\n", error.c_str());
        return 2;
    }
    // USB devices need the process to run under libumockdev-preload; failing that is a runtime
    // error (status 1), not a usage one.
    if (!usbPlan.empty() && !usb::runUnderPreload()) {
        std::fprintf(stderr, "tandril-sim: cannot run under libumockdev-preload\n");
        return 1;
    }
    // Without --bind, TCP modules listen on loopback, or on the discovery interface's address when
    // discovery is on.
    if (bindAddress.empty())
        bindAddress = discovery.empty() ? "127.0.0.1" : discovery;
    // This is checked before any server exists, so a bad directory fails early with no state
    // written.
    if (!stateDir.empty() && !std::filesystem::is_directory(stateDir)) {
        std::fprintf(stderr, "tandril-sim: --state-dir %s: not a directory\n", stateDir.c_str());
        return 2;
    }

    // The serving threads inherit the blocked signals; only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    // This must come before any server, boot ROM or USB bus is created, because each new thread
    // takes the signal mask in force when it is made.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<std::unique_ptr<ModuleServer>> servers;
    std::vector<DiscoveryResponder::Module> announced;
    for (const auto& p : plan.modules()) {
        if (p.transport == Transport::Usb)
            continue; // served by the USB bus below
        const bool tcp = p.transport == Transport::Tcp;
        std::unique_ptr<ModuleServer> server;
        if (tcp)
            server = TcpModuleServer::create(p.config, bindAddress, p.port, error);
        else
            server = PtyModuleServer::create(p.config, error);
        if (!server) {
            std::fprintf(stderr, "tandril-sim: module %08X: %s\n", p.config.serial, error.c_str());
            return 1;
        }
        if (!stateDir.empty()) {
            char name[32];
            // The file is named by the serial in eight upper-case hex digits, e.g. serial 0x1234
            // gives 00001234.json; 32 bytes hold that with room to spare.
            std::snprintf(name, sizeof name, "%08X.json", p.config.serial);
            server->saveStateTo((std::filesystem::path(stateDir) / name).string());
        }
        // One line per module in the form the help text lists, followed by one line per sub-module
        // naming its address and its router's serial.
        std::printf("%s %08X %s\n", transportName(p.transport), p.config.serial,
                    server->endpoint().c_str());
        for (const auto& sub : p.config.subModules)
            std::printf("sub %08X %u %08X\n", sub.serial, sub.address, p.config.serial);
        if (tcp) {
            // tcp was true, so create returned a TcpModuleServer, and the downcast reaches its
            // port and away().
            auto& tcpServer = static_cast<TcpModuleServer&>(*server);
            // The liveness callback holds a reference to the server object itself, which stays put
            // while its unique_ptr moves into servers; the responder must therefore be destroyed
            // before servers is cleared.
            announced.push_back({p.config.address, tcpServer.port(), p.config.serial,
                                 p.config.model, [&tcpServer] { return !tcpServer.away(); }});
        }
        servers.push_back(std::move(server));
    }
    // The responder is created only after the loop, so announced lists every TCP module.
    std::unique_ptr<DiscoveryResponder> responder;
    if (!discovery.empty()) {
        responder = DiscoveryResponder::create(discovery, announced, error);
        if (!responder) {
            std::fprintf(stderr, "tandril-sim: discovery: %s\n", error.c_str());
            return 1;
        }
        std::printf("discovery %s\n", discovery.c_str());
    }
    // Boot ROM failures exit with 2 like other SPEC errors, after the module servers were created;
    // returning from main destroys them.
    std::vector<std::unique_ptr<LpcIspOnPty>> lpcRoms;
    for (const auto& spec : lpcSpecs) {
        auto rom = LpcIspOnPty::create(spec, error);
        if (!rom) {
            std::fprintf(stderr, "tandril-sim: --lpc %s: %s\n", spec.c_str(), error.c_str());
            return 2;
        }
        std::printf("lpc %s\n", rom->path().c_str());
        lpcRoms.push_back(std::move(rom));
    }
    std::vector<std::unique_ptr<ImxRomOnPty>> imxRoms;
    for (const auto& spec : imxSpecs) {
        auto rom = ImxRomOnPty::create(spec, error);
        if (!rom) {
            std::fprintf(stderr, "tandril-sim: --imx-serial %s: %s\n", spec.c_str(), error.c_str());
            return 2;
        }
        std::printf("imx %s\n", rom->path().c_str());
        imxRoms.push_back(std::move(rom));
    }
    std::unique_ptr<usb::UsbSimulation> usbBus;
    // The USB bus is started last and prints its own endpoint lines before "ready".
    if (!usbPlan.empty()) {
        usbBus = usb::UsbSimulation::start(usbPlan, error);
        if (!usbBus) {
            std::fprintf(stderr, "tandril-sim: USB: %s\n", error.c_str());
            return 1;
        }
        for (const auto& line : usbBus->describe())
            std::printf("%s\n", line.c_str());
    }
    // "ready" comes only after every endpoint line, and the flush pushes it out at once even when
    // stdout is a pipe, so a reader can start on it.
    std::printf("ready\n");
    std::fflush(stdout);
    // With a command, the process ends when the command does rather than on a signal; the stop
    // signals stay blocked here, and the child unblocks them for itself.
    if (!command.empty()) {
        const int status = runCommand(command, error);
        if (status < 0)
            std::fprintf(stderr, "tandril-sim: %s\n", error.c_str());
        // Teardown follows the same order as below: the bus, then the responder (whose callbacks
        // reach into servers), then the servers.
        usbBus.reset();
        responder.reset();
        servers.clear();
        // A failure to start or wait maps to 1; otherwise the command's status, e.g. 143 for
        // SIGTERM, becomes the exit status.
        return status < 0 ? 1 : status;
    }

    int signal = 0;
    // Waits for SIGINT, SIGTERM or SIGHUP; they are blocked in every thread, so only this call
    // receives them.
    sigwait(&stopSignals, &signal);
    usbBus.reset();
    responder.reset();
    servers.clear(); // joins the serving threads and writes the final state files
    return 0;
}
