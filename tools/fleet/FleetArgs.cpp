/*
 * Parses the tandril-fleet command line into FleetArgs. The first argument picks the verb, and
 * each later option is accepted only for the verbs it belongs to; anything else is an unknown
 * option. Numbers go through parseWhole with an upper bound, serials through parseSerial (directly
 * for -d, through parseSerialList for --serials files), and transports through parseTransport.
 * After the loop, update is checked for a selection and for --build and --file given together.
 * Every failure fills error and returns false, while help returns true at once.
 */
#include "FleetArgs.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tandril::fleet {
namespace {

// The longest wait a user may ask for after a reboot (an hour).
constexpr unsigned long kMaxVerifySeconds = 3600;
// More workers than this would only queue on the machine's links and sockets.
constexpr unsigned long kMaxJobs = 256;

// Requiring a leading digit rejects input strtoul would otherwise accept, such as leading spaces
// or a sign, where "-1" would wrap to a huge value. Overflow sets errno, and trailing text leaves
// end short of the terminator; both fail, as does a value above max.
bool parseWhole(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value <= max;
}

bool parseTransport(const std::string& text, std::vector<linkType>& transports,
                    std::string& error) {
    std::string upper;
    // Matching is case-insensitive, so "usb", "Tcp" and "tcpip" are accepted.
    for (char c : text)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    linkType type = INVALID;
    if (upper == "USB")
        type = USB;
    else if (upper == "TCP" || upper == "TCPIP")
        type = TCPIP;
    else if (upper == "SERIAL") {
        error = "-t SERIAL: modules on serial ports cannot be searched for; use updater -t SERIAL";
        return false;
    } else {
        error = "-t " + text + ": unknown transport (USB or TCP)";
        return false;
    }
    // A transport already listed is not added twice, yet still counts as success.
    for (linkType known : transports)
        if (known == type)
            return true;
    transports.push_back(type);
    return true;
}

bool readSerialsFile(const std::string& path, std::vector<uint32_t>& serials, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "--serials " + path + ": cannot be read";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Errors in the contents name the file and line through parseSerialList.
    return parseSerialList(text.str(), path, serials, error);
}

} // namespace

bool parseSerial(const std::string& text, uint32_t& serial) {
    std::string digits = text;
    // The 0x prefix is optional and is stripped only when something follows it, so "0x" alone
    // fails the hex check. Eight hex digits at most fit in 32 bits, so strtoul cannot overflow,
    // and zero is refused. Example: "0x00A1b2" gives 0xA1B2.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > 8)
        return false;
    for (char c : digits)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    serial = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return serial != 0;
}

bool parseSerialList(const std::string& text, const std::string& fileName,
                     std::vector<uint32_t>& serials, std::string& error) {
    std::istringstream lines(text);
    unsigned number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Blank and comment lines are counted too, so the number in an error is the line of the
        // file.
        ++number;
        // Everything from '#' on is a comment. Spaces, tabs and carriage returns around the entry
        // are trimmed, so CRLF files read the same.
        line = line.substr(0, line.find('#'));
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos)
            continue;
        const size_t last = line.find_last_not_of(" \t\r");
        const std::string entry = line.substr(first, last - first + 1);
        uint32_t serial = 0;
        if (!parseSerial(entry, serial)) {
            error = fileName + ":" + std::to_string(number) + ": not a serial number: " + entry;
            return false;
        }
        serials.push_back(serial);
    }
    return true;
}

