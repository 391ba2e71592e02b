// The command line of tandril-ctl, parsed into a record, and the value texts it
// reads and prints. Nothing here touches a module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandril::ctl {

enum class Verb { List, Info, Get, Set, Watch, Help, Version };

// How a value is read or written: by the width the module answers with (Auto, gets
// only), one of the fixed widths, a call without a value, or a multi-packet value
// given as hexadecimal bytes or as text.
enum class ValueType { Auto, Void, Byte, Short, Int, Bytes, Text };

const char* valueTypeName(ValueType type);

struct Target {
    uint8_t command = 0;
    uint8_t index = 0;  // 0..31
    uint8_t option = 0; // 0..63
};

struct CtlArgs {
    Verb verb = Verb::Help;
    uint32_t serial = 0;          // -d; required by every verb but list
    std::optional<uint32_t> kind; // -t: a linkType; none tries USB, then TCP/IP
    uint32_t router = 0;          // -r: the router the module sits behind (0: none)
    bool json = false;            // --json: one JSON object per line
    bool verbose = false;         // -v (list): also what each module says of itself
    Target target;
    ValueType type = ValueType::Auto;
    std::vector<uint8_t> value; // set: the encoded value (big-endian for the fixed widths)
    uint32_t number = 0;        // set: the value of a fixed-width type
    uint8_t rate = 0;           // watch --rate: values per second, 0 for the module's own rate
    uint64_t count = 0;         // watch -n: stop after this many values (0: until interrupted)
};

// Parses argv (program name first). Options may stand before or after the command and
// its arguments. False with `error` saying what is wrong.
bool parseArgs(int argc, char** argv, CtlArgs& args, std::string& error);

// A value of the given fixed width from its text (decimal, 0x hexadecimal, or negative
// decimal for a two's-complement value). False when it is no number or does not fit.
bool parseNumber(const std::string& text, ValueType type, uint32_t& value);
// "0a1b2c" or "0a:1b:2c" into bytes. False for odd lengths or other characters.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>& bytes);

// "3000 (0x00000BB8)" with as many hexadecimal digits as the width has.
std::string formatNumber(uint32_t value, unsigned widthBytes);
std::string formatHex(const std::vector<uint8_t>& bytes);
// The serial number as eight upper-case hexadecimal digits.
std::string serialText(uint32_t serial);

const char* usageText();

} // namespace tandril::ctl
