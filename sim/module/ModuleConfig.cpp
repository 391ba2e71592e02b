/*
 * Parses the key=value items of a module SPEC into a ModuleConfig and checks the result.
 * applyModuleSpec splits the text at commas and hands each value to the setter found under its key
 * in one shared table. The setters build on parseNumber, which the plan code also uses for count=
 * and port=, and on parsers for flags, versions and link-close names. validateConfig then checks a
 * config and, one level down, its sub-modules, and moduleSpecHelp gives the text describing the
 * keys.
 */
#include "ModuleConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "Tandril2/common/vVersion.h"

namespace tandril::sim {

bool parseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    // Signs and leading spaces are refused by hand because strtoull would accept them, turning
    // "-1" into the largest value.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the C prefixes: "0x13" is 19, "010" is 8 and "10" is 10.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // errno catches values past 64 bits and *end catches trailing text such as "12ab"; value is
    // left untouched on any failure.
    if (errno || *end != '\0' || v > max)
        return false;
    value = v;
    return true;
}

namespace {

template <typename T>
bool parseInto(const std::string& text, T& out, uint64_t max = static_cast<T>(~T{})) {
    uint64_t v;
    if (!parseNumber(text, max, v))
        return false;
    out = static_cast<T>(v);
    return true;
}

bool parseFlag(const std::string& text, bool& out) {
    // Empty counts as true, so a bare key with no '=' (such as "no-load-echo") sets the flag.
    if (text.empty() || text == "1" || text == "yes" || text == "on" || text == "true")
        out = true;
    else if (text == "0" || text == "no" || text == "off" || text == "false")
        out = false;
    else
        return false;
    return true;
}

// A module this fast would flood any link; the virtual one refuses to pretend.
constexpr unsigned kStreamRateMax = 10000;
// Slower than any flash part: a full 64 KiB piece would keep the loader busy for an hour.
constexpr unsigned kWriteMsPer256Max = 10000;

// parseLinkClose searches this list by the names linkCloseName gives, so a new LinkClose needs an
// entry here and a name there.
constexpr LinkClose kLinkCloses[] = {LinkClose::Reset, LinkClose::Orderly, LinkClose::Silent};

bool parseLinkClose(const std::string& text, LinkClose& out) {
    for (LinkClose close : kLinkCloses)
        if (text == linkCloseName(close)) {
            out = close;
            return true;
        }
    return false;
}

using Setter = std::function<bool(const std::string&, ModuleConfig&)>;

const std::map<std::string, Setter>& setters() {
    // Built once on the first call, as a function-local static. applyModuleSpec finds each key
    // here, and a key missing from this table is an unknown key.
    static const std::map<std::string, Setter> table = {
        {"serial", [](auto& v, auto& c) { return parseInto(v, c.serial); }},
        {"model", [](auto& v, auto& c) { return parseInto(v, c.model); }},
        {"address", [](auto& v, auto& c) { return parseInto(v, c.address); }},
        {"version", [](auto& v, auto& c) { return parseVersion(v, c.version); }},
        {"build", [](auto& v, auto& c) { return parseInto(v, c.build); }},
        {"name",
         [](auto& v, auto& c) {
             // The name is stored before its length is checked; a name over 32 characters still
             // fails the whole SPEC.
             c.name = v;
             return v.size() <= 32;
         }},
        {"features", [](auto& v, auto& c) { return parseInto(v, c.features); }},
        {"uei-data", [](auto& v, auto& c) { return parseFlag(v, c.ueiData); }},
        {"router", [](auto& v, auto& c) { return parseInto(v, c.routerAddress); }},
        {"ids",
         [](auto& v, auto& c) {
             std::stringstream in(v);
             std::string item;
             // Takes exactly four colon-separated numbers. "1:2:3:4" passes, "1:2:3" fails in the
             // loop, and "1:2:3:4:5" fails at the final getline, which must find nothing left.
             for (int i = 0; i < 4; ++i)
                 if (!std::getline(in, item, ':') || !parseInto(item, c.identifiers[i]))
                     return false;
             return !std::getline(in, item, ':');
         }},
        {"new-version", [](auto& v, auto& c) { return parseVersion(v, c.newVersion); }},
        {"new-build", [](auto& v, auto& c) { return parseInto(v, c.newBuild); }},
        {"heartbeat", [](auto& v, auto& c) { return parseInto(v, c.heartbeatMs, 3600000); }},
        {"stream-rate",
         [](auto& v, auto& c) {
             // Zero is refused on top of the cap, giving the range 1 to 10000.
             return parseInto(v, c.streamRate, kStreamRateMax) && c.streamRate > 0;
         }},
        {"load-offline", [](auto& v, auto& c) { return parseInto(v, c.loadOfflineMs, 3600000); }},
        {"reboot-offline",
         [](auto& v, auto& c) { return parseInto(v, c.rebootOfflineMs, 3600000); }},
        {"write-ms-per-256",
         [](auto& v, auto& c) { return parseInto(v, c.writeMsPer256, kWriteMsPer256Max); }},
        {"close", [](auto& v, auto& c) { return parseLinkClose(v, c.close); }},
        {"load-base", [](auto& v, auto& c) { return parseInto(v, c.loadBase); }},
        {"block-size", [](auto& v, auto& c) { return parseInto(v, c.blockSize); }},
        {"drop", [](auto& v, auto& c) { return parseInto(v, c.faults.dropAnswer); }},
        {"delay",
         [](auto& v, auto& c) {
             // "delay=3:500" delays the third answer by 500 ms. A value with no colon fails, and
             // MS is capped at 3600000 (one hour), like the other millisecond keys.
             auto colon = v.find(':');
             return colon != std::string::npos &&
                    parseInto(v.substr(0, colon), c.faults.delayAnswer) &&
                    parseInto(v.substr(colon + 1), c.faults.delayMs, 3600000);
         }},
        {"bad-count", [](auto& v, auto& c) { return parseInto(v, c.faults.wrongDataCount); }},
        {"bad-sum", [](auto& v, auto& c) { return parseInto(v, c.faults.wrongSum); }},
        {"refuse-write", [](auto& v, auto& c) { return parseInto(v, c.faults.refuseWrite); }},
        {"no-load-echo", [](auto& v, auto& c) { return parseFlag(v, c.faults.noLoadEcho); }},
        {"disconnect-at", [](auto& v, auto& c) { return parseInto(v, c.faults.disconnectAtData); }},
        {"garbage", [](auto& v, auto& c) { return parseInto(v, c.faults.garbageBefore); }},
        {"hb-stop", [](auto& v, auto& c) { return parseInto(v, c.faults.heartbeatsStopAfter); }},
        {"stays-old", [](auto& v, auto& c) { return parseInto(v, c.faults.staysOld); }},
        {"never-back", [](auto& v, auto& c) { return parseInto(v, c.faults.neverBack); }},
    };
    return table;
}

} // namespace

