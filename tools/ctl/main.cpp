// tandril-ctl: lists modules and reads, writes and watches their values with the
// device-link library's objects. A module that another program holds is reached
// through that program's server.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include "CtlArgs.h"
#include "Tandril2/common/discover.h"
#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vError.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/common/vUEI.h"
#include "Tandril2/common/vVersion.h"
#include "Tandril2/objects/Entity.h"
#include "Tandril2/objects/I2CClass.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"
#include "Tandril2/share/vServedDiscovery.h"

using namespace tandril::ctl;
using namespace Vornic::Tandril;
using nlohmann::json;

namespace {

// Exit statuses: 1 when a module operation fails and 2 when the command line cannot be used (a
// parseArgs failure in main).
constexpr int kFailed = 1, kUsage = 2;
// The largest bytes value read: names and configuration blocks are far smaller.
constexpr size_t kBytesCapacity = 4096;
// How often watch looks at its link and its signals.
constexpr long kWatchTickMs = 200;
// Candidate addresses on a router's module network (I2C): every even address 2..252.
constexpr unsigned kFirstNetworkAddress = 2, kLastNetworkAddress = 252;
// Passed to the router's bus speed before findBehindRouter probes the network addresses.
constexpr uint8_t kI2CSpeedCode = 3;
// A direct link answers from address 2 until the module's own address is learnt.
constexpr uint8_t kDirectAddress = 2;
// Size of the buffer readFacts hands to getName; the name is then cut to the length getName
// reports.
constexpr size_t kNameCapacity = 64;

// Prints the library's error text and description for `code` on stderr and returns kFailed, so a
// command can end with `return fail(...)`.
int fail(const std::string& what, vErr code) {
    std::fprintf(stderr, "tandril-ctl: %s: %s (%s)\n", what.c_str(), vError_GetErrorText(code),
                 vError_GetErrorDescription(code));
    return kFailed;
}

// dump() without an indent keeps each object on one line, as --json promises.
void printJson(const json& object) {
    std::printf("%s\n", object.dump().c_str());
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

// ------------------------------------------------------------------ connecting

// The kinds tried, in order, for a -t (or none).
std::vector<uint32_t> kindsToTry(const std::optional<uint32_t>& kind) {
    // The kind after a given -t is VETHER, so a module that another program holds is still reached
    // through its server. For example, -t TCPIP tries {TCPIP, VETHER}, and -t VETHER falls back to
    // USB.
    if (!kind)
        return {USB, VETHER, TCPIP};
    if (*kind == VETHER)
        return {VETHER, USB};
    return {*kind, VETHER};
}

std::string kindsText(const std::vector<uint32_t>& kinds) {
    std::string text;
    for (uint32_t kind : kinds) {
        if (!text.empty())
            text += ", ";
        // Any kind other than USB and TCPIP is named "served modules". For example, the default
        // {USB, VETHER, TCPIP} reads "USB, served modules, TCP/IP".
        text += kind == USB ? "USB" : kind == TCPIP ? "TCP/IP" : "served modules";
    }
    return text;
}

// Connects by one kind. `serve`: this program's server offers the module to other
// programs while it holds it, which only pays for a command that holds it a while (watch):
// a one-shot command would spend most of its time starting and stopping the server.
vErr connectKind(Module& module, uint32_t kind, uint32_t serial, bool serve) {
    // The configuration is read, changed and written back, so settings this program does not touch
    // keep the library's values.
    vEtherConfig config;
    module.getConfig(&config);
    // The server is on for watch (serve) or whenever the kind itself is served, since a served
    // connection needs it.
    config.enabled = serve || vLinkType_IsVEther(kind) ? 1 : 0;
    config.fallback = 0; // the order of kinds is this program's (kindsToTry)
    module.setConfig(config);
    return module.connect(kind, serial);
}

// Tries each kind in turn while the module is not found or cannot be opened (another
// program holds it).
vErr connectAny(Module& module, uint32_t serial, const std::optional<uint32_t>& kind, bool serve) {
    // Only "not found", "connection" and "initialization" failures move on to the next kind.
    // Success or any other error returns at once, and after the last kind its failure is returned.
    vErr result = vErrNotFound;
    for (uint32_t k : kindsToTry(kind)) {
        result = connectKind(module, k, serial, serve);
        if (result != vErrNotFound && result != vErrConnection && result != vErrInitialization)
            return result;
    }
    return result;
}

// The module asked for, connected directly or through its router. The router stays
// connected, routing to this program, for as long as the session lives.
class Session {
public:
    // Teardown runs in reverse order of open: the target is dropped first. Routing is then
    // switched off while the router is still connected, and only when routeToMe(1) had succeeded;
    // the router is disconnected last.
    ~Session() {
        target_.disconnect();
        if (routing_) {
            SystemClass system;
            system.init(router_.get(), 0);
            system.routeToMe(0);
        }
        if (router_)
            router_->disconnect();
    }

    // vErrNone, or the failure with `what` naming what could not be reached.
    vErr open(const CtlArgs& args, bool serve, std::string& what) {
        // `what` is rewritten at each stage, so a failure names the last thing that could not be
        // reached: the module, the router, the routing, or the module behind the router.
        const std::string searched = " (searched " + kindsText(kindsToTry(args.kind)) + ")";
        if (args.router == 0) {
            what = "module " + serialText(args.serial) + searched;
            return connectAny(target_, args.serial, args.kind, serve);
        }
        what = "router " + serialText(args.router) + searched;
        // The router is created only when -r is given; the destructor tests this pointer before
        // touching it.
        router_ = std::make_unique<Module>(kDirectAddress, 0);
        if (vErr result = connectAny(*router_, args.router, args.kind, serve); result != vErrNone)
            return result;
        SystemClass routerSystem;
        routerSystem.init(router_.get(), 0);
        what = "router " + serialText(args.router) + " (routing to this program)";
        // routing_ is set only after this succeeds, so teardown never undoes routing that was
        // never turned on.
        if (vErr result = routerSystem.routeToMe(1); result != vErrNone)
            return result;
        routing_ = true;
        return findBehindRouter(args.serial, what);
    }

    Module& module() { return target_; }

private:
    // Asks every address on the router's network that acknowledges a bus write for its
    // serial number.
    vErr findBehindRouter(uint32_t serial, std::string& what) {
        // Probes the even addresses 2 to 252 (126 candidates). It connects to every address that
        // acknowledges, asks for the serial number and stops at the first match, leaving target_
        // connected. A module that answers with another serial is noted, for example "
        // 00001234@6", and target_ is disconnected before the next address.
        I2CClass bus;
        bus.init(router_.get(), 0);
        bus.setSpeed(kI2CSpeedCode);
        const uint8_t routerAddress = router_->getModuleAddress();
        std::string answered;
        target_.setNetworkingMode(false); // the router answers the address query
        for (unsigned address = kFirstNetworkAddress; address <= kLastNetworkAddress;
             address += 2) {
            const uint8_t probe[2] = {0, 0};
            // The router's own address is skipped, and an address whose two-byte write is not
            // acknowledged is never connected to.
            if (address == routerAddress ||
                bus.write(static_cast<uint8_t>(address), sizeof probe, probe) != vErrNone)
                continue;
            // The candidate address is set first, then the connection through the router is made
            // to it.
            target_.setModuleAddress(static_cast<uint8_t>(address));
            if (target_.connectThroughLinkModule(router_.get()) != vErrNone)
                continue;
            SystemClass system;
            system.init(&target_, 0);
            uint32_t found = 0;
            if (system.getSerialNumber(&found) == vErrNone) {
                if (found == serial)
                    return vErrNone;
                // Appended piece by piece: GCC 12 warns falsely about " " + a string.
                answered.append(" ")
                    .append(serialText(found))
                    .append("@")
                    .append(std::to_string(address));
            }
            // target_ is reused for every candidate, so it is released before the next address is
            // tried.
            target_.disconnect();
        }
        // Reached only when no address answered with the wanted serial. The list of answering
        // modules turns a wrong serial into a visible choice, or " none" when nothing answered.
        what = "module " + serialText(serial) + " behind router " + serialText(routerSerial()) +
               " (modules there:" + (answered.empty() ? std::string(" none") : answered) + ")";
        return vErrNotFound;
    }

    // The router's serial is taken from its link specifier; it is used only for the not-found
    // message.
    uint32_t routerSerial() const {
        linkSpec spec{};
        router_->getLinkSpecifier(&spec);
        return spec.serial_num;
    }

    std::unique_ptr<Module> router_;
    // The target starts at kDirectAddress; findBehindRouter moves it to each candidate address.
    Module target_{kDirectAddress, 0};
    bool routing_ = false;
};

// For example, command 5, index 0, option 12 gives "get 5 0 12", which is used as the subject of
// error messages.
std::string targetText(const char* verb, const Target& t) {
    return std::string(verb) + " " + std::to_string(t.command) + " " + std::to_string(t.index) +
           " " + std::to_string(t.option);
}

// ------------------------------------------------------------------ what a module says

struct Facts {
    // Each read keeps its own result, so one failed read does not hide the others. Callers show a
    // value only when its result is vErrNone.
    vErr modelResult, versionResult, buildResult, nameResult, featuresResult;
    uint8_t model = 0;
    uint32_t version = 0, build = 0, features = 0;
    std::string name;
};

// All five reads are tried whatever earlier ones returned; the build number comes from the Module
// object, the rest from its SystemClass.
Facts readFacts(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    Facts facts{};
    facts.modelResult = system.getModel(&facts.model);
    facts.versionResult = system.getVersion(&facts.version);
    facts.buildResult = module.getBuild(&facts.build);
    uint8_t name[kNameCapacity] = {};
    size_t length = 0;
    facts.nameResult = system.getName(name, sizeof name, &length);
    facts.name.assign(reinterpret_cast<char*>(name), length);
    facts.featuresResult = system.getProtocolFeatures(&facts.features);
    return facts;
}

// Turns the packed version into text through a 32-byte buffer.
std::string versionText(uint32_t packed) {
    char text[32];
    vVersion_ParseString(packed, text, sizeof text);
    return text;
}

// ------------------------------------------------------------------ list

struct Found {
    std::vector<linkSpec> specs;
    // Keyed by type, serial, IP address and port, so a module reported again by a later
    // enumeration (another interface or kind) is kept once per distinct key.
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>>
        seen; // type, serial, address, port
};

// Enumeration callback. It returns true and sets *found for every spec, duplicates included; only
// the first spec of each key is stored.
bool sCollect(const linkSpec* spec, bool* found, void* reference) {
    auto* all = static_cast<Found*>(reference);
    if (all->seen.insert({spec->type, spec->serial_num, spec->ip_address, spec->ip_port}).second)
        all->specs.push_back(*spec);
    *found = true;
    return true;
}

// One module: how this machine reaches it, and where other programs serve it.
struct Row {
    // For a served-only row this is the first server's spec.
    linkSpec spec;            // a direct kind, or the served kind when nothing else found it
    std::vector<linkSpec> at; // the servers that serve it
    // True for rows made from a USB or TCP/IP spec. False rows have no "where" of their own and
    // are described through their first server.
    bool direct = false;
};

// A served module is the same module as the one found on USB or TCP/IP with its serial
// number (the holder's end of it), so it makes one row.
std::vector<Row> rowsOf(const std::vector<linkSpec>& specs) {
    // Two passes: every non-served spec becomes its own direct row, and then each served spec
    // joins a row with the same serial (the last such row if several match). Otherwise it starts a
    // served-only row, which later servers of that serial also join. A missing address or model
    // (0) is filled from the served spec. For example, USB 00001234 plus a server of 00001234
    // gives one direct row with one entry in `at`.
    std::vector<Row> rows;
    for (const linkSpec& spec : specs)
        if (!vLinkType_IsVEther(spec.type))
            rows.push_back({spec, {}, true});
    for (const linkSpec& spec : specs) {
        if (!vLinkType_IsVEther(spec.type))
            continue;
        Row* same = nullptr;
        for (Row& row : rows)
            if (row.spec.serial_num == spec.serial_num)
                same = &row;
        if (same == nullptr) {
            rows.push_back({spec, {spec}, false});
            continue;
        }
        same->at.push_back(spec);
        if (same->spec.module == 0)
            same->spec.module = spec.module;
        if (same->spec.model == 0)
            same->spec.model = spec.model;
    }
    return rows;
}

// Reads version, build and name; through a server when another program holds the module.
json describe(const Row& row) {
    // Connects through the first server when the module is served, else by its own spec, with the
    // server on only for a served kind. Fields stay null for reads that fail; "error" holds the
    // first failure among version, build and name, or the connect failure alone.
    Module module(kDirectAddress, 0);
    linkSpec spec = row.at.empty() ? row.spec : row.at.front();
    vEtherConfig config;
    module.getConfig(&config);
    config.enabled = vLinkType_IsVEther(spec.type) ? 1 : 0;
    config.fallback = 0;
    module.setConfig(config);
    json facts = {{"version", nullptr}, {"build", nullptr}, {"name", nullptr}, {"error", nullptr}};
    if (vErr result = module.connectFromSpec(&spec); result != vErrNone) {
        facts["error"] = vError_GetErrorText(result);
        return facts;
    }
    const Facts read = readFacts(module);
    if (read.versionResult == vErrNone)
        facts["version"] = versionText(read.version);
    if (read.buildResult == vErrNone)
        facts["build"] = read.build;
    if (read.nameResult == vErrNone)
        facts["name"] = read.name;
    for (vErr result : {read.versionResult, read.buildResult, read.nameResult})
        if (result != vErrNone && facts["error"].is_null())
            facts["error"] = vError_GetErrorText(result);
    return facts;
}

int list(const CtlArgs& args) {
    Found all;
    // Every enumeration feeds the same Found, so its key set removes repeats across the USB,
    // TCP/IP and served queries.
    vDiscovery_EnumerateModules(USB, sCollect, &all, 0);
    vDiscovery_EnumerateModules(TCPIP, sCollect, &all, 0);
    // Served modules: the local query, then beacons on every other interface.
    vDiscovery_EnumerateModules(VETHER, sCollect, &all, htonl(INADDR_LOOPBACK));
    // At most 50 interfaces are queried. Loopback was already asked above, and a zero address is
    // skipped.
    uint32_t interfaces[50];
    const int count = vDiscovery_GetIPv4Interfaces(interfaces, 50);
    std::string beacons;
    for (int i = 0; i < count; i++) {
        if (interfaces[i] == htonl(INADDR_LOOPBACK) || interfaces[i] == 0)
            continue;
        vDiscovery_EnumerateModules(VETHER, sCollect, &all, interfaces[i]);
        const std::string address = ipText(interfaces[i], 0);
        beacons +=
            (beacons.empty() ? "; beacons on " : ", ") + address.substr(0, address.find(':'));
    }

    // Rows are built only after all enumerations, so a served spec can join a direct row found by
    // any query.
    const std::vector<Row> rows = rowsOf(all.specs);
    if (!args.json) {
        std::printf("%-6s %-8s %-12s %-7s ", "KIND", "SERIAL", "MODEL", "ADDRESS");
        if (args.verbose)
            std::printf("%-9s %-6s %-16s ", "VERSION", "BUILD", "NAME");
        std::printf("WHERE\n");
    }
    for (const Row& row : rows) {
        const linkSpec& spec = row.spec;
        // A served-only row has no "where" of its own; its servers are added as "served at ..."
        // below.
        std::string where = row.direct ? whereText(spec) : "";
        std::string servedAt;
        for (const linkSpec& server : row.at) {
            if (!servedAt.empty())
                servedAt += ' ';
            servedAt += whereText(server);
        }
        // Without -v an empty object is used, so update() adds nothing to the JSON row.
        json facts = args.verbose ? describe(row) : json::object();
        if (args.json) {
            json object = {
                {"kind", vLinkType_Name(vDiscovery_HeldKind(spec.type))},
                {"serial", serialText(spec.serial_num)},
                {"model", vDefs_GetModelName(static_cast<uint8_t>(spec.model))},
                {"model_code", spec.model},
                {"address", spec.module != 0 ? json(spec.module) : json(nullptr)},
                {"where", where.empty() ? json(nullptr) : json(where)},
                {"served_at", servedAt.empty() ? json(nullptr) : json(servedAt)},
            };
            object.update(facts);
            printJson(object);
            continue;
        }
        // A module address of 0 is unknown and is shown as "-".
        const std::string address = spec.module != 0 ? std::to_string(spec.module) : "-";
        std::printf("%-6s %-8s %-12s %-7s ", vLinkType_Name(vDiscovery_HeldKind(spec.type)),
                    serialText(spec.serial_num).c_str(),
                    vDefs_GetModelName(static_cast<uint8_t>(spec.model)), address.c_str());
        if (args.verbose) {
            // Null becomes "?", strings print as they are, and numbers are dumped. For example, a
            // build of 1234 prints "1234".
            auto text = [&](const char* key) {
                const json& value = facts[key];
                return value.is_null()     ? std::string("?")
                       : value.is_string() ? value.get<std::string>()
                                           : value.dump();
            };
            std::printf("%-9s %-6s %-16s ", text("version").c_str(), text("build").c_str(),
                        text("name").c_str());
        }
        if (!servedAt.empty())
            where += (where.empty() ? "served at " : ", served at ") + servedAt;
        std::printf("%s\n", where.c_str());
    }
    // The summary goes to stderr, so stdout carries only rows (one JSON object each with --json).
    std::fprintf(stderr,
                 "tandril-ctl: %zu module%s; searched USB, TCP/IP (discovery query on every "
                 "interface), served modules (local query%s)\n",
                 rows.size(), rows.size() == 1 ? "" : "s", beacons.c_str());
    return 0;
}

// ------------------------------------------------------------------ info

int info(Module& module, const CtlArgs& args) {
    // Every field is printed whether or not others failed; the exit status is kFailed if any of
    // the five reads failed.
    const Facts facts = readFacts(module);
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    char features[64];
    // The features word is shown in hex, with "(pooled writes)" when the kFeaturePooledPackets bit
    // is set.
    std::snprintf(features, sizeof features, "0x%08X%s", facts.features,
                  (facts.features & SystemClass::kFeaturePooledPackets) ? " (pooled writes)" : "");
    char model[64];
    std::snprintf(model, sizeof model, "0x%02X (%s)", facts.model, vDefs_GetModelName(facts.model));
    // Each field carries its text for the table and its JSON value, so both outputs share one list
    // of results.
    struct Field {
        const char* label;
        vErr result;
        std::string text;
        json value;
    } fields[] = {
        {"model", facts.modelResult, model, vDefs_GetModelName(facts.model)},
        {"version", facts.versionResult, versionText(facts.version), versionText(facts.version)},
        {"build", facts.buildResult, std::to_string(facts.build), facts.build},
        {"name", facts.nameResult, facts.name, facts.name},
        {"features", facts.featuresResult, features, facts.features},
    };
    int status = 0;
    for (const Field& field : fields)
        if (field.result != vErrNone)
            status = kFailed;

    if (args.json) {
        json object = {
            {"serial", serialText(args.serial)},
            {"link", vLinkType_Name(spec.type)},
            {"where", whereText(spec)},
            {"address", module.getModuleAddress()},
            {"router", args.router != 0 ? json(serialText(args.router)) : json(nullptr)},
            {"model_code", facts.modelResult == vErrNone ? json(facts.model) : json(nullptr)},
            {"pooled_writes", facts.featuresResult == vErrNone
                                  ? json((facts.features & SystemClass::kFeaturePooledPackets) != 0)
                                  : json(nullptr)},
        };
        // A failed field is null in the object and its error text appears under the same label in
        // "errors"; "errors" is {} when all reads succeed.
        json errors = json::object();
        for (const Field& field : fields) {
            object[field.label] = field.result == vErrNone ? field.value : json(nullptr);
            if (field.result != vErrNone)
                errors[field.label] = vError_GetErrorText(field.result);
        }
        object["errors"] = errors;
        printJson(object);
        return status;
    }
    // In table mode a failed field prints "?" with the error text, in the same order as the JSON
    // fields.
    std::printf("%-10s %s\n", "serial", serialText(args.serial).c_str());
    std::printf("%-10s %s %s\n", "link", vLinkType_Name(spec.type), whereText(spec).c_str());
    if (args.router != 0)
        std::printf("%-10s %s\n", "router", serialText(args.router).c_str());
    std::printf("%-10s %u\n", "address", module.getModuleAddress());
    for (const Field& field : fields) {
        if (field.result == vErrNone)
            std::printf("%-10s %s\n", field.label, field.text.c_str());
        else
            std::printf("%-10s ? (%s)\n", field.label, vError_GetErrorText(field.result));
    }
    return status;
}

// ------------------------------------------------------------------ get and set

// A get's answer as it came: the value bytes of a fixed-width answer, or the payloads
// of a multi-packet one joined.
struct Answer {
    std::vector<uint8_t> bytes;
    // Set once any packet is taken as part of a sequence; get then prints the joined bytes
    // whatever fixed width was asked.
    bool series = false; // a multi-packet answer (any layout but 0, 1, 2 or 4 value bytes)
};

// Data sizes of the fixed-width answers: no value, a byte, a short, an int.
bool fixedWidthAnswer(uint8_t dataSize) {
    // The data size counts three header bytes (command, option, specifier) before the value. So 3,
    // 4, 5 and 7 are 0, 1, 2 and 4 value bytes; for example, length 7 yields an int.
    return dataSize == 3 || dataSize == 4 || dataSize == 5 || dataSize == 7;
}

// Sends a get and takes whatever answer comes, without assuming its width.
vErr getAnswer(Module& module, const Target& target, Answer& answer) {
    // Sends a host get for option and index, then reads packets that match command and option.
    // Packets under three bytes, for another index, or streamed are skipped. An error flag ends
    // the call with the module's code, or vErrUnknown when the code is 0 or out of range.
    EntityClass entity;
    entity.init(&module, target.command, target.index);
    const uint8_t request[2] = {static_cast<uint8_t>(target.option | ueiOPTION_GET),
                                static_cast<uint8_t>(target.index | ueiSPECIFIER_HOST)};
    if (vErr result = entity.sendPacket(target.command, sizeof request, request);
        result != vErrNone)
        return result;
    const uint8_t match[2] = {target.command, target.option};
    for (uint8_t sequence = 0;;) {
        uint8_t data[vPACKET_MAX_DATA];
        // Reset on each pass because receivePacket leaves the received data length in it.
        uint8_t length = sizeof match;
        if (vErr result = entity.receivePacket(match, &length, data); result != vErrNone)
            return result;
        if (length < 3 || (data[2] & ueiSPECIFIER_INDEX_MASK) != target.index ||
            (data[2] & ueiSPECIFIER_STREAM) != 0)
            continue; // another entity's answer, or a streamed value
        if (data[2] & ueiSPECIFIER_ERROR) {
            const uint8_t code = length >= 4 ? data[3] : 0;
            return code == vErrNone || code >= vERR_COUNT ? vErrUnknown : static_cast<vErr>(code);
        }
        // Only the first packet may be a fixed-width answer; later packets are always sequence
        // pieces, even when their size is 3, 4, 5 or 7.
        if (sequence == 0 && fixedWidthAnswer(length)) {
            answer.bytes.assign(data + 3, data + length);
            return vErrNone;
        }
        // The last byte of a sequence packet holds its sequence number and continue flag. The
        // number is compared under the mask, so the uint8_t counter may wrap; a gap or repeat ends
        // the call with vErrPacket.
        const uint8_t last = data[length - 1];
        if ((last & ueiBYTES_SEQUENCE_MASK) != (sequence & ueiBYTES_SEQUENCE_MASK))
            return vErrPacket;
        answer.series = true;
        answer.bytes.insert(answer.bytes.end(), data + 3, data + length - 1);
        // Payload bytes sit between the header and the trailing sequence byte; joining stops with
        // vErrMemory once past kBytesCapacity.
        if (answer.bytes.size() > kBytesCapacity)
            return vErrMemory;
        if ((last & ueiBYTES_CONTINUE) == 0)
            return vErrNone;
        sequence++;
    }
}

// Used only on fixed-width answers, so at most four bytes. For example, {0x0B, 0xB8} gives 3000,
// and no bytes gives 0.
uint32_t bigEndian(const std::vector<uint8_t>& bytes) {
    uint32_t value = 0;
    for (uint8_t b : bytes)
        value = value << 8 | b;
    return value;
}

// Any width other than 0, 1 or 2 is "int". get compares this text with valueTypeName's, so the two
// must name the widths alike.
const char* widthName(size_t width) {
    return width == 0 ? "void" : width == 1 ? "byte" : width == 2 ? "short" : "int";
}

int get(Module& module, const CtlArgs& args) {
    const std::string what = targetText("get", args.target);
    json object = {{"serial", serialText(args.serial)},
                   {"command", args.target.command},
                   {"index", args.target.index},
                   {"option", args.target.option}};
    std::vector<uint8_t> bytes;
    std::string text;
    // Bytes and Text ask the library for a multi-packet value into a kBytesCapacity buffer, which
    // is then cut to the count received.
    if (args.type == ValueType::Bytes || args.type == ValueType::Text) {
        EntityClass entity;
        entity.init(&module, args.target.command, args.target.index);
        bytes.resize(kBytesCapacity);
        size_t count = 0;
        if (vErr result =
                entity.getUEIBytes(args.target.option, bytes.data(), bytes.size(), &count);
            result != vErrNone)
            return fail(what, result);
        bytes.resize(count);
        const bool asText = args.type == ValueType::Text;
        text = asText ? std::string(bytes.begin(), bytes.end()) : formatHex(bytes);
        object["type"] = valueTypeName(args.type);
        object["value"] = text;
    } else {
        Answer answer;
        if (vErr result = getAnswer(module, args.target, answer); result != vErrNone)
            return fail(what, result);
        bytes = answer.bytes;
        if (answer.series) {
            text = formatHex(bytes);
            object["type"] = "bytes";
            object["value"] = text;
        } else {
            // A fixed-width answer is checked against -t only when a type was given. For example,
            // -t short answered with one value byte fails with "a byte value, not a short".
            const size_t width = bytes.size();
            const char* wanted = valueTypeName(args.type);
            if (args.type != ValueType::Auto && std::strcmp(wanted, widthName(width)) != 0) {
                std::fprintf(stderr,
                             "tandril-ctl: %s: the module answered with a %s value, not a %s\n",
                             what.c_str(), widthName(width), wanted);
                return kFailed;
            }
            object["type"] = widthName(width);
            // A void answer has a null value and prints an empty line in text mode.
            object["value"] = width == 0 ? json(nullptr) : json(bigEndian(bytes));
            text = width == 0 ? "" : formatNumber(bigEndian(bytes), static_cast<unsigned>(width));
        }
    }
    // "hex" is added in every case, so JSON output always shows the raw value bytes.
    object["hex"] = formatHex(bytes);
    if (args.json)
        printJson(object);
    else
        std::printf("%s\n", text.c_str());
    return 0;
}

// The number was checked by parseNumber to fit the chosen width, so the casts only drop unused
// high bits.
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
        // Void, and any type not listed above, is sent as a call without a value.
        result = entity.callUEI(option);
        break;
    }
    if (result != vErrNone)
        return fail(targetText("set", args.target), result);
    return 0;
}

