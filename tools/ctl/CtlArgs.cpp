#include "CtlArgs.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Tandril2/common/discover.h"

namespace tandril::ctl {

namespace {

struct TypeRow {
    const char* name;
    ValueType type;
    unsigned width; // bytes of a fixed-width value
};
constexpr TypeRow kTypes[] = {
    {"auto", ValueType::Auto, 0},   {"void", ValueType::Void, 0}, {"byte", ValueType::Byte, 1},
    {"short", ValueType::Short, 2}, {"int", ValueType::Int, 4},   {"bytes", ValueType::Bytes, 0},
    {"text", ValueType::Text, 0},
};

const std::map<std::string, uint32_t>& kinds() {
    static const std::map<std::string, uint32_t> table = {
        {"USB", USB},
        {"TCP", TCPIP},
        {"TCPIP", TCPIP},
        {"VETHER", VETHER},
    };
    return table;
}

bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& value) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    value = v;
    return true;
}

unsigned widthOf(ValueType type) {
    for (const auto& row : kTypes)
        if (row.type == type)
            return row.width;
    return 0;
}

std::optional<ValueType> typeNamed(const std::string& name) {
    for (const auto& row : kTypes)
        if (name == row.name)
            return row.type;
    return std::nullopt;
}

// COMMAND INDEX OPTION [TYPE [VALUE]] for get, set and watch.
bool parseTarget(Verb verb, const std::vector<std::string>& words, CtlArgs& args,
                 std::string& error) {
    const size_t most = verb == Verb::Watch ? 3 : verb == Verb::Get ? 4 : 5;
    if (words.size() < 3 || words.size() > most) {
        error = verb == Verb::Watch ? "watch needs COMMAND INDEX OPTION"
                : verb == Verb::Get ? "get needs COMMAND INDEX OPTION [TYPE]"
                                    : "set needs COMMAND INDEX OPTION [TYPE VALUE]";
        return false;
    }
    uint64_t command, index, option;
    if (!parseUnsigned(words[0], 255, command) || !parseUnsigned(words[1], 31, index) ||
        !parseUnsigned(words[2], 63, option)) {
        error = "COMMAND is 0-255, INDEX 0-31, OPTION 0-63: \"" + words[0] + " " + words[1] + " " +
                words[2] + "\"";
        return false;
    }
    args.target = {static_cast<uint8_t>(command), static_cast<uint8_t>(index),
                   static_cast<uint8_t>(option)};
    args.type = verb == Verb::Set ? ValueType::Void : ValueType::Auto;
    if (words.size() > 3) {
        auto type = typeNamed(words[3]);
        if (!type || (verb == Verb::Get && *type == ValueType::Void) ||
            (verb == Verb::Set && *type == ValueType::Auto)) {
            error = "unknown TYPE \"" + words[3] + "\" for " + (verb == Verb::Get ? "get" : "set");
            return false;
        }
        args.type = *type;
    }
    if (verb != Verb::Set)
        return true;
    const bool wantsValue = args.type != ValueType::Void;
    if (wantsValue != (words.size() == 5)) {
        error = wantsValue ? std::string("set of a ") + valueTypeName(args.type) + " needs a VALUE"
                           : "a set without TYPE (or of type void) takes no VALUE";
        return false;
    }
    if (!wantsValue)
        return true;
    const std::string& text = words[4];
    switch (args.type) {
    case ValueType::Bytes:
        if (!parseHexBytes(text, args.value)) {
            error = "bytes VALUE must be hexadecimal byte pairs: \"" + text + "\"";
            return false;
        }
        return true;
    case ValueType::Text:
        args.value.assign(text.begin(), text.end());
        return true;
    default: {
        if (!parseNumber(text, args.type, args.number)) {
            error = "VALUE \"" + text + "\" is no " + valueTypeName(args.type);
            return false;
        }
        const unsigned width = widthOf(args.type);
        for (unsigned i = 0; i < width; i++)
            args.value.push_back(static_cast<uint8_t>(args.number >> (8 * (width - 1 - i))));
        return true;
    }
    }
}

} // namespace

const char* valueTypeName(ValueType type) {
    for (const auto& row : kTypes)
        if (row.type == type)
            return row.name;
    return "?";
}

