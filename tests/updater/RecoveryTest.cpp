// Recovery through the LPC boot loader, end to end: fingerprint, the server's answer,
// download, decoding with the fingerprint, and the flash the virtual part ends with.
// The i.MX failure paths that need no USB are here too.
#include <gtest/gtest.h>

#include <algorithm>

#include "UpdaterHarness.h"
#include "bootrom/LpcIsp.h"
#include "bootrom/PtyPort.h"
#include "updater/Updater.h"

using namespace tandril;
using namespace tandril::test;
using birdtool::Bytes;

namespace {

// The module serial written into the catalogue and into each recovery file.
constexpr uint32_t kSerial = 0x0051A2B3;
// The recovery build: named in the catalogue, written into each file's info and used as the stored
// file's name.
constexpr uint32_t kBuild = 1300;

// A virtual LPC part on a pseudo-terminal, a recovery image for it in a catalogue
// served by a virtual update server, and an Updater over a fresh store.
struct RecoveryBench {
    // The virtual LPC part; its flash and the commands it received are read back by the tests.
    sim::LpcIsp isp;
    // Each input that arrives on the pseudo-terminal is handed to the part, which answers through
    // send.
    sim::PtyPort port;
    TempDir catalogue;
    StoreDir store;
    // Both the server and the updater are made by serve(), which a test must call before
    // recover().
    std::unique_ptr<sim::UpdateServer> server;
    RecordingDisplay display;
    std::unique_ptr<Updater> updater;

    RecoveryBench()
        : port([this](const std::string& in, const sim::PtyPort::Send& send) {
              return isp.receive(in, send);
          }) {
        // A no-op sleep, so the part's waits take no time.
        isp.setSleep([](unsigned) {});
    }

    // The default part configuration's serial words, the same fingerprint the part reports, so a
    // file scrambled with it decodes only on this part.
    birdtool::Fingerprint fingerprint() const {
        sim::LpcIspConfig c;
        return {c.serialWords[0], c.serialWords[1], c.serialWords[2], c.serialWords[3]};
    }

    // A recovery file: one image at `address`, then the block that closes an LPC file.
    Bytes recoveryFile(uint32_t address, const Bytes& image, bool withSerialOffsets = false) const {
        birdtool::BirdWriter writer;
        // The image first, then a four-byte block at address 0 that closes the file.
        writer.firmware(address, image).firmware(0, Bytes(4, 0));
        writer.info(std::to_string(kBuild), "3.0.0", birdtool::serialText(kSerial), "TD-Motor2");
        if (withSerialOffsets)
            writer.serialOffsets(address + 0x40, 0);
        writer.scramble(fingerprint());
        return writer.file();
    }

    // serverBuild 0: the fingerprint entry names no build.
    void serve(const Bytes& file, uint32_t serverBuild = kBuild) {
        birdtool::writeBytes((catalogue.path() / "recovery.bird").string(), file);
        char words[64];
        auto fp = fingerprint();
        // Four words as eight upper-case hex digits each, the key of the fingerprint section.
        std::snprintf(words, sizeof words, "%08X %08X %08X %08X", fp[0], fp[1], fp[2], fp[3]);
        // One device section whose single build points at recovery.bird, and a fingerprint section
        // that maps the part to kSerial and, unless serverBuild is 0, to a build.
        std::ofstream(catalogue.path() / sim::Catalogue::kFileName)
            << "[device " << birdtool::serialText(kSerial)
            << "]\nfirmware = TDX-LPC\nbuild = " << kBuild << " 3.0.0 recovery.bird\n[fingerprint "
            << words << "]\nserial = " << birdtool::serialText(kSerial) << "\n"
            << (serverBuild ? "build = " + std::to_string(serverBuild) + "\n" : "");
        // Loaded after both files are written, so the server sees this catalogue.
        server = std::make_unique<sim::UpdateServer>(sim::Catalogue::Load(catalogue.path()));
        updater = std::make_unique<Updater>(server->url().c_str(), store.root().c_str(), display);
    }

    bool recover(const std::string& birdFile = "", uint32_t serial = 0) {
        // With the default empty file and serial 0, the updater learns both from the server by the
        // fingerprint.
        return updater->Recover_Firmware(port.slavePath(), 0, 115200, serial, birdFile, false);
    }
};

// Copies n bytes of the part's flash from `address`, for byte comparison with an image.
Bytes flashAt(const sim::LpcIsp& isp, uint32_t address, size_t n) {
    auto flash = isp.flash();
    return Bytes(flash.begin() + address, flash.begin() + address + static_cast<long>(n));
}

} // namespace