// ------------------------------------------------------------------ watch

int watch(Module& module, const CtlArgs& args) {
    // Registers the callback before enabling the stream, so the first values are not lost. Each
    // value is printed and flushed at once, with seconds since start. The main loop stops on a
    // signal, on reaching the count, or when the link drops. The callback is then removed before
    // the stream is disabled.
    EntityClass entity;
    entity.init(&module, args.target.command, args.target.index);
    const std::string what = targetText("watch", args.target);
    const uint64_t start = vTime_GetMSTicks();
    // Atomic because it is counted in the callback and read by the wait loop.
    std::atomic<uint64_t> seen{0};
    const uint64_t limit = args.count;
    vErr result =
        entity.registerOptionCallback(args.target.option, [&](const StreamSample& sample) {
            // Values past the count are dropped; the stream is being stopped.
            if (limit != 0 && seen.load() >= limit)
                return;
            const double seconds = static_cast<double>(sample.timeMs - start) / 1000.0;
            if (args.json) {
                std::vector<uint8_t> bytes;
                // The value's width in bytes, most significant first. For example, width 2 with
                // value 3000 gives {0x0B, 0xB8} for "hex".
                for (unsigned i = sample.width; i > 0; i--)
                    bytes.push_back(static_cast<uint8_t>(sample.value >> (8 * (i - 1))));
                printJson({{"time", seconds},
                           {"value", sample.value},
                           {"type", widthName(sample.width)},
                           {"hex", formatHex(bytes)}});
            } else {
                std::printf("%10.3f %s\n", seconds,
                            formatNumber(sample.value, sample.width).c_str());
            }
            std::fflush(stdout);
            seen++;
        });
    if (result != vErrNone)
        return fail(what, result);
    // A rate of 0 leaves the module at its own rate.
    if (result = entity.setStreamEnabled(args.target.option, true, args.rate); result != vErrNone)
        return fail(what, result);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    const timespec tick{0, kWatchTickMs * 1000000};
    int status = 0;
    for (;;) {
        // main blocked SIGINT and SIGTERM for watch, so they wait here instead of ending the
        // process. A positive return is a signal; otherwise the 200 ms tick elapsed, so a reached
        // count or a dropped link is noticed within one tick.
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
    // The callback is cleared first, so nothing prints while the stream stops. Disabling is
    // skipped when the link is already down, and a failure to stop is reported as a failure.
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
    // Command-line errors exit with kUsage (2), before any module is touched; help and version
    // also need no module.
    if (!parseArgs(argc, argv, args, error)) {
        std::fprintf(stderr, "tandril-ctl: %s\n(tandril-ctl --help tells more)\n", error.c_str());
        return kUsage;
    }
    if (args.verb == Verb::Help) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    if (args.verb == Verb::Version) {
        std::printf("tandril-ctl %s\n", TANDRIL_CTL_VERSION);
        return 0;
    }
    // SIGINT and SIGTERM are taken by watch's wait, in whatever thread they land: every
    // thread the library starts inherits this mask. A command other than watch still
    // ends on them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // The mask is set before the session opens, since threads started after this inherit it.
    if (args.verb == Verb::Watch)
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // list makes its own short connections, so it needs no Session.
    if (args.verb == Verb::List)
        return list(args);

    // The session lives until main returns, so its destructor undoes routing and disconnects after
    // the command has produced its status.
    Session session;
    std::string what;
    // Only watch asks for serving, since it holds the module long enough to make the server
    // worthwhile.
    if (vErr result = session.open(args, args.verb == Verb::Watch, what); result != vErrNone)
        return fail(what, result);
    Module& module = session.module();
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
