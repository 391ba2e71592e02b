// The command-line parser in process: which fields each word sets, which words
// are errors, and the number readers behind -d, -r, -b and -o.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "RecordingDisplay.h"
#include "app/Parameters.h"
#include "base/Log.h"

namespace {

// One parse's outcome: the fields set, the value the parser returned and every message it showed.
struct Parsed {
    Parameters params;
    int result = 0;
    RecordingDisplay display;
};

// Puts a program path in front of the words as argv[0] and ends argv with a null pointer, as a
// real argv is; the char pointers point into this local copy of the words, which outlives the
// call.
void parse(std::vector<std::string> words, Parsed& p) {
    words.insert(words.begin(), "/usr/local/bin/updater");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    p.result = _get_params(p.display, static_cast<int>(words.size()), argv.data(), &p.params);
}

// The defaults (no errors, result 0) let a case for a clean command line give only name, words and
// check.
struct Case {
    std::string name;
    std::vector<std::string> words;
    std::function<void(const Parameters&)> check;
    std::vector<std::string> errors = {};
    int result = 0;
};

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The parser logs; these tests read only what it shows.
template <class Param> class QuietParsing : public ::testing::TestWithParam<Param> {
protected:
    // -X cases change Log::package_bitmask, and masks given twice accumulate, so every package is
    // switched off before and after each test to keep one case's bits out of the next; a null
    // output keeps the parser's logging off the test output.
    void SetUp() override {
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(0xFFFFFFFF);
    }
    void TearDown() override { Log::DeactivatePackage(0xFFFFFFFF); }
};

using ParameterWords = QuietParsing<Case>;

// Errors must match exactly and in order, and no case may show anything on the info stream.
TEST_P(ParameterWords, SetFieldsAndReportErrors) {
    const Case& c = GetParam();
    Parsed p;
    parse(c.words, p);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.display.errors, c.errors);
    EXPECT_TRUE(p.display.info.empty());
    c.check(p.params);
}

auto serialIs(uint32_t serial) {
    return [serial](const Parameters& p) { EXPECT_EQ(p.serialNumber, serial); };
}
// Also requires transportGiven, which the Defaults case shows stays false when -t is absent.
auto transportIs(uint32_t transport) {
    return [transport](const Parameters& p) {
        EXPECT_EQ(p.transport, transport);
        EXPECT_TRUE(p.transportGiven);
    };
}
auto buildIs(const char* text) {
    return [text](const Parameters& p) { EXPECT_EQ(p.buildNumber, text); };
}
auto ueiBytesIs(bool on) {
    return [on](const Parameters& p) { EXPECT_EQ(p.ueiBytesLoad, on); };
}
auto commandsAre(uint32_t bits) {
    return [bits](const Parameters& p) { EXPECT_EQ(p.commands.bits, bits); };
}
// Override must not set any command bit.
auto overrideIs(bool on) {
    return [on](const Parameters& p) {
        EXPECT_EQ(p.override, on);
        EXPECT_EQ(p.commands.bits, 0u);
    };
}

