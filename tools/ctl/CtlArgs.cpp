/*
 * Parses the tandril-ctl command line into a CtlArgs record and formats numbers and bytes for
 * printing. parseArgs first splits argv into options, looked up in kOptions, and positional words.
 * A help or version option ends parsing at once. Otherwise the first word picks the verb, each
 * option is checked against that verb's bit and applied, and -d is required for every verb but
 * list. parseTarget then turns COMMAND INDEX OPTION [TYPE [VALUE]] into the target, the type and
 * the value bytes. kTypes is the one table behind type names, widths and typeNamed/valueTypeName.
 */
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

// One row per ValueType. A width of 0 marks a type with no fixed width (auto, void, bytes, text),
// and parseNumber refuses those.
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

// Keys are upper case because applyOption upper-cases the user's KIND before the lookup. "TCP" and
// "TCPIP" both map to TCPIP, so either spelling is accepted.
const std::map<std::string, uint32_t>& kinds() {
    static const std::map<std::string, uint32_t> table = {
        {"USB", USB},
        {"TCP", TCPIP},
        {"TCPIP", TCPIP},
        {"VETHER", VETHER},
    };
    return table;
}

// The first character must be a digit, which refuses an empty string and the leading space, sign
// or minus that strtoull would otherwise accept. Base 0 lets "0x1F" read as hex and a leading 0 as
// octal: "010" gives 8, and "09" fails because *end stops at '9'. With max 255, "0x100" gives 256
// and fails.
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

// The first row with this type gives the width. Any type without a row, or with width 0, yields 0.
unsigned widthOf(ValueType type) {
    for (const auto& row : kTypes)
        if (row.type == type)
            return row.width;
    return 0;
}

// Matches names exactly and case-sensitively, so "Int" is unknown.
std::optional<ValueType> typeNamed(const std::string& name) {
    for (const auto& row : kTypes)
        if (name == row.name)
            return row.type;
    return std::nullopt;
}

// COMMAND INDEX OPTION [TYPE [VALUE]] for get, set and watch.
bool parseTarget(Verb verb, const std::vector<std::string>& words, CtlArgs& args,
                 std::string& error) {
    // Word limits: watch takes exactly 3, get adds an optional TYPE for 4, and set adds TYPE and
    // VALUE for 5.
    const size_t most = verb == Verb::Watch ? 3 : verb == Verb::Get ? 4 : 5;
    if (words.size() < 3 || words.size() > most) {
        error = verb == Verb::Watch ? "watch needs COMMAND INDEX OPTION"
                : verb == Verb::Get ? "get needs COMMAND INDEX OPTION [TYPE]"
                                    : "set needs COMMAND INDEX OPTION [TYPE VALUE]";
        return false;
    }
    uint64_t command, index, option;
    // The bounds are what fit the fields: COMMAND in 8 bits, INDEX in 5, OPTION in 6.
    if (!parseUnsigned(words[0], 255, command) || !parseUnsigned(words[1], 31, index) ||
        !parseUnsigned(words[2], 63, option)) {
        error = "COMMAND is 0-255, INDEX 0-31, OPTION 0-63: \"" + words[0] + " " + words[1] + " " +
                words[2] + "\"";
        return false;
    }
    args.target = {static_cast<uint8_t>(command), static_cast<uint8_t>(index),
                   static_cast<uint8_t>(option)};
    // With no TYPE, a set is a void call and a get or watch is Auto. A watch never reaches the
    // TYPE branch, since it allows only 3 words.
    args.type = verb == Verb::Set ? ValueType::Void : ValueType::Auto;
    if (words.size() > 3) {
        auto type = typeNamed(words[3]);
        // A get may not ask for void, and a set may not write auto.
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
    // A VALUE must be present exactly when the type is not void. "set 3 0 32 text" (4 words) fails
    // here, and so does "set 3 0 32 void x".
    if (wantsValue != (words.size() == 5)) {
        error = wantsValue ? std::string("set of a ") + valueTypeName(args.type) + " needs a VALUE"
                           : "a set without TYPE (or of type void) takes no VALUE";
        return false;
    }
    if (!wantsValue)
        return true;
    const std::string& text = words[4];
    // Only byte, short and int reach the default branch, because void returned above and auto was
    // refused for set.
    switch (args.type) {
    case ValueType::Bytes:
        if (!parseHexBytes(text, args.value)) {
            error = "bytes VALUE must be hexadecimal byte pairs: \"" + text + "\"";
            return false;
        }
        return true;
    case ValueType::Text:
        // The text's characters are used as the bytes, with no terminator added.
        args.value.assign(text.begin(), text.end());
        return true;
    default: {
        if (!parseNumber(text, args.type, args.number)) {
            error = "VALUE \"" + text + "\" is no " + valueTypeName(args.type);
            return false;
        }
        const unsigned width = widthOf(args.type);
        // Fixed-width values are stored most significant byte first. A short of -2 gives number
        // 0xFFFE and the bytes FF FE; an int of 0x0102 gives 00 00 01 02.
        for (unsigned i = 0; i < width; i++)
            args.value.push_back(static_cast<uint8_t>(args.number >> (8 * (width - 1 - i))));
        return true;
    }
    }
}

} // namespace