// The messages count the images written, whether or not the file ends with the block
// that closes an LPC file.
TEST(LpcRecovery, CountsTheImagesItWrites) {
    // Both with and without the closing block, the counts below stay 2 blocks and 500 bytes, so
    // the closing block is never counted.
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "without the closing block");
        RecoveryBench b;
        birdtool::BirdWriter writer;
        writer.firmware(0x10000, birdtool::patternBytes(300, 1))
            .firmware(0x20000, birdtool::patternBytes(200, 2));
        if (closed)
            writer.firmware(0, Bytes(4, 0));
        writer.info(std::to_string(kBuild), "3.0.0", birdtool::serialText(kSerial), "TD-Motor2");
        writer.scramble(b.fingerprint());
        b.serve(writer.file());
        ASSERT_TRUE(b.recover()) << b.display.all();
        for (const char* line : {"Transferring firmware block 1 of 2, 300 bytes",
                                 "Transferring firmware block 2 of 2, 200 bytes",
                                 "Transferred 2 blocks, 500 total bytes"})
            EXPECT_TRUE(b.display.shows(line)) << line << "\n" << b.display.all();
        // The second image lands at its own address whatever the file's ending.
        EXPECT_EQ(flashAt(b.isp, 0x20000, 200), birdtool::patternBytes(200, 2));
    }
}

TEST(LpcRecovery, WritesTheDecodedImageInChunksThroughRam) {
    RecoveryBench b;
    const Bytes image = birdtool::patternBytes(10000, 5);
    b.serve(b.recoveryFile(0x10000, image));
    ASSERT_TRUE(b.recover()) << b.display.all();

    // The part answered the LPC probe, so the LPC family was chosen.
    EXPECT_EQ(b.updater->chipFamily, Updater::kChipLPC);
    EXPECT_EQ(flashAt(b.isp, 0x10000, image.size()), image)
        << "decoded with the fingerprint, byte for byte";
    EXPECT_TRUE(b.isp.started());
    // The part is started at address 0 once writing is done.
    EXPECT_EQ(b.isp.startAddress(), 0u);
    EXPECT_TRUE(b.display.shows("Transferring firmware block 1 of 1, 10000 bytes"));
    EXPECT_TRUE(b.display.shows("Transferred 1 blocks, 10000 total bytes"));

    // 4096, 4096 and 1808 bytes, each copied as 4096 into sector 16 after preparing it.
    std::vector<std::string> flashCommands;
    // Only the write, prepare, copy and erase commands; the rest of the dialogue is left out.
    for (const auto& c : b.isp.commands())
        if (c[0] == 'W' || c[0] == 'P' || c[0] == 'C' || c[0] == 'E')
            flashCommands.push_back(c);
    // Sectors 0 to 29 are prepared and erased once; then each chunk goes to the same RAM buffer,
    // 268439552 (0x10001000), and is copied to flash at 65536, 69632 and 73728, that is 0x10000
    // plus 0x1000 per chunk.
    EXPECT_EQ(flashCommands,
              (std::vector<std::string>{"P 0 29", "E 0 29",                                      //
                                        "W 268439552 4096", "P 16 16", "C 65536 268439552 4096", //
                                        "W 268439552 4096", "P 16 16", "C 69632 268439552 4096", //
                                        "W 268439552 1808", "P 16 16", "C 73728 268439552 4096"}));
    // The store keeps the recovery build it downloaded.
    EXPECT_TRUE(
        std::filesystem::exists(b.store.device(kSerial) / (std::to_string(kBuild) + ".bird")));
}

TEST(LpcRecovery, PreparesEverySectorTheCopyReaches) {
    // The second chunk is 600 bytes at 0xFD00, inside sector 15, but its copy moves
    // 1024 bytes and so reaches into sector 16, which must be prepared too.
    RecoveryBench b;
    // 4696 bytes at 0xED00: the first chunk of 4096 ends at 0xFD00, where the 600-byte second
    // chunk begins.
    const Bytes image = birdtool::patternBytes(4096 + 600, 9);
    b.serve(b.recoveryFile(0xED00, image));
    ASSERT_TRUE(b.recover()) << b.display.all();
    EXPECT_EQ(flashAt(b.isp, 0xED00, image.size()), image);
    auto commands = b.isp.commands();
    // A prepare of sectors 15 to 16 shows that the copy's full length counted, not the 600 bytes
    // of data.
    EXPECT_NE(std::find(commands.begin(), commands.end(), "P 15 16"), commands.end())
        << ::testing::PrintToString(commands);
}

