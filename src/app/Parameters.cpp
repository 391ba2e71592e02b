/*
 * Turns the command line into a Parameters value. _get_params resets the record and the server URL
 * to their defaults, then walks argv: each word must start with a dash, is split at its first '='
 * into a name and an inline argument, and is looked up in kOptions through matchOption, by exact
 * text or by an unambiguous prefix. An option's argument comes from after '=' or from the next
 * word, and apply then records its effect, parsing build and baud numbers with decimalArgument,
 * serials with _get_hex_arg and the debug mask with scanDigits. Words that cannot be parsed are
 * counted as refused and rejected values as failed; either one makes the result 1, and a help
 * option stops the scan where it stands.
 */
#include "app/Parameters.h"

#include <cstring>
#include <string_view>

#include "base/Log.h"
#include "server_client/UpdateServerRequest.h"
#include "updater/UpdaterDisplayInterface.h"

namespace {

// Every problem found while parsing is reported at this one level.
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

// Required takes its argument from after '=' or from the next word; None refuses an inline
// argument.
enum class Arg { None, Required };

enum class Action {
    Help,
    SetCommand,
    Override,
    Unhandled,
    DebugMask,
    UeiBytes,
    StorageDirectory,
    Build,
    Serial,
    Transport,
    BirdFile,
    RouterSerial,
    SerialPort,
    BaudRate,
    ServerUrl,
    Ignore, // accepted and consumed (with its word, if any), no effect
};

struct OptionSpec {
    const char* text; // case-sensitive
    Arg arg;
    Action action;
    // Zero-valued by default so entries that set no command need not list one; only SetCommand
    // reads it.
    COMMANDS command = COMMANDS{}; // for SetCommand
};

// Matching is case-sensitive, so "-O" resolves to -OVERRIDE by prefix and never to "-o"; the first
// entry whose text equals the word wins.
const OptionSpec kOptions[] = {
    {"-B", Arg::None, Action::SetCommand, CMD_LIST_BUILDS},
    {"-L", Arg::None, Action::SetCommand, CMD_LIST_LOCAL},
    {"-D", Arg::None, Action::SetCommand, CMD_DISCOVER},
    {"-G", Arg::None, Action::SetCommand, CMD_GET},
    {"-I", Arg::None, Action::SetCommand, CMD_INFO},
    {"-U", Arg::None, Action::SetCommand, CMD_UPDATE},
    {"-OVERRIDE", Arg::None, Action::Override},
    {"-N", Arg::None, Action::SetCommand, CMD_FINGERPRINT},
    {"-Y", Arg::None, Action::Unhandled},
    {"-C", Arg::None, Action::SetCommand, CMD_CHECK},
    {"-J", Arg::None, Action::SetCommand, CMD_JWT},
    {"-h", Arg::None, Action::Help},
    {"-H", Arg::None, Action::Help},
    {"-n", Arg::None, Action::Ignore},
    {"-X", Arg::Required, Action::DebugMask},
    {"-Z", Arg::Required, Action::SetCommand, CMD_Z}, // the word is not used
    {"-m", Arg::Required, Action::UeiBytes},
    {"-i", Arg::Required, Action::StorageDirectory},
    {"-b", Arg::Required, Action::Build},
    {"-d", Arg::Required, Action::Serial},
    {"-t", Arg::Required, Action::Transport},
    {"-f", Arg::Required, Action::BirdFile},
    {"-r", Arg::Required, Action::RouterSerial},
    {"-s", Arg::Required, Action::SerialPort},
    {"-o", Arg::Required, Action::BaudRate},
    {"-e", Arg::None, Action::Ignore},
    {"-l", Arg::Required, Action::Ignore},
    {"-k", Arg::Required, Action::Ignore},
    {"-u", Arg::Required, Action::ServerUrl},
    {"--help", Arg::None, Action::Help},
};

// Counts the dashes that lead a word: "--help" gives 2, "-" gives 1 and an empty text gives 0.
size_t leadingDashes(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && text[n] == '-')
        ++n;
    return n;
}