// Returns "?" for a type with no row in kTypes.
const char* valueTypeName(ValueType type) {
    for (const auto& row : kTypes)
        if (row.type == type)
            return row.name;
    return "?";
}

// Accepts the full unsigned range of the width, or a negative value down to half of it. For a
// byte, max is 255 and the negative limit is (255>>1)+1 = 128. "-128" gives (256-128)&255 = 0x80,
// "-1" gives 0xFF, and "-0" gives 0. Because parseUnsigned uses base 0, "-0x10" is accepted too.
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
        // Two's complement: the result is max+1 minus the magnitude, masked to the width.
        value = static_cast<uint32_t>((max + 1 - v) & max);
        return true;
    }
    if (!parseUnsigned(text, max, v))
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Colons are dropped wherever they appear, so "0a:1b" and "0a1b" both give 0A 1B. An empty text
// succeeds with no bytes. An odd digit count fails before bytes is cleared. A non-hex pair fails
// after the earlier pairs were already appended.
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
    // Decimal, then hex zero-padded to two digits per byte: 300 with width 2 prints "300
    // (0x012C)". With width 0 there is no padding.
    std::snprintf(text, sizeof text, "%u (0x%0*X)", value, static_cast<int>(2 * widthBytes), value);
    return text;
}

// Lower-case hex pairs with no separator, the form parseHexBytes reads back.
std::string formatHex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

namespace {

// One bit per Verb, placed by its enum value. An option's verbs mask is tested against this bit
// once the verb is known.
constexpr unsigned verbBit(Verb verb) {
    return 1u << static_cast<unsigned>(verb);
}
constexpr unsigned kModuleVerbs =
    verbBit(Verb::Info) | verbBit(Verb::Get) | verbBit(Verb::Set) | verbBit(Verb::Watch);
// All bits set, so help and version belong to every verb.
constexpr unsigned kAllVerbs = ~0u;

enum class Opt { Serial, Kind, Router, Rate, Count, Json, Verbose, Help, Version };

struct OptionRow {
    const char* shortName; // null: long form only
    const char* longName;
    const char* valueName; // null: a switch without a value
    unsigned verbs;        // the verbs it belongs to
    Opt id;
};

// --json is not allowed for set, -v only for list, and --rate and -n only for watch.
constexpr OptionRow kOptions[] = {
    {"-d", "--serial", "SERIAL", kModuleVerbs, Opt::Serial},
    {"-t", "--kind", "KIND", kModuleVerbs, Opt::Kind},
    {"-r", "--router", "ROUTER", kModuleVerbs, Opt::Router},
    {nullptr, "--rate", "RATE", verbBit(Verb::Watch), Opt::Rate},
    {"-n", "--count", "COUNT", verbBit(Verb::Watch), Opt::Count},
    {nullptr, "--json", nullptr,
     verbBit(Verb::List) | verbBit(Verb::Info) | verbBit(Verb::Get) | verbBit(Verb::Watch),
     Opt::Json},
    {"-v", "--verbose", nullptr, verbBit(Verb::List), Opt::Verbose},
    {"-h", "--help", nullptr, kAllVerbs, Opt::Help},
    {nullptr, "--version", nullptr, kAllVerbs, Opt::Version},
};

// "help" is also a command word. Version has no word and is reached only through --version.
const std::map<std::string, Verb>& verbs() {
    static const std::map<std::string, Verb> table = {
        {"list", Verb::List}, {"info", Verb::Info},   {"get", Verb::Get},
        {"set", Verb::Set},   {"watch", Verb::Watch}, {"help", Verb::Help},
    };
    return table;
}

// A leading '-' followed by a digit is a negative VALUE, not an option.
bool looksLikeOption(const std::string& word) {
    // A lone "-" is one character long, so it stays a positional word.
    return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1]));
}

