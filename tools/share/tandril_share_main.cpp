// tandril-share: holds one module with serving on and serves it to other processes
// until SIGINT or SIGTERM, through the module's restarts (ModuleHolder.h).
#include <arpa/inet.h>
#include <getopt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ModuleHolder.h"

using tandril::share::HoldSettings;
using tandril::share::ModuleHolder;

namespace {

// Exit status for a bad command line; failures at start return 1 through failure().
constexpr int kUsageStatus = 2;
// 200 ms, the longest the main loop waits for a stop signal before running a watch step.
constexpr long kWatchEveryNs = 200'000'000;

void usage(FILE* out) {
    std::fprintf(
        out,
        "Usage: tandril-share -t USB|TCP|SERIAL -d SERIAL [-p PORT_NAME] [--local-only] "
        "[--interface ADDR]\n"
        "Holds one module and serves it to other programs on this machine (or, with --interface,\n"
        "on a network) until SIGINT or SIGTERM.\n"
        "\n"
        "  -t USB|TCP|SERIAL   how this program reaches the module: on the USB bus, by the TCP/IP\n"
        "                      discovery, or over a serial port with COBS framing (115200 baud)\n"
        "  -d SERIAL           the module's serial number, hexadecimal (0x optional)\n"
        "  -p PORT_NAME        the serial port (-t SERIAL only), e.g. /dev/ttyUSB0\n"
        "  --local-only        serve on 127.0.0.1 and answer only the local multicast query\n"
        "                      (the default)\n"
        "  --interface ADDR    serve on the interface with this IPv4 address and answer UDP\n"
        "                      beacons there. Anyone who can reach that address can then drive\n"
        "                      the module, firmware updates included: use it on trusted networks "
        "only\n"
        "  -h, --help          this text\n"
        "  --version           the program's version\n"
        "\n"
        "When serving it prints one line, \"serving <serial> on tcp://<address>:<port>\", and "
        "keeps\n"
        "running. Clients send one packet per ZeroMQ frame to that address (see\n"
        "docs/sharing-server.md in the sources). When the module restarts (re-plugged,\n"
        "rebooted, its serial line gone) it keeps the address, says \"module SERIAL lost;\n"
        "waiting for it\" and \"module SERIAL back\" on standard error, and serves again, the\n"
        "clients' value streams enabled again. A TCP/IP module that another host took over\n"
        "is left to it until it has been away and come back (an update ends with its\n"
        "reboot), or for 10 minutes.\n"
        "Exit status: 0 after SIGINT or SIGTERM; 1 when the module cannot be found or reached\n"
        "at start; 2 for a bad command line.\n");
}

// format must take exactly one %s, filled with detail; it returns 2 so a caller can return that as
// the exit status.
int usageError(const char* format, const char* detail) {
    std::fprintf(stderr, "tandril-share: ");
    std::fprintf(stderr, format, detail);
    std::fprintf(stderr, "\nTry tandril-share --help\n");
    return kUsageStatus;
}

int failure(const std::string& text) {
    std::fprintf(stderr, "tandril-share: %s\n", text.c_str());
    return 1;
}

// Reads base 16, where strtoul also accepts a 0x prefix: "1abcd" and "0x1ABCD" both give
// 0x0001ABCD. Empty text, trailing characters ("12G"), overflow, zero and values past 32 bits are
// refused. Zero is also what parse takes as "no -d given".
bool parseSerial(const char* text, uint32_t& serial) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 16);
    if (*text == '\0' || *end != '\0' || errno != 0 || value == 0 || value > 0xFFFFFFFFul)
        return false;
    serial = static_cast<uint32_t>(value);
    return true;
}

struct Options {
    uint32_t type = INVALID;
    uint32_t serial = 0;
    std::string portName;
    bool localOnly = false;
    std::string interfaceText;
};

enum class Asked { Serve, Help, Version };

