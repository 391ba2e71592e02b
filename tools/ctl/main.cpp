// tandril-ctl: lists modules and reads, writes and watches their values, with the
// device-link library's objects in their default configuration, so a module that
// another program holds is reached through that program's server.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <pthread.h>

#include "CtlArgs.h"
#include "Tandril2/common/discover.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vError.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/common/vVersion.h"
#include "Tandril2/objects/Entity.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"
#include "Tandril2/share/vServedDiscovery.h"

using namespace tandril::ctl;
using namespace Vornic::Tandril;

namespace {

constexpr int kFailed = 1, kUsage = 2;
// The largest bytes value read: names and configuration blocks are far smaller.
constexpr size_t kBytesCapacity = 4096;
// How often watch looks at its link and its signals.
constexpr long kWatchTickMs = 200;

int fail(const std::string& what, vErr code) {
    std::fprintf(stderr, "tandril-ctl: %s: %s (%s)\n", what.c_str(), vError_GetErrorText(code),
                 vError_GetErrorDescription(code));
    return kFailed;
}

std::string serialText(uint32_t serial) {
    char text[12];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

std::string ipText(uint32_t address, uint32_t port) {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a{address};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port & 0xFFFF);
}

// Where a specifier leads: the USB serial, a TCP/IP address, a port name, a server.
std::string whereText(const linkSpec& spec) {
    if (spec.type == USB)
        return "usb:" + serialText(spec.usb_id);
    if (spec.type == SERIAL)
        return std::string(spec.port_name, strnlen(spec.port_name, kLinkSpecPortNameSize));
    if (vLinkType_IsVEther(spec.type))
        return "tcp://" + ipText(spec.ip_address, spec.ip_port);
    return ipText(spec.ip_address, spec.ip_port);
}

// ------------------------------------------------------------------ list

struct Found {
    std::vector<linkSpec> specs;
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>>
        seen; // type, serial, address, port
};

bool sCollect(const linkSpec* spec, bool* found, void* reference) {
    auto* all = static_cast<Found*>(reference);
    if (all->seen.insert({spec->type, spec->serial_num, spec->ip_address, spec->ip_port}).second)
        all->specs.push_back(*spec);
    *found = true;
    return true;
}

int list() {
    Found all;
    vDiscovery_EnumerateModules(USB, sCollect, &all, 0);
    vDiscovery_EnumerateModules(TCPIP, sCollect, &all, 0);
    // Served modules: the local query, then beacons on every other interface.
    vDiscovery_EnumerateModules(VETHER, sCollect, &all, htonl(INADDR_LOOPBACK));
    uint32_t interfaces[50];
    const int count = vDiscovery_GetIPv4Interfaces(interfaces, 50);
    for (int i = 0; i < count; i++)
        if (interfaces[i] != htonl(INADDR_LOOPBACK) && interfaces[i] != 0)
            vDiscovery_EnumerateModules(VETHER, sCollect, &all, interfaces[i]);

    std::printf("%-14s %-8s %-12s %-7s %s\n", "KIND", "SERIAL", "MODEL", "ADDRESS", "WHERE");
    for (const linkSpec& spec : all.specs) {
        std::string address = spec.module != 0 ? std::to_string(spec.module) : "-";
        std::printf("%-14s %-8s %-12s %-7s %s\n", vLinkType_Name(spec.type),
                    serialText(spec.serial_num).c_str(),
                    vDefs_GetModelName(static_cast<uint8_t>(spec.model)), address.c_str(),
                    whereText(spec).c_str());
    }
    if (all.specs.empty())
        std::fprintf(stderr, "tandril-ctl: no modules found\n");
    return 0;
}

// ------------------------------------------------------------------ connecting

// Connects by the kind asked for, or else USB (which the library falls back from to
// a module served by another program) and then TCP/IP. The configuration is the
// library's default.
vErr connect(Module& module, const CtlArgs& args) {
    if (args.kind)
        return module.connect(*args.kind, args.serial);
    vErr result = module.connect(USB, args.serial);
    if (result == vErrNotFound || result == vErrConnection) {
        // The served kinds were tried after USB already.
        vEtherConfig config;
        module.getConfig(&config);
        config.fallback = 0;
        module.setConfig(config);
        result = module.connect(TCPIP, args.serial);
    }
    return result;
}

std::string targetText(const char* verb, const Target& t) {
    return std::string(verb) + " " + std::to_string(t.command) + " " + std::to_string(t.index) +
           " " + std::to_string(t.option);
}

// ------------------------------------------------------------------ info

int info(Module& module, const CtlArgs& args) {
    SystemClass system;
    system.init(&module, 0);
    int status = 0;
    auto show = [&](const char* label, vErr result, const std::string& text) {
        if (result == vErrNone) {
            std::printf("%-10s %s\n", label, text.c_str());
        } else {
            std::printf("%-10s ? (%s)\n", label, vError_GetErrorText(result));
            status = kFailed;
        }
    };
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    std::printf("%-10s %s\n", "serial", serialText(args.serial).c_str());
    std::printf("%-10s %s %s\n", "link", vLinkType_Name(spec.type), whereText(spec).c_str());
    std::printf("%-10s %u\n", "address", module.getModuleAddress());

    uint8_t model = 0;
    vErr result = system.getModel(&model);
    char text[64];
    std::snprintf(text, sizeof text, "0x%02X (%s)", model, vDefs_GetModelName(model));
    show("model", result, text);

    uint32_t version = 0;
    result = system.getVersion(&version);
    vVersion_ParseString(version, text, sizeof text);
    show("version", result, text);

    uint32_t build = 0;
    result = module.getBuild(&build);
    show("build", result, std::to_string(build));

    uint8_t name[64] = {};
    size_t length = 0;
    result = system.getName(name, sizeof name - 1, &length);
    show("name", result, std::string(reinterpret_cast<char*>(name), length));

    uint32_t features = 0;
    result = system.getProtocolFeatures(&features);
    std::snprintf(text, sizeof text, "0x%08X%s", features,
                  (features & SystemClass::kFeaturePooledPackets) ? " (pooled writes)" : "");
    show("features", result, text);
    return status;
}

// ------------------------------------------------------------------ get and set

int get(Module& module, const CtlArgs& args) {
    EntityClass entity;
    entity.init(&module, args.target.command, args.target.index);
    const std::string what = targetText("get", args.target);
    if (args.type == ValueType::Bytes || args.type == ValueType::Text) {
        std::vector<uint8_t> buffer(kBytesCapacity);
        size_t count = 0;
        if (vErr result =
                entity.getUEIBytes(args.target.option, buffer.data(), buffer.size(), &count);
            result != vErrNone)
            return fail(what, result);
        buffer.resize(count);
        std::printf("%s\n", args.type == ValueType::Text
                                ? std::string(buffer.begin(), buffer.end()).c_str()
                                : formatHex(buffer).c_str());
        return 0;
    }
    uei record{};
    record.type = ueiTypeVoid;
    if (vErr result = entity.getUEI(args.target.option, &record);
        result != vErrNone && result != vErrStreamStale)
        return fail(what, result);
    unsigned width = record.type == ueiTypeByte    ? 1
                     : record.type == ueiTypeShort ? 2
                     : record.type == ueiTypeInt   ? 4
                                                   : 0;
    const unsigned wanted = args.type == ValueType::Byte    ? 1
                            : args.type == ValueType::Short ? 2
                            : args.type == ValueType::Int   ? 4
                                                            : width;
    if (wanted != width) {
        std::fprintf(stderr, "tandril-ctl: %s: the module answered with a %s value, not a %s\n",
                     what.c_str(), vUEI_TypeName(record.type), valueTypeName(args.type));
        return kFailed;
    }
    if (width == 0) {
        std::printf("(no value)\n");
        return 0;
    }
    const uint32_t value = width == 1   ? record.value.byteVal
                           : width == 2 ? record.value.shortVal
                                        : record.value.intVal;
    std::printf("%s\n", formatNumber(value, width).c_str());
    return 0;
}

int set(Module& module, const CtlArgs& args) {
    EntityClass entity;
    entity.init(&module, args.target.command, args.target.index);
    const uint8_t option = args.target.option;
    vErr result;
    switch (args.type) {
    case ValueType::Byte:
        result = entity.setUEI8(option, static_cast<uint8_t>(args.number));
        break;
    case ValueType::Short:
        result = entity.setUEI16(option, static_cast<uint16_t>(args.number));
        break;
    case ValueType::Int:
        result = entity.setUEI32(option, args.number);
        break;
    case ValueType::Bytes:
    case ValueType::Text:
        result = entity.setUEIBytes(option, args.value.data(), args.value.size());
        break;
    default:
        result = entity.callUEI(option);
        break;
    }
    if (result != vErrNone)
        return fail(targetText("set", args.target), result);
    return 0;
}

// ------------------------------------------------------------------ watch

int watch(Module& module, const CtlArgs& args) {
    EntityClass entity;
    entity.init(&module, args.target.command, args.target.index);
    const std::string what = targetText("watch", args.target);
    const uint64_t start = vTime_GetMSTicks();
    std::atomic<uint64_t> seen{0};
    const uint64_t limit = args.count;
    vErr result =
        entity.registerOptionCallback(args.target.option, [&](const StreamSample& sample) {
            // Values past the count are dropped; the stream is being stopped.
            if (limit != 0 && seen.load() >= limit)
                return;
            std::printf("%10.3f %s\n", static_cast<double>(sample.timeMs - start) / 1000.0,
                        formatNumber(sample.value, sample.width).c_str());
            std::fflush(stdout);
            seen++;
        });
    if (result != vErrNone)
        return fail(what, result);
    if (result = entity.setStreamEnabled(args.target.option, true, args.rate); result != vErrNone)
        return fail(what, result);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    const timespec tick{0, kWatchTickMs * 1000000};
    int status = 0;
    for (;;) {
        if (sigtimedwait(&stop, nullptr, &tick) > 0)
            break;
        if (limit != 0 && seen.load() >= limit)
            break;
        if (!module.isConnected()) {
            std::fprintf(stderr, "tandril-ctl: %s: the link to the module went down\n",
                         what.c_str());
            status = kFailed;
            break;
        }
    }
    entity.registerOptionCallback(args.target.option, nullptr);
    if (module.isConnected()) {
        if (result = entity.setStreamEnabled(args.target.option, false); result != vErrNone)
            return fail(what + " (stopping the stream)", result);
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    CtlArgs args;
    std::string error;
    if (!parseArgs(argc, argv, args, error)) {
        std::fprintf(stderr, "tandril-ctl: %s\n(tandril-ctl help tells more)\n", error.c_str());
        return kUsage;
    }
    if (args.verb == Verb::Help) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    // SIGINT and SIGTERM are taken by watch's wait, in whatever thread they land: every
    // thread the library starts inherits this mask. A command other than watch still
    // ends on them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    if (args.verb == Verb::Watch)
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (args.verb == Verb::List)
        return list();

    Module module(2, 0);
    if (vErr result = connect(module, args); result != vErrNone)
        return fail("module " + serialText(args.serial), result);
    switch (args.verb) {
    case Verb::Info:
        return info(module, args);
    case Verb::Get:
        return get(module, args);
    case Verb::Set:
        return set(module, args);
    case Verb::Watch:
        return watch(module, args);
    default:
        return kUsage;
    }
}