// Matches a short or long name. Any "=value" has already been cut off a long name by the caller.
const OptionRow* optionNamed(const std::string& name) {
    for (const auto& row : kOptions)
        if ((row.shortName != nullptr && name == row.shortName) || name == row.longName)
            return &row;
    return nullptr;
}

bool parseSerial(const std::string& text, const char* what, uint32_t& serial, std::string& error) {
    uint64_t number;
    // The text is always read as hex: "00A1B2C3" becomes "0x00A1B2C3". Since the prefixed text
    // starts with '0', parseUnsigned's digit check always passes. Zero is refused as a serial.
    if (!parseUnsigned(text.rfind("0x", 0) == 0 ? text : "0x" + text, 0xFFFFFFFF, number) ||
        number == 0) {
        error = std::string(what) + " is a non-zero hexadecimal serial number: \"" + text + "\"";
        return false;
    }
    serial = static_cast<uint32_t>(number);
    return true;
}

// Applies one option with its value to the record.
bool applyOption(Opt id, const std::string& value, CtlArgs& args, std::string& error) {
    uint64_t number;
    switch (id) {
    case Opt::Serial:
        return parseSerial(value, "SERIAL", args.serial, error);
    case Opt::Router:
        return parseSerial(value, "ROUTER", args.router, error);
    case Opt::Kind: {
        std::string upper;
        for (char c : value)
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto kind = kinds().find(upper);
        if (kind == kinds().end()) {
            error = "KIND is USB, TCP or VETHER: \"" + value + "\"";
            return false;
        }
        args.kind = kind->second;
        return true;
    }
    case Opt::Rate:
        // RATE 0 is allowed; per the usage text it means the module's own rate.
        if (!parseUnsigned(value, 255, number)) {
            error = "RATE is 0-255 values per second: \"" + value + "\"";
            return false;
        }
        args.rate = static_cast<uint8_t>(number);
        return true;
    case Opt::Count:
        // COUNT must be 1 to UINT32_MAX.
        if (!parseUnsigned(value, UINT32_MAX, number) || number == 0) {
            error = "COUNT is a positive number: \"" + value + "\"";
            return false;
        }
        args.count = number;
        return true;
    case Opt::Json:
        args.json = true;
        return true;
    case Opt::Verbose:
        args.verbose = true;
        return true;
    case Opt::Help:
    case Opt::Version:
        return true;
    }
    return true;
}

} // namespace