// 0 when the options are good, else the exit status (the message is printed).
int parse(int argc, char** argv, Options& options, Asked& asked) {
    // Long-only options get codes from 256 up, above any character returned for a short option.
    enum { kLocalOnly = 256, kInterface, kVersion };
    static const option longOptions[] = {{"local-only", no_argument, nullptr, kLocalOnly},
                                         {"interface", required_argument, nullptr, kInterface},
                                         {"help", no_argument, nullptr, 'h'},
                                         {"version", no_argument, nullptr, kVersion},
                                         {nullptr, 0, nullptr, 0}};
    // opterr = 0 stops getopt_long printing its own messages. The leading ':' in the option string
    // makes a missing value come back as ':' instead of '?', so each case prints its own text.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":t:d:p:h", longOptions, nullptr)) != -1) {
        switch (c) {
        case 't':
            if (std::strcmp(optarg, "USB") == 0)
                options.type = USB;
            else if (std::strcmp(optarg, "TCP") == 0)
                options.type = TCPIP;
            else if (std::strcmp(optarg, "SERIAL") == 0)
                options.type = SERIAL;
            else
                return usageError("unknown transport \"%s\" (USB, TCP or SERIAL)", optarg);
            break;
        case 'd':
            if (!parseSerial(optarg, options.serial))
                return usageError("bad serial number \"%s\"", optarg);
            break;
        case 'p':
            options.portName = optarg;
            break;
        case kLocalOnly:
            options.localOnly = true;
            break;
        case kInterface: {
            in_addr address{};
            if (inet_pton(AF_INET, optarg, &address) != 1 ||
                address.s_addr == htonl(INADDR_LOOPBACK))
                return usageError("bad interface address \"%s\" (a non-loopback IPv4 address)",
                                  optarg);
            options.interfaceText = optarg;
            break;
        }
        // Help and version return at once, so options after them are not checked.
        case 'h':
            asked = Asked::Help;
            return 0;
        case kVersion:
            asked = Asked::Version;
            return 0;
        case ':':
            return usageError("option -%s needs a value", std::string(1, char(optopt)).c_str());
        default:
            return usageError("unknown option \"%s\"", argv[optind - 1]);
        }
    }
    // Any non-option argument left over is refused.
    if (optind < argc)
        return usageError("unexpected argument \"%s\"", argv[optind]);
    if (options.type == INVALID)
        return usageError("%s", "-t USB|TCP|SERIAL is required");
    if (options.serial == 0)
        return usageError("%s", "-d SERIAL is required");
    // Both sides must agree: -t SERIAL without -p fails, and so does -p with -t USB or TCP.
    if ((options.type == SERIAL) != !options.portName.empty())
        return usageError("%s", "-p PORT_NAME goes with -t SERIAL, and only with it");
    if (options.localOnly && !options.interfaceText.empty())
        return usageError("%s", "--local-only and --interface exclude each other");
    return 0;
}

} // namespace

// Parses the options and answers help or version. Otherwise it blocks the stop signals, opens and
// serves the module, prints the serving line and runs watch steps between waits for SIGINT or
// SIGTERM.
int main(int argc, char** argv) {
    Options options;
    Asked asked = Asked::Serve;
    if (int status = parse(argc, argv, options, asked); status != 0)
        return status;
    if (asked == Asked::Help) {
        usage(stdout);
        return 0;
    }
    if (asked == Asked::Version) {
        std::printf("tandril-share %s\n", TANDRIL_SHARE_VERSION);
        return 0;
    }
    // The library's threads inherit the blocked signals, so only the wait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // This is done before the holder is opened, so every thread started from then on inherits the
    // mask.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    HoldSettings settings;
    settings.type = options.type;
    settings.serial = options.serial;
    settings.portName = options.portName;
    if (!options.interfaceText.empty())
        inet_pton(AF_INET, options.interfaceText.c_str(), &settings.interfaceAddress);
    ModuleHolder holder;
    // The stop signals are blocked, so they wait in the pending set. Checking that set lets watch
    // cut its sleeps short without consuming the signal, which the next sigtimedwait then takes.
    holder.setStopCheck([] {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
    });
    if (std::string error = holder.open(settings); !error.empty())
        return failure(error);
    char address[INET_ADDRSTRLEN] = "";
    in_addr where{};
    where.s_addr = holder.servedInterface();
    // servedInterface() is in network byte order, which inet_ntop takes as it is.
    inet_ntop(AF_INET, &where, address, sizeof address);
    std::printf("serving %08X on tcp://%s:%u\n", options.serial, address,
                static_cast<unsigned>(holder.port()));
    // Standard output is block-buffered when piped, so without the flush a program reading the
    // serving line would not see it while this keeps running.
    std::fflush(stdout);

    const timespec every{0, kWatchEveryNs};
    for (;;) {
        // A SIGINT or SIGTERM returns its signal number and ends the loop. A timeout returns -1
        // with EAGAIN and runs one watch step, while EINTR skips the step. A signal arriving
        // during a step stays pending for the next wait.
        if (sigtimedwait(&stop, nullptr, &every) >= 0)
            break;
        if (errno == EAGAIN)
            holder.watch();
    }
    // Returning destroys the holder, closing its own client, then the server, then the device
    // link.
    return 0;
}