bool parseArgs(int argc, char** argv, FleetArgs& args, std::string& error) {
    if (argc < 2) {
        error = "no command given (list, update or history)";
        return false;
    }
    const std::string verb = argv[1];
    if (verb == "list")
        args.verb = Verb::List;
    else if (verb == "update")
        args.verb = Verb::Update;
    else if (verb == "history")
        args.verb = Verb::History;
    else if (verb == "-h" || verb == "--help" || verb == "help") {
        args.verb = Verb::Help;
        return true;
    } else {
        error = "unknown command: " + verb;
        return false;
    }
    bool transportGiven = false;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // Values are taken for these options under any verb, so an option that does not fit the
        // verb still consumes its value before being reported as unknown.
        const bool takesValue = option == "-t" || option == "-i" || option == "-u" ||
                                option == "-d" || option == "-X" || option == "--model" ||
                                option == "--serials" || option == "--build" ||
                                option == "--file" || option == "--jobs" || option == "--report" ||
                                option == "--verify-timeout";
        std::string value;
        if (takesValue) {
            if (i + 1 >= argc) {
                error = option + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        const bool update = args.verb == Verb::Update;
        unsigned long number = 0;
        // Help anywhere after the verb wins, but only if no earlier option has already failed.
        if (option == "-h" || option == "--help") {
            args.verb = Verb::Help;
            return true;
        } else if (option == "--json") {
            args.json = true;
        } else if (option == "-i") {
            args.storeDirectory = value;
        } else if (option == "-u") {
            args.serverUrl = value;
        } else if (option == "-X") {
            char* end = nullptr;
            errno = 0;
            // Base 0 lets the mask be written in decimal, in hexadecimal with 0x, or in octal with
            // a leading 0.
            const unsigned long mask = std::strtoul(value.c_str(), &end, 0);
            if (value.empty() || *end != '\0' || errno != 0 || mask > UINT32_MAX) {
                error = "-X " + value + ": not a number";
                return false;
            }
            args.debugMask = static_cast<uint32_t>(mask);
        } else if (option == "-t" && args.verb != Verb::History) {
            // For history, -t falls through to the unknown-option branch. The first -t clears
            // whatever args.transports held before, and later ones add to the list.
            if (!transportGiven)
                args.transports.clear();
            transportGiven = true;
            if (!parseTransport(value, args.transports, error))
                return false;
        } else if (option == "-d" && args.verb != Verb::List) {
            uint32_t serial = 0;
            if (!parseSerial(value, serial)) {
                error = "-d " + value + ": not a serial number";
                return false;
            }
            // For update, each -d adds a serial; for history, the last -d wins. Under list, -d is
            // an unknown option.
            if (update)
                args.selection.serials.push_back(serial);
            else
                args.historySerial = serial;
        } else if (update && option == "--all") {
            args.selection.all = true;
        } else if (update && option == "--model") {
            args.selection.models.push_back(value);
        } else if (update && option == "--serials") {
            if (!readSerialsFile(value, args.selection.serials, error))
                return false;
        } else if (update && option == "--build") {
            if (!parseWhole(value, UINT32_MAX, number) || number == 0) {
                error = "--build " + value + ": not a build number";
                return false;
            }
            args.build = static_cast<uint32_t>(number);
        } else if (update && option == "--file") {
            args.file = value;
        } else if (update && option == "--jobs") {
            if (!parseWhole(value, kMaxJobs, number) || number == 0) {
                error = "--jobs " + value + ": give 1 to " + std::to_string(kMaxJobs);
                return false;
            }
            args.jobs = static_cast<unsigned>(number);
        } else if (update && option == "--allow-downgrade") {
            args.allowDowngrade = true;
        } else if (update && option == "--report") {
            // The length checks need a name before the extension, so ".json" or ".csv" alone is
            // refused.
            const bool json = value.size() > 5 && value.ends_with(".json");
            const bool csv = value.size() > 4 && value.ends_with(".csv");
            if (!json && !csv) {
                error = "--report " + value + ": the name must end in .json or .csv";
                return false;
            }
            args.report = value;
        } else if (update && option == "--verify-timeout") {
            if (!parseWhole(value, kMaxVerifySeconds, number) || number == 0) {
                error = "--verify-timeout " + value + ": give 1 to " +
                        std::to_string(kMaxVerifySeconds) + " seconds";
                return false;
            }
            args.verifySeconds = static_cast<unsigned>(number);
        } else {
            error = "unknown option for " + verb + ": " + option;
            return false;
        }
    }
    // The selection and the build source are checked only after all options, since options may
    // come in any order.
    if (args.verb == Verb::Update) {
        if (args.selection.empty()) {
            error = "update needs a selection: --all, -d SERIAL, --model NAME or --serials FILE";
            return false;
        }
        if (args.build != 0 && !args.file.empty()) {
            error = "--build and --file exclude each other";
            return false;
        }
    }
    return true;
}

const char* usageText() {
    return R"(Usage:
  tandril-fleet list [-t USB|TCP ...] [--json]
  tandril-fleet update SELECTION [-t USB|TCP ...] [--build N | --file F] [--jobs N]
                [--allow-downgrade] [--verify-timeout S] [--report FILE] [--json]
  tandril-fleet history [-d SERIAL] [--json]
SELECTION (any of, combined): --all, -d SERIAL (repeatable), --model NAME, --serials FILE
Common options: -i STORE (store directory, as the updater's -i), -u URL (update server),
  -X MASK (diagnostic log packages on standard error)
Exit status: 0 every module updated or up to date, 1 any module failed, 2 bad command line.
See tandril-fleet(1).
)";
}

} // namespace tandril::fleet