bool parseNumber(const std::string& text, ValueType type, uint32_t& value) {
    const unsigned width = widthOf(type);
    if (width == 0)
        return false;
    const uint64_t max = width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
    uint64_t v;
    if (!text.empty() && text[0] == '-') {
        // A negative value in two's complement of the width.
        if (!parseUnsigned(text.substr(1), (max >> 1) + 1, v))
            return false;
        value = static_cast<uint32_t>((max + 1 - v) & max);
        return true;
    }
    if (!parseUnsigned(text, max, v))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool parseHexBytes(const std::string& text, std::vector<uint8_t>& bytes) {
    std::string digits;
    for (char c : text)
        if (c != ':')
            digits += c;
    if (digits.size() % 2 != 0)
        return false;
    bytes.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
            return false;
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

std::string formatNumber(uint32_t value, unsigned widthBytes) {
    char text[40];
    std::snprintf(text, sizeof text, "%u (0x%0*X)", value, static_cast<int>(2 * widthBytes), value);
    return text;
}

std::string formatHex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

bool parseArgs(int argc, char** argv, CtlArgs& args, std::string& error) {
    args = CtlArgs{};
    if (argc < 2) {
        error = "no command given";
        return false;
    }
    static const std::map<std::string, Verb> verbs = {
        {"list", Verb::List},   {"info", Verb::Info}, {"get", Verb::Get},     {"set", Verb::Set},
        {"watch", Verb::Watch}, {"help", Verb::Help}, {"--help", Verb::Help}, {"-h", Verb::Help},
    };
    auto verb = verbs.find(argv[1]);
    if (verb == verbs.end()) {
        error = std::string("unknown command \"") + argv[1] + "\"";
        return false;
    }
    args.verb = verb->second;
    if (args.verb == Verb::Help)
        return true;

    std::vector<std::string> words;
    bool haveSerial = false;
    for (int i = 2; i < argc; i++) {
        std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            args.verb = Verb::Help;
            return true;
        }
        // A leading '-' followed by a digit is a negative VALUE, not an option.
        const bool option = word.size() == 2 && word[0] == '-' &&
                            !std::isdigit(static_cast<unsigned char>(word[1]));
        if (!option) {
            words.push_back(word);
            continue;
        }
        if (i + 1 >= argc) {
            error = word + " needs a value";
            return false;
        }
        std::string value = argv[++i];
        uint64_t number;
        if (word == "-d" && args.verb != Verb::List) {
            if (!parseUnsigned(value.rfind("0x", 0) == 0 ? value : "0x" + value, 0xFFFFFFFF,
                               number) ||
                number == 0) {
                error = "SERIAL is a non-zero hexadecimal serial number: \"" + value + "\"";
                return false;
            }
            args.serial = static_cast<uint32_t>(number);
            haveSerial = true;
        } else if (word == "-t" && args.verb != Verb::List) {
            std::string upper;
            for (char c : value)
                upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            auto kind = kinds().find(upper);
            if (kind == kinds().end()) {
                error = "KIND is USB, TCP or VETHER: \"" + value + "\"";
                return false;
            }
            args.kind = kind->second;
        } else if (word == "-r" && args.verb == Verb::Watch) {
            if (!parseUnsigned(value, 255, number)) {
                error = "RATE is 0-255 values per second: \"" + value + "\"";
                return false;
            }
            args.rate = static_cast<uint8_t>(number);
        } else if (word == "-n" && args.verb == Verb::Watch) {
            if (!parseUnsigned(value, UINT32_MAX, number) || number == 0) {
                error = "COUNT is a positive number: \"" + value + "\"";
                return false;
            }
            args.count = number;
        } else {
            error = "unknown option " + word + " for " + argv[1];
            return false;
        }
    }
    if (args.verb == Verb::List) {
        if (!words.empty()) {
            error = "list takes no arguments";
            return false;
        }
        return true;
    }
    if (!haveSerial) {
        error = std::string(argv[1]) + " needs -d SERIAL";
        return false;
    }
    if (args.verb == Verb::Info) {
        if (!words.empty()) {
            error = "info takes no arguments besides its options";
            return false;
        }
        return true;
    }
    return parseTarget(args.verb, words, args, error);
}

const char* usageText() {
    return "Usage: tandril-ctl COMMAND [options] [arguments]\n"
           "Talks to Tandril modules: over USB, over TCP/IP, or through the shared-device server\n"
           "of another program that holds the module (such as tandril-share).\n"
           "\n"
           "Commands:\n"
           "  list                                       every reachable module: USB, TCP/IP, and\n"
           "                                             served ones (local query and beacons)\n"
           "  info  -d SERIAL [-t KIND]                  model, version, build, name, features\n"
           "  get   -d SERIAL [-t KIND] COMMAND INDEX OPTION [TYPE]\n"
           "                                             reads one value\n"
           "  set   -d SERIAL [-t KIND] COMMAND INDEX OPTION [TYPE VALUE]\n"
           "                                             writes one value (no TYPE: a call)\n"
           "  watch -d SERIAL [-t KIND] [-r RATE] [-n COUNT] COMMAND INDEX OPTION\n"
           "                                             has the module stream the value and "
           "prints\n"
           "                                             each one as it arrives, until Ctrl+C (or "
           "COUNT\n"
           "                                             values); the stream is stopped on the way "
           "out\n"
           "  help                                       this text\n"
           "\n"
           "  SERIAL   the module's serial number, hexadecimal (00A1B2C3 or 0x00A1B2C3)\n"
           "  KIND     USB, TCP or VETHER (a module another program serves). Without -t: USB\n"
           "           (or, when another program holds it, through that program's server), then "
           "TCP.\n"
           "  COMMAND  entity class (3 = system), INDEX which entity (0-31), OPTION 0-63\n"
           "  TYPE     byte, short, int (the fixed widths; VALUE decimal, 0x hexadecimal or\n"
           "           negative), bytes (VALUE as hexadecimal pairs, e.g. 0a1b2c), text, void (a\n"
           "           call). A get without TYPE prints whatever width the module answers with.\n"
           "  RATE     values per second, 1-255; 0 or none: the module's own rate\n"
           "\n"
           "Values print as decimal with the hexadecimal in brackets; watch prints one line per\n"
           "value: seconds since the start, then the value.\n"
           "Exit status: 0 done, 1 the module could not be reached or refused, 2 bad command "
           "line.\n"
           "\n"
           "Examples:\n"
           "  tandril-ctl info -d 00A1B2C3\n"
           "  tandril-ctl get -d 00A1B2C3 3 0 9          serial number\n"
           "  tandril-ctl set -d 00A1B2C3 3 0 32 text Bench\n"
           "  tandril-ctl watch -d 00A1B2C3 -r 2 3 0 27  temperature, twice a second\n";
}

} // namespace tandril::ctl