const char* linkCloseName(LinkClose close) {
    switch (close) {
    case LinkClose::Reset:
        return "rst";
    case LinkClose::Orderly:
        return "fin";
    case LinkClose::Silent:
        return "silent";
    }
    // Only reached for a value outside the three enumerators.
    return "?";
}

bool parseVersion(const std::string& text, uint32_t& word) {
    unsigned part[3];
    char tail;
    // Exactly 3 conversions means nothing followed the third number, since any trailing character
    // would fill tail and make 4. "2.15" (2 conversions) and "2.15.0x" (4) fall through to the
    // plain-number parse, where the dot fails them.
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &part[0], &part[1], &part[2], &tail) == 3) {
        // %u itself takes signs and leading spaces, so they are refused by searching the text.
        if (part[0] > 255 || part[1] > 255 || part[2] > 255 ||
            text.find_first_of("+- ") != std::string::npos)
            return false;
        word = vVersion_Pack(static_cast<uint8_t>(part[0]), static_cast<uint8_t>(part[1]),
                             static_cast<uint8_t>(part[2]));
        return true;
    }
    // A packed word may also be given as one number, up to 32 bits, in any base parseNumber takes.
    return parseInto(text, word);
}

bool applyModuleSpec(const std::string& spec, ModuleConfig& config, std::string& error) {
    std::stringstream in(spec);
    std::string item;
    // Empty items, as in ",," or a trailing comma, are skipped; an item with no '=' is a key with
    // an empty value.
    while (std::getline(in, item, ',')) {
        if (item.empty())
            continue;
        auto eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        // Items are applied in order, so a key repeated later overrides an earlier one; on failure
        // the config may already hold the items before the bad one.
        auto it = setters().find(key);
        if (it == setters().end()) {
            error = "unknown key \"" + key + "\"";
            return false;
        }
        if (!it->second(value, config)) {
            error = "bad value in \"" + item + "\"";
            return false;
        }
    }
    return true;
}