std::string serialText(uint32_t serial) {
    char text[12];
    // Eight upper-case hex digits, zero-padded: 0xA1B2C3 becomes "00A1B2C3".
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

bool parseArgs(int argc, char** argv, CtlArgs& args, std::string& error) {
    // Resets args so that no field from an earlier call survives.
    args = CtlArgs{};
    struct Given {
        const OptionRow* row;
        std::string name; // as written
        std::string value;
    };
    std::vector<Given> given;
    std::vector<std::string> words;
    bool optionsEnded = false;
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        // After "--", every word is positional even if it starts with '-'. A word like "-5" is
        // positional in any case, by looksLikeOption.
        if (optionsEnded || !looksLikeOption(word)) {
            words.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = word, value;
        const size_t equals = word.find('=');
        // An inline value is recognised only on long forms: "--serial=00A1B2C3" works, while
        // "-d=00A1B2C3" is looked up whole and reported as an unknown option.
        const bool inlineValue = word.rfind("--", 0) == 0 && equals != std::string::npos;
        if (inlineValue) {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
        }
        const OptionRow* row = optionNamed(name);
        if (row == nullptr) {
            error = "unknown option " + name;
            return false;
        }
        if (row->valueName == nullptr && inlineValue) {
            error = "option " + name + " takes no value";
            return false;
        }
        if (row->valueName != nullptr && !inlineValue) {
            if (i + 1 >= argc) {
                error = "option " + name + " needs a value (" + row->valueName + ")";
                return false;
            }
            // The next word is taken as the value even if it looks like an option, so "-d -v"
            // makes "-v" the serial text.
            value = argv[++i];
        }
        given.push_back({row, name, value});
    }
    // Help wins over version and over any verb or option error found later. Errors in the scan
    // above still come first.
    for (const Given& g : given)
        if (g.row->id == Opt::Help) {
            args.verb = Verb::Help;
            return true;
        }
    for (const Given& g : given)
        if (g.row->id == Opt::Version) {
            args.verb = Verb::Version;
            return true;
        }
    // Options may come before the verb ("-d X get 3 0 9"), which is why they are collected first
    // and checked only after the verb is known.
    if (words.empty()) {
        error = "no command given";
        return false;
    }
    const std::string verbWord = words.front();
    words.erase(words.begin());
    auto verb = verbs().find(verbWord);
    if (verb == verbs().end()) {
        error = "unknown command \"" + verbWord + "\"";
        return false;
    }
    args.verb = verb->second;
    // The help command ignores any further words and options.
    if (args.verb == Verb::Help)
        return true;
    bool haveSerial = false;
    for (const Given& g : given) {
        // Each option is checked against the verb's bit before being applied, so "--json" with set
        // fails here.
        if ((g.row->verbs & verbBit(args.verb)) == 0) {
            error = "option " + g.name + " is not for " + verbWord;
            return false;
        }
        if (!applyOption(g.row->id, g.value, args, error))
            return false;
        haveSerial |= g.row->id == Opt::Serial;
    }
    if (args.verb == Verb::List) {
        if (!words.empty()) {
            error = "list takes no arguments";
            return false;
        }
        return true;
    }
    // Every verb past list (info, get, set, watch) needs a serial to reach a module.
    if (!haveSerial) {
        error = verbWord + " needs -d SERIAL";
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

// Returns a string literal, which has static lifetime, so the caller must not free it.
const char* usageText() {
    return "Usage: tandril-ctl COMMAND [options] [arguments]\n"
           "Talks to Tandril modules: over USB, over TCP/IP, through a router module, or through\n"
           "the shared-device server of another program that holds the module (tandril-share).\n"
           "\n"
           "Commands:\n"
           "  list [-v] [--json]          every reachable module, once each: USB, TCP/IP and\n"
           "                              served ones; -v also reads version, build and name\n"
           "  info  -d SERIAL [-t KIND] [-r ROUTER] [--json]\n"
           "                              model, version, build, name, features\n"
           "  get   -d SERIAL [-t KIND] [-r ROUTER] [--json] COMMAND INDEX OPTION [TYPE]\n"
           "                              reads one value\n"
           "  set   -d SERIAL [-t KIND] [-r ROUTER] COMMAND INDEX OPTION [TYPE VALUE]\n"
           "                              writes one value (no TYPE: a call)\n"
           "  watch -d SERIAL [-t KIND] [-r ROUTER] [--rate RATE] [-n COUNT] [--json]\n"
           "        COMMAND INDEX OPTION  has the module stream the value and prints each one\n"
           "                              as it arrives, until Ctrl+C (or COUNT values); the\n"
           "                              stream is stopped on the way out\n"
           "  help                        this text\n"
           "\n"
           "Options:\n"
           "  -d, --serial SERIAL  the module's serial number, hexadecimal (00A1B2C3 or "
           "0x00A1B2C3)\n"
           "  -t, --kind KIND      USB, TCP or VETHER (a module another program serves). Without\n"
           "                       it: USB, then a module another program serves, then TCP/IP\n"
           "  -r, --router ROUTER  the module sits behind the router module with this serial\n"
           "                       number (reached as -t says), on the router's module network\n"
           "      --rate RATE      values per second, 1-255; 0 or none: the module's own rate\n"
           "  -n, --count COUNT    stop watching after COUNT values\n"
           "      --json           one JSON object per module or value, one per line\n"
           "  -v, --verbose        list: also ask each module its version, build and name\n"
           "  -h, --help           this text\n"
           "      --version        the program's version\n"
           "\n"
           "  COMMAND  entity class (3 = system), INDEX which entity (0-31), OPTION 0-63\n"
           "  TYPE     byte, short, int (the fixed widths; VALUE decimal, 0x hexadecimal or\n"
           "           negative), bytes (VALUE as hexadecimal pairs, e.g. 0a1b2c), text, void (a\n"
           "           call). A get without TYPE prints a fixed-width answer as a number and any\n"
           "           other answer as its raw bytes in hexadecimal.\n"
           "\n"
           "Numbers print as decimal with the hexadecimal in brackets; watch prints one line per\n"
           "value: seconds since the start, then the value.\n"
           "Exit status: 0 done, 1 the module could not be reached or refused, 2 bad command "
           "line.\n"
           "\n"
           "Examples:\n"
           "  tandril-ctl list\n"
           "  tandril-ctl info -d 00A1B2C3\n"
           "  tandril-ctl get -d 00A1B2C3 3 0 9          serial number\n"
           "  tandril-ctl get -d 00A1B2D0 -r 00A1B2C3 3 0 9\n"
           "  tandril-ctl set -d 00A1B2C3 3 0 32 text Bench\n"
           "  tandril-ctl watch -d 00A1B2C3 --rate 2 3 0 27   temperature, twice a second\n";
}

} // namespace tandril::ctl
