// tandril-ctl's command line: what each verb takes, and the reasons it refuses.
#include <gtest/gtest.h>

#include "CtlArgs.h"
#include "Tandril2/common/discover.h"

using namespace tandril::ctl;

namespace {

// Builds a C-style argument vector from the words and hands it to parseArgs with its count. words
// is taken by value, so the char pointers, which point into its own strings, stay valid for the
// whole call. The vector has no terminating null pointer, so only the count bounds it.
bool parse(std::vector<std::string> words, CtlArgs& args, std::string& error) {
    // The program name goes first, so the verb lands in argv[1], just as on a real command line.
    words.insert(words.begin(), "tandril-ctl");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    return parseArgs(static_cast<int>(argv.size()), argv.data(), args, error);
}

using Bytes = std::vector<uint8_t>;

// Serials are hexadecimal with or without 0x, so "12" is 0x12 and not twelve. Options may follow
// the positionals. Numeric values become big-endian bytes: int -2 gives FF FF FF FE and short
// 65535 gives FF FF. Without a TYPE, get stays Auto and set becomes Void. -h after a verb turns it
// into Help, --version wins even after other options, and "--" lets "-2" pass as a value.
TEST(CtlArgs, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> words;
        Verb verb;
        uint32_t serial;
        ValueType type;
        Bytes value;
    } cases[] = {
        {{"list"}, Verb::List, 0, ValueType::Auto, {}},
        {{"info", "-d", "00A1B2C3"}, Verb::Info, 0x00A1B2C3, ValueType::Auto, {}},
        {{"info", "-d", "0xa1b2c3", "-t", "tcp"}, Verb::Info, 0x00A1B2C3, ValueType::Auto, {}},
        {{"get", "-d", "12", "3", "0", "9"}, Verb::Get, 0x12, ValueType::Auto, {}},
        {{"get", "3", "0", "32", "text", "-d", "12"}, Verb::Get, 0x12, ValueType::Text, {}},
        {{"set", "-d", "12", "3", "0", "11"}, Verb::Set, 0x12, ValueType::Void, {}},
        {{"set", "-d", "12", "3", "0", "2", "byte", "0x08"}, Verb::Set, 0x12, ValueType::Byte, {8}},
        {{"set", "-d", "12", "3", "0", "34", "int", "-2"},
         Verb::Set,
         0x12,
         ValueType::Int,
         {0xFF, 0xFF, 0xFF, 0xFE}},
        {{"set", "-d", "12", "3", "0", "34", "short", "65535"},
         Verb::Set,
         0x12,
         ValueType::Short,
         {0xFF, 0xFF}},
        {{"set", "-d", "12", "3", "0", "32", "bytes", "0a:1B2c"},
         Verb::Set,
         0x12,
         ValueType::Bytes,
         {0x0A, 0x1B, 0x2C}},
        {{"set", "-d", "12", "3", "0", "32", "text", "Rack 7"},
         Verb::Set,
         0x12,
         ValueType::Text,
         {'R', 'a', 'c', 'k', ' ', '7'}},
        {{"watch", "-d", "12", "--rate", "50", "-n", "3", "3", "0", "27"},
         Verb::Watch,
         0x12,
         ValueType::Auto,
         {}},
        {{"set", "-h"}, Verb::Help, 0, ValueType::Auto, {}},
        {{"--help"}, Verb::Help, 0, ValueType::Auto, {}},
        {{"help"}, Verb::Help, 0, ValueType::Auto, {}},
        {{"--version"}, Verb::Version, 0, ValueType::Auto, {}},
        {{"get", "-d", "12", "--version"}, Verb::Version, 0, ValueType::Auto, {}},
        {{"list", "-v"}, Verb::List, 0, ValueType::Auto, {}},
        {{"--json", "list", "--verbose"}, Verb::List, 0, ValueType::Auto, {}},
        {{"get", "--serial=12", "--json", "3", "0", "9"}, Verb::Get, 0x12, ValueType::Auto, {}},
        {{"set", "-d", "12", "--", "3", "0", "34", "int", "-2"},
         Verb::Set,
         0x12,
         ValueType::Int,
         {0xFF, 0xFF, 0xFF, 0xFE}},
    };
    for (const auto& c : cases) {
        CtlArgs args;
        std::string error;
        // The first word names the failing case in the message.
        ASSERT_TRUE(parse(c.words, args, error)) << c.words[0] << ": " << error;
        // The word count is streamed to tell apart cases with the same verb.
        EXPECT_EQ(args.verb, c.verb) << c.words.size();
        EXPECT_EQ(args.serial, c.serial);
        EXPECT_EQ(args.type, c.type);
        EXPECT_EQ(args.value, c.value);
    }
    // Covers the fields the table does not check: -t, --rate in its = form, -n, --json and the
    // three target numbers. The "tcp" case above shows KIND is also accepted in lower case.
    CtlArgs args;
    std::string error;
    ASSERT_TRUE(parse(
        {"watch", "-d", "12", "-t", "VETHER", "--rate=50", "-n", "3", "--json", "95", "31", "63"},
        args, error));
    EXPECT_EQ(args.kind, VETHER);
    EXPECT_TRUE(args.json);
    EXPECT_EQ(args.rate, 50);
    EXPECT_EQ(args.count, 3u);
    EXPECT_EQ(args.target.command, 95);
    EXPECT_EQ(args.target.index, 31);
    EXPECT_EQ(args.target.option, 63);

