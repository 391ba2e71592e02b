// tandril-share: holds one module with serving on and serves it to other processes
// until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <getopt.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Tandril2/common/discover.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"

using Vornic::Tandril::Module;
using Vornic::Tandril::SystemClass;

namespace {

constexpr uint32_t kSerialBaud = 115200;
constexpr int kUsageStatus = 2;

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
        "  --help              this text\n"
        "\n"
        "When serving it prints one line, \"serving <serial> on tcp://<address>:<port>\", and "
        "keeps\n"
        "running. Clients send one packet per ZeroMQ frame to that address (see\n"
        "docs/sharing-server.md in the sources). Exit status: 0 after SIGINT or SIGTERM;\n"
        "1 when the module cannot be found or reached; 2 for a bad command line.\n");
}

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

// 0 when the options are good, else the exit status (the message is printed).
int parse(int argc, char** argv, Options& options, bool& help) {
    enum { kLocalOnly = 256, kInterface, kHelp };
    static const option longOptions[] = {{"local-only", no_argument, nullptr, kLocalOnly},
                                         {"interface", required_argument, nullptr, kInterface},
                                         {"help", no_argument, nullptr, kHelp},
                                         {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":t:d:p:", longOptions, nullptr)) != -1) {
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
        case kHelp:
            help = true;
            return 0;
        case ':':
            return usageError("option -%s needs a value", std::string(1, char(optopt)).c_str());
        default:
            return usageError("unknown option \"%s\"", argv[optind - 1]);
        }
    }
    if (optind < argc)
        return usageError("unexpected argument \"%s\"", argv[optind]);
    if (options.type == INVALID)
        return usageError("%s", "-t USB|TCP|SERIAL is required");
    if (options.serial == 0)
        return usageError("%s", "-d SERIAL is required");
    if ((options.type == SERIAL) != !options.portName.empty())
        return usageError("%s", "-p PORT_NAME goes with -t SERIAL, and only with it");
    if (options.localOnly && !options.interfaceText.empty())
        return usageError("%s", "--local-only and --interface exclude each other");
    return 0;
}

// Connects the module with serving on; the error text when it cannot.
std::string connect(Module& module, const Options& options) {
    vEtherConfig config;
    config.enabled = 1;
    config.fallback = 0; // this program holds the module itself, never through another's server
    config.localOnly = options.interfaceText.empty() ? 1 : 0;
    config.networkInterface = htonl(INADDR_LOOPBACK);
    if (!options.interfaceText.empty())
        inet_pton(AF_INET, options.interfaceText.c_str(), &config.networkInterface);
    module.setConfig(config);
    vErr result = vErrNone;
    if (options.type == SERIAL) {
        linkSpec spec{};
        spec.type = SERIAL;
        spec.serial_num = options.serial;
        spec.baudrate = kSerialBaud;
        std::snprintf(spec.port_name, sizeof spec.port_name, "%s", options.portName.c_str());
        result = module.connectFromSpec(&spec);
    } else {
        result = module.connect(options.type, options.serial);
    }
    char text[160];
    if (result == vErrNotFound) {
        std::snprintf(text, sizeof text, "module %08X not found on %s", options.serial,
                      options.type == USB ? "USB" : "TCP/IP");
        return text;
    }
    if (result != vErrNone) {
        std::snprintf(text, sizeof text, "module %08X could not be reached and served: %s",
                      options.serial, vError_GetErrorDescription(result));
        return text;
    }
    // A serial port tells nothing about what is on it: ask the module.
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    result = system.getSerialNumber(&serial);
    if (result != vErrNone) {
        std::snprintf(text, sizeof text, "module %08X does not answer: %s", options.serial,
                      vError_GetErrorDescription(result));
        return text;
    }
    if (serial != options.serial) {
        std::snprintf(text, sizeof text, "the module on %s is %08X, not %08X",
                      options.portName.c_str(), serial, options.serial);
        return text;
    }
    return "";
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    bool help = false;
    if (int status = parse(argc, argv, options, help); status != 0)
        return status;
    if (help) {
        usage(stdout);
        return 0;
    }
    // The library's threads inherit the blocked signals, so only the wait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Module module(2, 0);
    if (std::string error = connect(module, options); !error.empty())
        return failure(error);
    vEtherConfig served;
    module.getConfig(&served);
    char address[INET_ADDRSTRLEN] = "";
    in_addr where{};
    where.s_addr = served.networkInterface;
    inet_ntop(AF_INET, &where, address, sizeof address);
    std::printf("serving %08X on tcp://%s:%u\n", options.serial, address,
                static_cast<unsigned>(served.port));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    module.disconnect();
    return 0;
}