// How a word found its option: the option's own text, a proper leading part of exactly
// one option (same dashes, at least one character beyond them), or neither.
enum class Match { Found, Unknown, Ambiguous };

Match matchOption(std::string_view word, const OptionSpec** found) {
    *found = nullptr;
    for (const OptionSpec& option : kOptions)
        if (word == option.text) {
            *found = &option;
            return Match::Found;
        }
    size_t dashes = leadingDashes(word);
    // A word made only of dashes, such as "-" or "--", has nothing to extend, so it matches no
    // option instead of every option with that many dashes.
    if (word.size() <= dashes)
        return Match::Unknown;
    for (const OptionSpec& option : kOptions) {
        std::string_view text = option.text;
        // The size test keeps only proper prefixes, since equal texts already returned; "-OVER"
        // thus finds -OVERRIDE, and "--h" finds --help.
        if (leadingDashes(text) == dashes && text.size() > word.size() && text.starts_with(word)) {
            // A second candidate makes the word ambiguous. In the current table only -OVERRIDE and
            // --help are longer than two characters and their dash counts differ, so every prefix
            // finds at most one option.
            if (*found != nullptr) {
                *found = nullptr;
                return Match::Ambiguous;
            }
            *found = &option;
        }
    }
    return *found != nullptr ? Match::Found : Match::Unknown;
}