    // args is reused from the parse above, and only verbose and json are checked here.
    ASSERT_TRUE(parse({"list", "-v", "--json"}, args, error));
    EXPECT_TRUE(args.verbose);
    EXPECT_TRUE(args.json);
    // -d and -r each take a serial, with or without 0x.
    ASSERT_TRUE(parse({"get", "-d", "A1B2D0", "-r", "0xA1B2C3", "3", "0", "9"}, args, error));
    EXPECT_EQ(args.serial, 0x00A1B2D0u);
    EXPECT_EQ(args.router, 0x00A1B2C3u);
}

// Every refusal returns false and leaves a message in error; the table holds only a distinctive
// part of it. The limits traced here: a serial is non-zero and fits 32 bits, so nine digits like
// 123456789 fail. COMMAND is 0-255, INDEX 0-31 and OPTION 0-63. byte refuses 256 and -129. int
// refuses 4294967296 (2^32) and fractions. bytes needs whole hex pairs, so abc fails.
TEST(CtlArgs, RefusedCommandLinesSayWhy) {
    struct Case {
        std::vector<std::string> words;
        const char* says;
    } cases[] = {
        {{}, "no command"},
        {{"reboot"}, "unknown command"},
        {{"info"}, "needs -d SERIAL"},
        {{"info", "-d", "0"}, "non-zero hexadecimal"},
        {{"info", "-d", "xyz"}, "non-zero hexadecimal"},
        {{"info", "-d", "123456789"}, "non-zero hexadecimal"},
        {{"info", "-d", "12", "-t", "SERIAL"}, "KIND is USB, TCP or VETHER"},
        {{"info", "-d"}, "option -d needs a value (SERIAL)"},
        {{"info", "-d", "12", "3"}, "no arguments"},
        {{"list", "-d", "12"}, "option -d is not for list"},
        {{"list", "-x"}, "unknown option -x"},
        {{"list", "--jsn"}, "unknown option --jsn"},
        {{"list", "--json=1"}, "option --json takes no value"},
        {{"list", "extra"}, "list takes no arguments"},
        {{"--json"}, "no command given"},
        {{"set", "-d", "12", "--json", "3", "0", "11"}, "option --json is not for set"},
        {{"info", "-d", "12", "-v"}, "option -v is not for info"},
        {{"info", "-d", "12", "-r", "0"}, "ROUTER is a non-zero hexadecimal"},
        {{"info", "-d", "12", "-r"}, "option -r needs a value (ROUTER)"},
        {{"get", "-d", "12", "3", "0"}, "get needs"},
        {{"get", "-d", "12", "3", "32", "1"}, "INDEX 0-31"},
        {{"get", "-d", "12", "3", "0", "64"}, "OPTION 0-63"},
        {{"get", "-d", "12", "256", "0", "1"}, "COMMAND is 0-255"},
        {{"get", "-d", "12", "3", "0", "1", "void"}, "unknown TYPE"},
        {{"get", "-d", "12", "--rate", "5", "3", "0", "1"}, "option --rate is not for get"},
        {{"set", "-d", "12", "3", "0", "2", "byte"}, "needs a VALUE"},
        {{"set", "-d", "12", "3", "0", "2", "byte", "256"}, "is no byte"},
        {{"set", "-d", "12", "3", "0", "2", "byte", "-129"}, "is no byte"},
        {{"set", "-d", "12", "3", "0", "2", "int", "4294967296"}, "is no int"},
        {{"set", "-d", "12", "3", "0", "2", "int", "1.5"}, "is no int"},
        {{"set", "-d", "12", "3", "0", "32", "bytes", "abc"}, "hexadecimal byte pairs"},
        {{"set", "-d", "12", "3", "0", "32", "bytes", "zz"}, "hexadecimal byte pairs"},
        {{"set", "-d", "12", "3", "0", "11", "void", "1"}, "takes no VALUE"},
        {{"set", "-d", "12", "3", "0", "11", "auto", "1"}, "unknown TYPE"},
        {{"watch", "-d", "12", "3", "0", "27", "int"}, "watch needs"},
        {{"watch", "-d", "12", "--rate", "256", "3", "0", "27"}, "RATE is 0-255"},
        {{"watch", "-d", "12", "-n", "0", "3", "0", "27"}, "COUNT is a positive"},
    };
    for (const auto& c : cases) {
        CtlArgs args;
        std::string error;
        // The expected text is streamed so a failure names its case.
        EXPECT_FALSE(parse(c.words, args, error)) << c.says;
        // A substring match, so the wording around the checked part may change.
        EXPECT_NE(error.find(c.says), std::string::npos) << c.says << " / " << error;
    }
}

// The width is in bytes and sets the number of hex digits: width 4 pads 3000 to 0x00000BB8 and
// width 1 gives 0x08. formatHex writes lower case with no separators.
TEST(CtlArgs, NumbersPrintWithTheirWidth) {
    EXPECT_EQ(formatNumber(3000, 4), "3000 (0x00000BB8)");
    EXPECT_EQ(formatNumber(8, 1), "8 (0x08)");
    EXPECT_EQ(formatHex({0x0A, 0xFF}), "0aff");
}

} // namespace