TEST(LpcRecovery, AnImageNotAMultipleOfFourFailsAtItsLastChunk) {
    RecoveryBench b;
    // 4106 bytes: the second chunk is 10 bytes, not a multiple of four.
    const Bytes image = birdtool::patternBytes(4096 + 10, 2);
    b.serve(b.recoveryFile(0x10000, image));
    EXPECT_FALSE(b.recover());
    EXPECT_EQ(flashAt(b.isp, 0x10000, 4096), Bytes(image.begin(), image.begin() + 4096))
        << "the chunks before it were written";
    // The part is not started after a failed chunk.
    EXPECT_FALSE(b.isp.started());
}

TEST(LpcRecovery, ServerNamingNoBuildInstallsTheLatestDownload) {
    RecoveryBench b;
    const Bytes image = birdtool::patternBytes(2048, 4);
    // With no build in the fingerprint entry, recovery still finds and installs the recovery
    // image.
    b.serve(b.recoveryFile(0x20000, image), 0);
    ASSERT_TRUE(b.recover()) << b.display.all();
    EXPECT_EQ(flashAt(b.isp, 0x20000, image.size()), image);
}

TEST(LpcRecovery, RefusesAFileWithSerialNumberLocations) {
    RecoveryBench b;
    const Bytes file = b.recoveryFile(0x10000, birdtool::patternBytes(1024, 1), true);
    b.serve(file);
    const auto path = (b.catalogue.path() / "recovery.bird").string();
    // Both a file and a serial are given, so no server request is made, and the serial number
    // locations refuse the file.
    EXPECT_FALSE(b.recover(path, kSerial));
    EXPECT_TRUE(b.display.shows("Updater does not support offline recovery")) << b.display.all();
    EXPECT_EQ(b.server->requests().size(), 0u) << "a given file means no server question";
    // Erased flash reads 0xFF; these four bytes show the image start was never written.
    EXPECT_EQ(flashAt(b.isp, 0x10000, 4), Bytes(4, 0xFF)) << "nothing written";
}

TEST(Recovery, ASilentPortFallsBackToIMXAndFails) {
    // Nothing answers the LPC probe; the i.MX path needs a loader file it cannot get.
    PtyPair silent;
    StoreDir store;
    RecordingDisplay display;
    Updater updater(kUnreachableUrl, store.root().c_str(), display);
    // With neither a file nor a serial, the i.MX path fails asking the server for the device
    // identifier at an address that nothing answers.
    EXPECT_FALSE(updater.Recover_Firmware(silent.slaveName(), 0, 115200, 0, "", false));
    EXPECT_EQ(updater.chipFamily, Updater::kChipIMX);
    EXPECT_TRUE(display.shows("Could not get Device Identifier")) << display.all();

    RecordingDisplay second;
    Updater withFile(kUnreachableUrl, store.root().c_str(), second);
    // A file without a serial is refused with a hint to add one or drop the file.
    EXPECT_FALSE(
        withFile.Recover_Firmware(silent.slaveName(), 0, 115200, 0, "/tmp/any.bird", false));
    EXPECT_TRUE(second.shows(
        "Add serial number or remove the bird filename to use a default recovery image."))
        << second.all();
}

TEST(Fingerprint, ReadTwiceWithoutResetThroughTheProgram) {
    RecoveryBench b;
    for (int run = 0; run < 2; ++run) {
        TempDir home;
        auto r =
            runProcess({buildPath("src/updater"), "-i", home.str(), "-N", "-s", b.port.slavePath()},
                       std::chrono::seconds(60));
        EXPECT_EQ(r.status, 0) << "run " << run << ": " << r.out << r.err;
        // The four fingerprint words as the program prints them, which the second run must print
        // again.
        EXPECT_NE(r.out.find("[ 12345678 9ABCDEF0 0F1E2D3C 4B5A6978 ]"), std::string::npos)
            << r.out << r.err;
    }
    // Only commands starting with 'N', empty lines or "?" reached the part: reading the
    // fingerprint writes nothing.
    for (const auto& c : b.isp.commands())
        EXPECT_TRUE(c[0] == 'N' || c.empty() || c == "?") << c;
    EXPECT_EQ(b.isp.flash(), std::vector<uint8_t>(sim::LpcIsp::kFlashSize, 0xFF))
        << "nothing written";
}

TEST(LpcRecovery, ThroughTheProgram) {
    RecoveryBench b;
    const Bytes image = birdtool::patternBytes(6000, 8);
    b.serve(b.recoveryFile(0x8000, image));
    TempDir home;
    // A full recovery through the program's command line, talking to the virtual server and the
    // part.
    auto r = runProcess({buildPath("src/updater"), "-i", home.str(), "-u", b.server->url(), "-U",
                         "-t", "RECOVER", "-s", b.port.slavePath()},
                        std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Rebooting Device"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(flashAt(b.isp, 0x8000, image.size()), image);
    // The program leaves the part started after writing the image.
    EXPECT_TRUE(b.isp.started());
}