// -1 ends scanning; the terminator and any letter outside the base fall into it.
int digitValue(char c, unsigned base) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads digits of `base` from `text` into *value (wrapping: the low 32 bits of the
// number) and returns where they stop.
const char* scanDigits(const char* text, unsigned base, uint32_t* value) {
    *value = 0;
    const char* p = text;
    // Stops at the first character that is not a digit of the base, including '\0'; hex
    // "1FFFFFFFF" keeps its low 32 bits, 0xFFFFFFFF.
    for (int digit; (digit = digitValue(*p, base)) >= 0; ++p)
        *value = *value * base + static_cast<uint32_t>(digit);
    return p;
}

// All or nothing: a null or empty text, or any character left after the digits, gives 0 with *end
// still at text, so a failure reads the same as a literal "0".
uint32_t readDigits(const char* text, char** end, unsigned base) {
    if (end != nullptr)
        *end = const_cast<char*>(text);
    if (text == nullptr || *text == '\0')
        return 0;
    uint32_t value;
    const char* stop = scanDigits(text, base, &value);
    // Hex "12G" stops at 'G', so the whole text is rejected rather than read as 0x12.
    if (*stop != '\0')
        return 0;
    if (end != nullptr)
        *end = const_cast<char*>(stop);
    return value;
}

// A whole decimal number of 32 bits; false for an empty text, any other character or a
// number too large, which would otherwise name some other build or rate.
bool decimalArgument(const char* text, uint32_t* value) {
    // The 64-bit total is checked after every digit, so "4294967296" is refused at its last digit
    // before it could wrap to 0.
    uint64_t number = 0;
    // text must not be null; apply only calls this for options whose Required argument was found.
    if (*text == '\0')
        return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        number = number * 10 + static_cast<uint64_t>(*p - '0');
        if (number > UINT32_MAX)
            return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

bool hasHexPrefix(const char* text) {
    // text[1] is read only after text[0] is '0', so a text of just "0" stops at its terminator.
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// A serial number argument of -d or -r; 0 after showing the error.
uint32_t serialArgument(UpdaterDisplayInterface& display, const char* text, bool router) {
    if (hasHexPrefix(text)) {
        Log::log(DEBUG_Updater, router ? "Discarding '0x' router serial number prefix\n"
                                       : "Discarding '0x' serial number prefix\n");
        text += 2;
    }
    // Zero marks failure: "0", an empty text, "12Z" and a bare "0x" all report the error, so
    // serial 0 can never be chosen; "0x1A2B" is read as 0x1A2B after its prefix is stripped.
    uint32_t serial = _get_hex_arg(text, nullptr);
    if (serial == 0)
        display.message(kError,
                        router ? "Invalid router serial number obtained from argument [%s]"
                               : "Invalid serial number obtained from argument [%s]",
                        text);
    return serial;
}

// -X: base 16 after "0x"/"0X", else base 10; applied only when nothing is left over.
void debugMaskArgument(UpdaterDisplayInterface& display, const char* option, const char* text,
                       Parameters* params) {
    // Marked as given even when the value is then rejected and the mask is left unchanged.
    params->debugMaskGiven = true;
    unsigned base = 10;
    const char* digits = text;
    if (hasHexPrefix(text)) {
        base = 16;
        digits += 2;
    }
    uint32_t mask;
    const char* p = scanDigits(digits, base, &mask);
    // A bare "0x" has no digits: the "x" is what is left over.
    if (p == digits && base == 16)
        p = text + 1;
    // For example "0x1g" stops at 'g' and reports "g", while "12" is read in base 10 as 12.
    if (*p != '\0') {
        display.message(kError, "Invalid format for \"%s\" parameter, unprocessed characters [%s]",
                        option, p);
        return;
    }
    params->debugMask = mask;
    // The mask takes effect during parsing, so log calls made after it, including the argument
    // dump in _get_params, already use it.
    Log::ActivatePackage(mask);
}

// Applies one option; true when it produced an error message that counts.
bool apply(UpdaterDisplayInterface& display, const OptionSpec& option, const char* arg,
           Parameters* params) {
    // The result feeds _get_params's failed flag; refused words never reach this point.
    switch (option.action) {
    case Action::Help:
        // Help also sets CMD_HELP among the commands, so code that only looks at commands still
        // sees it.
        params->commands.Set(CMD_HELP);
        params->helpRequested = true;
        return false;
    case Action::SetCommand:
        params->commands.Set(option.command);
        return false;
    case Action::Override:
        params->override = true;
        return false;
    case Action::Unhandled:
        display.message(kError, "Unhandled command: [%s]", option.text);
        return true;
    case Action::DebugMask:
        debugMaskArgument(display, option.text, arg, params);
        return false;
    case Action::UeiBytes:
        // Both tests compare leading characters: "1", "10", "true" and "trueish" enable it, and
        // anything else, such as "0" or "yes", disables it.
        params->ueiBytesLoad = std::strncmp(arg, "1", 1) == 0 || std::strncmp(arg, "true", 4) == 0;
        return false;
    case Action::StorageDirectory:
        params->storageDirectory = arg;
        return false;
    case Action::Build: {
        // A typo must not turn into "latest" and install some other build.
        uint32_t build = 0;
        if (!decimalArgument(arg, &build)) {
            display.message(kError, "Invalid build number obtained from argument [%s]", arg);
            return true;
        }
        // Kept as the decimal text of the parsed value, so "007" becomes "7".
        params->buildNumber = std::to_string(build);
        return false;
    }
    case Action::Serial:
        params->serialNumber = serialArgument(display, arg, false);
        // A zero serial has already been reported by serialArgument, so only the flag is returned
        // here.
        return params->serialNumber == 0;
    case Action::RouterSerial:
        params->routerSerialNumber = serialArgument(display, arg, true);
        return params->routerSerialNumber == 0;
    case Action::Transport:
        params->transportGiven = true;
        // Prefix and case-sensitive tests: "TCP" and "TCPIP" both give 2, "USBX" gives 1 and "usb"
        // is invalid.
        if (std::strncmp(arg, "USB", 3) == 0)
            params->transport = 1;
        else if (std::strncmp(arg, "TCP", 3) == 0)
            params->transport = 2;
        else if (std::strncmp(arg, "RECOVER", 7) == 0)
            params->transport = kTransportRecover;
        else {
            // transportGiven stays set even when the word is invalid, with kTransportInvalid
            // marking it.
            params->transport = kTransportInvalid;
            display.message(
                kError,
                "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, "
                "RECOVER",
                arg);
            return true;
        }
        return false;
    case Action::BirdFile:
        params->birdFile = arg;
        return false;
    case Action::SerialPort:
        params->serialPort = arg;
        return false;
    case Action::BaudRate:
        // decimalArgument writes only on success, so a rejected rate leaves the earlier baudRate
        // in place; the rates listed in the usage are not checked here.
        if (!decimalArgument(arg, &params->baudRate)) {
            display.message(kError, "Invalid baud rate obtained from argument [%s]", arg);
            return true;
        }
        return false;
    case Action::ServerUrl:
        params->serverUrl = arg;
        return false;
    case Action::Ignore:
        return false;
    }
    // Reached only for a value outside the enumerators the switch lists.
    return false;
}

// Both '/' and '\\' count as separators, so "dir/sub\\name" gives "name"; a null argv[0] gives an
// empty name.
const char* programName(const char* argv0) {
    if (argv0 == nullptr)
        return "";
    const char* name = argv0;
    for (const char* p = argv0; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

} // namespace

const char* DefaultServerUrl() {
    // The same URL seeds params->serverUrl and the host shown in the extended usage.
    return UpdateServerRequest::default_url;
}

uint32_t _get_hex_arg(const char* text, char** end) {
    // No "0x" prefix is accepted here: "0x10" stops at 'x' and gives 0.
    return readDigits(text, end, 16);
}

uint32_t _get_int_arg(const char* text, char** end) {
    // Same rules as _get_hex_arg in base 10, with no limit on overflow beyond the 32-bit wrap.
    return readDigits(text, end, 10);
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params) {
    *params = Parameters{};
    // Set before the scan so a later -u replaces it.
    params->serverUrl = DefaultServerUrl();
    const char* program = programName(argc > 0 ? argv[0] : nullptr);
    bool failed = false;
    bool refused = false; // a word not understood: the user is pointed at the usage

    for (int i = 1; i < argc; ++i) {
        // A null entry is treated as empty and then reported as "Unexpected argument []".
        const char* word = argv[i] != nullptr ? argv[i] : "";
        if (word[0] != '-') {
            display.message(kError, "Unexpected argument [%s]", word);
            refused = true;
            continue;
        }
        std::string_view name = word;
        const char* inlineArg = nullptr;
        // Split at the first '=' only: "-b=123" gives name "-b" and argument "123", and "-f=a=b"
        // keeps "a=b" as the argument.
        if (const char* eq = std::strchr(word, '=')) {
            name = std::string_view(word, static_cast<size_t>(eq - word));
            inlineArg = eq + 1;
        }
        // A word the parser does not understand stops the run: skipping it could drop
        // a safety option (a mistyped --dry-run) and do what was not asked.
        const OptionSpec* option = nullptr;
        const Match match = matchOption(name, &option);
        if (match != Match::Found) {
            display.message(
                kError, match == Match::Ambiguous ? "Ambiguous option [%s]" : "Unknown option [%s]",
                word);
            refused = true;
            continue;
        }
        const char* arg = nullptr;
        if (option->arg == Arg::None) {
            // "-U=1" is refused rather than silently dropping the "1".
            if (inlineArg != nullptr) {
                display.message(kError, "Option %s takes no argument [%s]", option->text, word);
                refused = true;
                continue;
            }
        } else if (inlineArg != nullptr && inlineArg[0] != '\0') {
            arg = inlineArg;
        } else {
            // The argument is the next word, unless that is missing or is an option
            // itself, which is then parsed as a word of its own.
            if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '-') {
                display.message(kError, "Missing argument for option [%s]", word);
                refused = true;
                continue;
            }
            // The argument word is consumed here so the loop does not parse it as an option.
            arg = argv[++i];
        }
        // A rejected value marks the run failed but scanning continues, so every bad word is
        // reported in one run.
        if (apply(display, *option, arg, params))
            failed = true;
        // Words after a help option are neither checked nor applied, so "-h -Q" says nothing about
        // -Q.
        if (option->action == Action::Help)
            break;
    }
    // One pointer to the usage after all refused words, not one per word.
    if (refused)
        display.message(kError, "--help for usage information");
    if (params->helpRequested)
        return failed || refused ? 1 : 0;

    // Logged after the scan, so a mask set by -X on the same command line already decides whether
    // these lines appear.
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", program);
    for (int i = 0; i < argc; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i] != nullptr ? argv[i] : "");
    return failed || refused ? 1 : 0;
}