// Each case lists the words after argv[0], a check on the fields, then the errors and result that
// differ from success.
const std::vector<Case> kCases = {
    {"Defaults",
     {},
     [](const Parameters& p) {
         EXPECT_EQ(p.commands.bits, 0u);
         EXPECT_EQ(p.serialNumber, 0u);
         EXPECT_EQ(p.routerSerialNumber, 0u);
         // Transport 1 is the value "-t USB" gives, so the default matches an explicit USB.
         EXPECT_EQ(p.transport, 1u);
         EXPECT_FALSE(p.transportGiven);
         // 115200 is the rate used when -o is absent.
         EXPECT_EQ(p.baudRate, 115200u);
         EXPECT_TRUE(p.ueiBytesLoad);
         EXPECT_EQ(p.buildNumber, "");
         EXPECT_EQ(p.storageDirectory, "");
         EXPECT_EQ(p.serverUrl, DefaultServerUrl());
         // The default server URL must be plain http and end in "/cgi/u".
         EXPECT_EQ(p.serverUrl.rfind("http://", 0), 0u);
         EXPECT_EQ(p.serverUrl.substr(p.serverUrl.size() - 6), "/cgi/u");
         EXPECT_FALSE(p.debugMaskGiven);
         EXPECT_FALSE(p.helpRequested);
     }},
    // Serial numbers.
    {"SerialHexPrefix", {"-d", "0x40F5849A"}, serialIs(0x40F5849A)},
    {"SerialUpperPrefix", {"-d", "0X40F5849A"}, serialIs(0x40F5849A)},
    {"SerialLowerCase", {"-d", "40f5849a"}, serialIs(0x40F5849A)},
    {"SerialAfterEquals", {"-d=40F5849A"}, serialIs(0x40F5849A)},
    {"SerialEmptyAfterEqualsTakesNextWord", {"-d=", "40F5849A"}, serialIs(0x40F5849A)},
    {"SerialLow32Bits", {"-d", "1234567890"}, serialIs(0x34567890)},
    {"SerialLastWordRefused",
     {"-d"},
     serialIs(0),
     {"Missing argument for option [-d]", "--help for usage information"},
     1},
    {"SerialNotHex",
     {"-d", "40F5849G"},
     serialIs(0),
     {"Invalid serial number obtained from argument [40F5849G]"},
     1},
    {"SerialZero",
     {"-d", "0"},
     serialIs(0),
     {"Invalid serial number obtained from argument [0]"},
     1},
    {"SerialWithSign",
     {"-d", "+1"},
     serialIs(0),
     {"Invalid serial number obtained from argument [+1]"},
     1},
    {"RouterSerial",
     {"-r", "d272031d"},
     [](const Parameters& p) { EXPECT_EQ(p.routerSerialNumber, 0xD272031Du); }},
    {"RouterSerialZero",
     {"-r", "0x0"},
     [](const Parameters&) {},
     {"Invalid router serial number obtained from argument [0]"},
     1},
    // Option words that are not arguments.
    {"SerialThenOptionWord",
     {"-d", "-U"},
     [](const Parameters& p) {
         // -U is an option word, so -d does not take it: the serial stays 0 and -U still sets
         // CMD_UPDATE.
         EXPECT_EQ(p.serialNumber, 0u);
         EXPECT_EQ(p.commands.bits, static_cast<uint32_t>(CMD_UPDATE));
     },
     {"Missing argument for option [-d]", "--help for usage information"},
     1},
    {"IgnoredOptionsConsumeTheirWord",
     {"-l", "message", "-k", "APP.log", "-n", "-e", "-D"},
     commandsAre(CMD_DISCOVER)},
    {"AllCommands",
     {"-D", "-U", "-B", "-G", "-I", "-C", "-N", "-Z", "w", "-J", "-L"},
     commandsAre(0x3FF)},
    // Builds and baud rates.
    {"Build", {"-b", "99528558"}, buildIs("99528558")},
    {"BuildLeadingZeros", {"-b", "007"}, buildIs("7")},
    {"BuildLargest", {"-b", "4294967295"}, buildIs("4294967295")},
    {"Baud", {"-o", "9600"}, [](const Parameters& p) { EXPECT_EQ(p.baudRate, 9600u); }},
    // Transports.
    {"TransportUsb", {"-t", "USB"}, transportIs(1)},
    {"TransportTcp", {"-t", "TCP"}, transportIs(2)},
    {"TransportTcpip", {"-t", "TCPIP"}, transportIs(2)},
    {"TransportRecover", {"-t", "RECOVER"}, transportIs(255)},
    {"TransportLowerCase",
     {"-t", "tcp"},
     transportIs(0),
     {"Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER"},
     1},
    {"TransportShort",
     {"-t", "US"},
     transportIs(0),
     {"Invalid transport type:[US]\nMust be one of the following: USB, TCPIP, RECOVER"},
     1},
    // UEI byte loading.
    {"UeiBytesOne", {"-m", "1"}, ueiBytesIs(true)},
    {"UeiBytesTrue", {"-m", "trueish"}, ueiBytesIs(true)},
    {"UeiBytesZero", {"-m", "0"}, ueiBytesIs(false)},
    {"UeiBytesYes", {"-m", "yes"}, ueiBytesIs(false)},
    {"UeiBytesCapitalTrue", {"-m", "True"}, ueiBytesIs(false)},
    // Texts.
    {"Texts",
     {"-i", "/tmp/store", "-f", "x.bird", "-s", "/dev/ttyS0", "-u", "http://h/cgi/u"},
     [](const Parameters& p) {
         // Text arguments are stored exactly as given, with no check on their contents.
         EXPECT_EQ(p.storageDirectory, "/tmp/store");
         EXPECT_EQ(p.birdFile, "x.bird");
         EXPECT_EQ(p.serialPort, "/dev/ttyS0");
         EXPECT_EQ(p.serverUrl, "http://h/cgi/u");
     }},
    {"TextWithEquals",
     {"-f=a=b.bird"},
     [](const Parameters& p) { EXPECT_EQ(p.birdFile, "a=b.bird"); }},
    // Abbreviations.
    {"Override", {"-OVERRIDE"}, overrideIs(true)},
    {"OverrideAbbreviated", {"-OVER"}, overrideIs(true)},
    {"OverrideShortest", {"-O"}, overrideIs(true)},
    {"HelpAbbreviated",
     {"--he"},
     [](const Parameters& p) {
         // "--he" is accepted as an abbreviation of the help option, and help both sets
         // helpRequested and the CMD_HELP bit.
         EXPECT_TRUE(p.helpRequested);
         EXPECT_TRUE(p.commands.IsSet(CMD_HELP));
     }},
    // Help ends parsing.
    {"HelpStopsBeforeErrors",
     {"-h", "-d", "0", "-Y"},
     [](const Parameters& p) {
         // Parsing stops at -h, so neither the invalid "-d 0" nor the unknown "-Y" is reported and
         // the result stays 0.
         EXPECT_TRUE(p.helpRequested);
         EXPECT_EQ(p.serialNumber, 0u);
     }},
    {"ErrorsBeforeHelpCount",
     {"-Y", "-H", "-D"},
     [](const Parameters& p) { EXPECT_EQ(p.commands.bits, static_cast<uint32_t>(CMD_HELP)); },
     {"Unhandled command: [-Y]"},
     1},
    // Debug masks.
    {"MaskHex",
     {"-X", "0x10"},
     [](const Parameters& p) {
         // -X sets the field, marks it given and also switches on those bits in
         // Log::package_bitmask.
         EXPECT_EQ(p.debugMask, 0x10u);
         EXPECT_TRUE(p.debugMaskGiven);
         EXPECT_EQ(Log::package_bitmask, 0x10u);
     }},
    {"MaskDecimal", {"-X", "16"}, [](const Parameters& p) { EXPECT_EQ(p.debugMask, 16u); }},
    {"MasksAccumulate",
     {"-X", "1", "-X", "0x100"},
     [](const Parameters&) { EXPECT_EQ(Log::package_bitmask, 0x101u); }},
    {"MaskLeftover",
     {"-X", "12z"},
     [](const Parameters& p) {
         // Leftover characters are reported but the mask is not applied, and the result stays 0,
         // so this error alone does not fail the parse.
         EXPECT_TRUE(p.debugMaskGiven);
         EXPECT_EQ(p.debugMask, 0u);
         EXPECT_EQ(Log::package_bitmask, 0u);
     },
     {"Invalid format for \"-X\" parameter, unprocessed characters [z]"}},
    {"MaskBarePrefix",
     {"-X", "0x"},
     [](const Parameters&) { EXPECT_EQ(Log::package_bitmask, 0u); },
     {"Invalid format for \"-X\" parameter, unprocessed characters [x]"}},
    {"MaskHexDigitsInDecimal",
     {"-X", "1f"},
     [](const Parameters&) {},
     {"Invalid format for \"-X\" parameter, unprocessed characters [f]"}},
    // Every error is shown, and parsing goes on.
    {"AllErrorsShown",
     {"-d", "0", "-Y", "-D"},
     commandsAre(CMD_DISCOVER),
     {"Invalid serial number obtained from argument [0]", "Unhandled command: [-Y]"},
     1},
};