bool validateConfig(const ModuleConfig& config, std::string& error) {
    // Zero, or bit 0 set, fails: 3 and 0 are refused, while 4 passes.
    auto badAddress = [](uint8_t a) { return a == 0 || (a & 1); };
    std::ostringstream why;
    // Only the first of these problems is reported; the serial is printed in hex, with the stream
    // switched back to decimal for the address.
    if (badAddress(config.address))
        why << "module " << std::hex << config.serial << ": address " << std::dec
            << unsigned(config.address) << " is not even and non-zero";
    else if (config.blockSize == 0)
        why << "module " << std::hex << config.serial << ": block size 0 lets no firmware through";
    else if (config.faults.delayAnswer && config.faults.delayMs == 0)
        why << "module " << std::hex << config.serial
            << ": a delay needs milliseconds (delay=N:MS)";
    // Seeded with the router's own address, so no sub-module may take it either.
    std::set<uint8_t> used{config.address};
    for (const auto& sub : config.subModules) {
        // Stops at the first problem, whether it was found above for the router or on an earlier
        // sub-module.
        if (!why.str().empty())
            break;
        std::string subError;
        // Only one level of routing is allowed; each sub-module is otherwise checked by the same
        // rules through recursion.
        if (!sub.subModules.empty())
            why << "module " << std::hex << sub.serial
                << ": a module behind a router routes for no one";
        else if (!validateConfig(sub, subError))
            why << subError;
        else if (!used.insert(sub.address).second)
            why << "module " << std::hex << sub.serial << ": address " << std::dec
                << unsigned(sub.address) << " is taken on the router's network";
    }
    // Empty text means no problem, and that decides the result.
    error = why.str();
    return error.empty();
}

// Fixed help text for the keys of the setters table; a key added there needs its line here.
const char* moduleSpecHelp() {
    return "  serial=N          serial number (default 0x00A1B2C3)\n"
           "  model=N           model code (default 0x13)\n"
           "  address=N         module address, even and non-zero (default 2)\n"
           "  version=A.B.C     firmware version (or a packed 32-bit word; default 2.15.0)\n"
           "  build=N           firmware build number (default 1000)\n"
           "  name=TEXT         device name, at most 32 characters, no commas\n"
           "  features=N        protocol-feature word; bit 31 = pooled writes (default "
           "0x80000000)\n"
           "  uei-data=0|1      accept firmware data as UEI byte transfers (default 1)\n"
           "  router=N          value of the router option (system option 2; default 0)\n"
           "  ids=A:B:C:D       the four identifier words of system option 39\n"
           "  new-version=A.B.C version after a reboot into received firmware (default: patch + "
           "1)\n"
           "  new-build=N       build after that reboot (default: build + 1)\n"
           "  heartbeat=MS      heartbeat period, 0 for none (default 1000)\n"
           "  stream-rate=N     values per second of a stream whose start names no rate, 1 to "
           "10000\n"
           "                    (default 10)\n"
           "  load-offline=MS   after LOAD, leave the bus this long and come back (default 0: "
           "stay)\n"
           "  reboot-offline=MS away after REBOOT, reset or a fault disconnect (default 300)\n"
           "  write-ms-per-256=MS\n"
           "                    a WRITE answers once its piece is in flash: MS per 256 bytes\n"
           "                    (default 0: at once)\n"
           "  close=rst|fin|silent\n"
           "                    how a TCP link ends at REBOOT, reset, a fault disconnect or a new\n"
           "                    connection: rst resets it (default), fin closes it in order, "
           "silent\n"
           "                    sends nothing and resets the host's first write once the module is "
           "back\n"
           "  load-base=N       load base reported by INIT (default 0x10000000)\n"
           "  block-size=N      block size the loader asks for in PREPARE (default 256)\n"
           "Faults (N counts from 1; each fires once):\n"
           "  drop=N            never send the N-th answer\n"
           "  delay=N:MS        send the N-th answer MS milliseconds late\n"
           "  bad-count=N       the N-th DATA takes nothing and reports one byte fewer\n"
           "  bad-sum=N         the N-th SUM reports the sum plus one\n"
           "  refuse-write=N    the N-th WRITE fails (status 1)\n"
           "  no-load-echo      never echo LOAD\n"
           "  disconnect-at=N   drop the link on the N-th upgrade data packet\n"
           "  garbage=N         send garbage bytes just before the N-th answer\n"
           "  hb-stop=N         send no heartbeat after the N-th\n"
           "  stays-old=N       the N-th REBOOT starts the old firmware again (the write did not "
           "take)\n"
           "  never-back=N      after the N-th REBOOT the module never comes back\n";
}

} // namespace tandril::sim
