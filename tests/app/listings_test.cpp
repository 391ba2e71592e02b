// The listings the front end prints: module rows by transport and error, build
// lists (ordered and cut to their columns), fingerprints and tokens.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingDisplay.h"
#include "Tandril2/common/vDefs.h"
#include "app/Listings.h"

namespace {

// Expected header for a USB listing; kNetHeader below adds an "[IP address]" column, and the
// RouterListingHasNetworkHeader case shows that a listing of transport INVALID also uses it.
const char kUsbHeader[] =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const char kNetHeader[] =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
    "Device Name";

// Fills every field a listing row prints with fixed values, so the cases vary only type, serial
// and error; the model is the first entry of vDefsModelTable, which lets modelColumn derive the
// expected model text.
DeviceInfo device(uint32_t type, uint32_t serial, vErr error = vErrNone) {
    DeviceInfo d;
    d.spec.type = type;
    d.spec.serial_num = serial;
    d.spec.module = 0x10;
    d.spec.router = 0x2;
    d.spec.model = vDefsModelTable[0].code;
    d.versionMajor = 2;
    d.versionMinor = 10;
    d.versionPatch = 4;
    d.build = 99528558;
    d.deviceName = "bench rig";
    d.error = error;
    return d;
}

// The model column: the table's name, left-aligned in 12 columns.
std::string modelColumn() {
    // Pads a name shorter than 12 characters out to 12 (a 5-character name gets 7 spaces); a name
    // of 12 or more is left as it is, never cut.
    std::string name = vDefsModelTable[0].name;
    return name + std::string(name.size() < 12 ? 12 - name.size() : 0, ' ');
}

TEST(DeviceList, RowsByTransportAndError) {
    struct Case {
        const char* name;
        std::vector<DeviceInfo> devices;
        linkType type;
        std::vector<std::string> lines;
    };
    // inet_addr gives the address in network byte order, and the rows expect it printed back as
    // the same dotted text inside brackets.
    DeviceInfo tcp = device(TCPIP, 0x2181F0EE);
    tcp.spec.ip_address = inet_addr("192.168.7.21");
    // Found by discovery, then not reachable: whatever was read must not pass for a version.
    DeviceInfo deadTcp = tcp;
    // The error rows keep the serial and the bracketed IP address but drop the module, model,
    // version and name columns, as the TcpipErrorRows case expects.
    deadTcp.error = vErrConnection;
    DeviceInfo silentTcp = tcp;
    silentTcp.error = vErrTimeout;
    DeviceInfo unknownModel = device(USB, 1);
    // 0x1FF is taken as a code beyond the model table, and its row prints "Unknown" padded like
    // any model name.
    unknownModel.spec.model = 0x1FF;
    const std::vector<Case> cases = {
        {"EmptyUsb", {}, USB, {"Discovered Devices: (USB)", "    No devices found."}},
        {"EmptyTcpip", {}, TCPIP, {"Discovered Devices: (TCPIP)", "    No devices found."}},
        {"EmptyOther", {}, INVALID, {"Discovered Devices: (Unknown)", "    No devices found."}},
        {"UsbRows",
         {device(USB, 0x40F5849A), device(USB, 0x0000ABCD, vErrBusy)},
         USB,
         {"Discovered Devices: (USB)", kUsbHeader,
          "    40F5849A  10       02      " + modelColumn() +
              "   2.10.4 (  99528558)         bench rig",
          "    0000ABCD  [Error (5): Is someone else connected to this device?]"}},
        {"TcpipRow",
         {tcp},
         TCPIP,
         {"Discovered Devices: (TCPIP)", kNetHeader,
          "    2181F0EE  10       02      " + modelColumn() +
              "   2.10.4 (  99528558)        [192.168.7.21]     bench rig"}},
        {"TcpipErrorRows",
         {tcp, deadTcp, silentTcp},
         TCPIP,
         {"Discovered Devices: (TCPIP)", kNetHeader,
          "    2181F0EE  10       02      " + modelColumn() +
              "   2.10.4 (  99528558)        [192.168.7.21]     bench rig",
          "    2181F0EE  [Error (25): Connection error]  [192.168.7.21]",
          "    2181F0EE  [Error (18): Timeout occurred]  [192.168.7.21]"}},
        {"RouterListingHasNetworkHeader",
         {device(USB, 0x40F5849A)},
         INVALID,
         {"Discovered Devices: (Unknown)", kNetHeader,
          "    40F5849A  10       02      " + modelColumn() +
              "   2.10.4 (  99528558)         bench rig"}},
        {"ModelBeyondTableIsUnknown",
         {unknownModel},
         USB,
         {"Discovered Devices: (USB)", kUsbHeader,
          "    00000001  10       02      Unknown        2.10.4 (  99528558)         bench rig"}},
    };
    // Each case gets a fresh display; even device errors are expected on the info stream, so the
    // errors stream must stay empty.
    for (Case c : cases) {
        RecordingDisplay display;
        _display_device_list(display, c.devices, c.type);
        EXPECT_EQ(display.info, c.lines) << c.name;
        EXPECT_TRUE(display.errors.empty());
    }
}

// std::map orders its string keys lexicographically ("100", "101", "123…", "99"), yet the expected
// rows run 101, 100, 99 with the 20-digit key last; both columns are cut to 15 characters, e.g.
// "unreadable-version" becomes "unreadable-vers".
TEST(BuildList, NewestFirstWithColumnsCut) {
    RecordingDisplay display;
    std::map<std::string, std::string> builds = {
        {"100", "2.9.12"},
        {"101", "2.10.1"},
        {"99", "2.9.3"},
        {"12345678901234567890", "unreadable-version"},
    };
    // The serial appears in the title as 8 uppercase hex digits.
    _display_builds(display, builds, 0x40F5849A);
    const std::vector<std::string> want = {
        "Build List for device [40F5849A]:\n", "Build          \tVersion        ",
        "101            \t2.10.1         ",    "100            \t2.9.12         ",
        "99             \t2.9.3          ",    "123456789012345\tunreadable-vers",
    };
    EXPECT_EQ(display.info, want);
}

TEST(BuildList, Empty) {
    RecordingDisplay display;
    std::map<std::string, std::string> builds;
    // The empty case prints a single line with the serial zero-padded to 8 digits (0x1 becomes
    // 00000001) and no column header.
    _display_builds(display, builds, 0x1);
    EXPECT_EQ(display.info, std::vector<std::string>{"No builds found for device [00000001]"});
}

TEST(Fingerprint, FourWordsInHex) {
    RecordingDisplay display;
    // Each of the four 32-bit words is printed as 8 uppercase hex digits, zero-padded.
    Fingerprint fingerprint{{0x1, 0xDEADBEEF, 0xABCD, 0xFFFFFFFF}};
    _display_fingerprint(display, fingerprint);
    EXPECT_EQ(display.info, std::vector<std::string>{"[ 00000001 DEADBEEF 0000ABCD FFFFFFFF ]"});
}

TEST(Token, PrintedAsItIsEvenEmpty) {
    RecordingDisplay display;
    _display_jwt(display, "a.b.c");
    _display_jwt(display, "");
    // "100%s" must come out unchanged, so the token is printed as plain text and never used as a
    // format string.
    _display_jwt(display, "100%s");
    EXPECT_EQ(display.info, (std::vector<std::string>{"a.b.c", "", "100%s"}));
}

TEST(VersionLine, NameVersionAndBuildDate) {
    RecordingDisplay display;
    _display_app_version(display);
    ASSERT_EQ(display.info.size(), 1u);
    // The expected text uses __DATE__ from this file's compilation.
    EXPECT_EQ(display.info[0], std::string("Updater (Version: 2.12.0 ") + __DATE__ + ")");
}

} // namespace