// Each case's name becomes its test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Words, ParameterWords, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Words the parser does not understand: each is named, the usage is pointed at once,
// and the result is an error, so that nothing runs on a command line that was misread.
struct Refusal {
    std::string name;
    std::vector<std::string> words;
    std::vector<std::string> errors; // without the closing pointer to the usage
    // Words the parser understood still set their command bits even though the parse fails.
    uint32_t commands;               // what the words it did understand still set
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

using RefusedWords = QuietParsing<Refusal>;

// The usage pointer is appended once after all named errors, however many words were refused.
TEST_P(RefusedWords, AreNamedAndFail) {
    const Refusal& c = GetParam();
    Parsed p;
    parse(c.words, p);
    EXPECT_EQ(p.result, 1);
    std::vector<std::string> errors = c.errors;
    errors.push_back("--help for usage information");
    EXPECT_EQ(p.display.errors, errors);
    EXPECT_EQ(p.params.commands.bits, c.commands);
}

// "-b -5" shows a word starting with a dash is never taken as an argument: -b lacks one and "-5"
// is then refused as an option; "-OVERRIDES" and "--OVER" show an abbreviation must be a prefix of
// the option with the same number of dashes.
const std::vector<Refusal> kRefusals = {
    {"UnknownLongOption",
     {"-U", "-d", "40F5849A", "--dry-run"},
     {"Unknown option [--dry-run]"},
     CMD_UPDATE},
    {"UnknownShortOption", {"-q", "-D"}, {"Unknown option [-q]"}, CMD_DISCOVER},
    {"CaseSensitive", {"-c"}, {"Unknown option [-c]"}, 0},
    {"LongFormOfACommand", {"--update"}, {"Unknown option [--update]"}, 0},
    {"LoneDash", {"-"}, {"Unknown option [-]"}, 0},
    {"DoubleDashAlone", {"--"}, {"Unknown option [--]"}, 0},
    {"OverrideTooLong", {"-OVERRIDES"}, {"Unknown option [-OVERRIDES]"}, 0},
    {"OverrideWrongDashes", {"--OVER"}, {"Unknown option [--OVER]"}, 0},
    {"UnknownWithArgument", {"--dry-run=1"}, {"Unknown option [--dry-run=1]"}, 0},
    {"WordsWithoutDash",
     {"U", "D", "-J"},
     {"Unexpected argument [U]", "Unexpected argument [D]"},
     CMD_JWT},
    {"ArgumentGivenToFlag", {"-U=1", "-D"}, {"Option -U takes no argument [-U=1]"}, CMD_DISCOVER},
    {"ArgumentGivenToAbbreviation",
     {"-OVER=1"},
     {"Option -OVERRIDE takes no argument [-OVER=1]"},
     0},
    {"ArgumentMissingAtTheEnd", {"-D", "-t"}, {"Missing argument for option [-t]"}, CMD_DISCOVER},
    {"ArgumentMissingBeforeOption", {"-l", "-G"}, {"Missing argument for option [-l]"}, CMD_GET},
    {"CommandZNeedsItsWord", {"-Z", "-C"}, {"Missing argument for option [-Z]"}, CMD_CHECK},
    {"NegativeBuildIsAnOption",
     {"-b", "-5"},
     {"Missing argument for option [-b]", "Unknown option [-5]"},
     0},
    {"EveryWordNamed",
     {"-x", "y", "-D"},
     {"Unknown option [-x]", "Unexpected argument [y]"},
     CMD_DISCOVER},
};

INSTANTIATE_TEST_SUITE_P(Words, RefusedWords, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

// -b and -o take whole decimal numbers only: a typo must not become "latest" or rate 0.
TEST(NumberOptions, RefuseAnythingButDigits) {
    struct Bad {
        std::vector<std::string> words;
        std::string error;
    };
    // "4294967296" is one past the largest 32-bit value, which the BuildLargest case accepts;
    // "-b=" with nothing after it counts as a missing argument.
    const Bad cases[] = {
        {{"-b", "12OO"}, "Invalid build number obtained from argument [12OO]"},
        {{"-b", "abc"}, "Invalid build number obtained from argument [abc]"},
        {{"-b", "+5"}, "Invalid build number obtained from argument [+5]"},
        {{"-b", "4294967296"}, "Invalid build number obtained from argument [4294967296]"},
        {{"-b="}, "Missing argument for option [-b=]"},
        {{"-o", "fast"}, "Invalid baud rate obtained from argument [fast]"},
        {{"-o", "9600 "}, "Invalid baud rate obtained from argument [9600 ]"},
        {{"-o", "0x2580"}, "Invalid baud rate obtained from argument [0x2580]"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
        Parsed p;
        parse(c.words, p);
        EXPECT_EQ(p.result, 1);
        ASSERT_FALSE(p.display.errors.empty());
        EXPECT_EQ(p.display.errors[0], c.error);
        // A refused -b leaves buildNumber empty rather than 0; the -o cases never touch it either.
        EXPECT_EQ(p.params.buildNumber, "");
    }
}

// The hex reader keeps the low 32 bits of any digits it reads ("1FFFFFFFF" gives 0xFFFFFFFF); the
// decimal reader gives 0 unless every character is a digit and also keeps the low 32 bits
// (4294967297 gives 1); a space or sign on either side gives 0 for both.
TEST(NumberArguments, ReadWholeTextOrGiveZero) {
    struct Number {
        const char* text;
        uint32_t hex;
        uint32_t decimal;
    };
    const Number numbers[] = {
        {"", 0, 0},
        {"0", 0, 0},
        {"10", 0x10, 10},
        {"FFFFFFFF", 0xFFFFFFFF, 0},
        {"1FFFFFFFF", 0xFFFFFFFF, 0},
        {"4294967296", 0x94967296, 0}, // both keep the low 32 bits: 2^32 -> 0
        {"4294967297", 0x94967297, 1},
        {"12 ", 0, 0},
        {" 12", 0, 0},
        {"-1", 0, 0},
        {"abc", 0xABC, 0},
    };
    for (const Number& n : numbers) {
        char* end = nullptr;
        EXPECT_EQ(_get_hex_arg(n.text, &end), n.hex) << n.text;
        // The decimal reader is called with a null end pointer, which it must accept.
        EXPECT_EQ(_get_int_arg(n.text, nullptr), n.decimal) << n.text;
    }
    const char text[] = "40F5849A";
    char* end = nullptr;
    // The end pointer is left just past the last hex digit, here at the terminating NUL.
    _get_hex_arg(text, &end);
    EXPECT_EQ(end, text + 8);
    _get_hex_arg("zz", &end);
    // With no hex digit at all the end pointer stays at the first character.
    EXPECT_EQ(*end, 'z');
}

TEST(ParameterLog, WordsAreLoggedAfterParsingButNotAfterHelp) {
    char path[] = "/tmp/updater-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "w+");
    Log::SetOutput(file);
    // Every package is off before parsing, so only the first command line's own "-X 0x10000" can
    // enable the logging of its words.
    Log::DeactivatePackage(0xFFFFFFFF);
    Parsed withLog, help;
    parse({"-X", "0x10000", "-C"}, withLog);
    // The -h line is parsed with that mask still set, yet nothing of it may appear in the log.
    parse({"-h"}, help);
    // The log output is reset before the file is closed so later logging does not go to a closed
    // stream.
    Log::SetOutput(nullptr);
    Log::DeactivatePackage(0xFFFFFFFF);
    std::fflush(file);
    std::rewind(file);
    char buffer[512] = {};
    // The zeroed buffer holds at most 511 bytes of the log.
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    unlink(path);
    // The logged program name is argv[0] cut to its last path part, followed by each word on its
    // own tab-indented line.
    EXPECT_EQ(std::string(buffer, n),
              "\nApplication "
              "parameters:[updater]\n\t[/usr/local/bin/updater]\n\t[-X]\n\t[0x10000]\n\t[-C]\n");
}

} // namespace
