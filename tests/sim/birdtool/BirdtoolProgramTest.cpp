/*
 * Runs the built birdtool program as a child process with its make and show commands. Each test
 * checks the exit status and the text on stdout or stderr, and reads the output through the
 * BirdFile loader to confirm each block. Each test has its own TempDir for inputs and out.bird.
 * "@N" as a block source stands for N bytes of patternBytes, as the data comparisons show.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "birdtool/BirdWriter.h"
#include "store/BirdFile.h"

using namespace tandril::test;
using namespace tandril::birdtool;

namespace {

class BirdtoolTest : public ::testing::Test {
protected:
    // Puts the program path in front of the arguments and allows up to 30 s per run.
    ProcessResult run(std::vector<std::string> args) {
        args.insert(args.begin(), buildPath("sim/birdtool/birdtool"));
        return runProcess(args, std::chrono::seconds(30));
    }
    std::string out() const { return dir.str() + "/out.bird"; }

    TempDir dir;
};

// --flags applies to the firmware given after it: the 256-byte image keeps flags 0, and the
// 10-byte image at 4096 (0x1000 in decimal) gets 3. The final "--flags 0" applies to nothing.
TEST_F(BirdtoolTest, MakesAFileTheLoaderReadsBlockForBlock) {
    std::string loaderFile = dir.str() + "/loader.bin";
    writeBytes(loaderFile, Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x01});
    ProcessResult made = run({"make",
                              "-o",
                              out(),
                              "--loader",
                              "0x10000000:" + loaderFile,
                              "--firmware",
                              "0x1000:@256",
                              "--flags",
                              "3",
                              "--firmware",
                              "4096:@10",
                              "--flags",
                              "0",
                              "--info",
                              "12345,2.12.0,0001ABCD,Tandril 8I8O",
                              "--serial-offsets",
                              "0x10FC:0x1010",
                              "--start-address",
                              "0x20000400",
                              "--block",
                              "9:@3",
                              "--file-version",
                              "0x0102"});
    ASSERT_EQ(made.status, 0) << made.err;

    BirdFile bird(out().c_str());
    EXPECT_EQ(bird.version, 0x0102u);
    struct Expected {
        uint8_t type, flags;
        uint32_t length, address;
    };
    // Block data begins with a 4-byte word ahead of the image, so the loader is 4 + 5 = 9 bytes
    // and the first firmware 4 + 256 = 260. The --info, --serial-offsets, --start-address and
    // --block options follow as types 4, 2, 5 and 9.
    const std::vector<Expected> expected = {
        {0, 0, 9, 0x10000000}, {1, 0, 260, 0x1000}, {1, 3, 14, 0x1000}, {4, 0, 64, 0},
        {2, 0, 8, 0},          {5, 0, 4, 0},        {9, 0, 3, 0}};
    ASSERT_EQ(bird.blocks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bird.blocks[i].type, expected[i].type);
        EXPECT_EQ(bird.blocks[i].flags, expected[i].flags);
        EXPECT_EQ(bird.blocks[i].length, expected[i].length);
        EXPECT_EQ(bird.blocks[i].address, expected[i].address);
    }
    // The image bytes start 4 bytes into each block's data.
    EXPECT_EQ(Bytes(bird.blocks[0].data + 4, bird.blocks[0].data + 9),
              (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x01}));
    EXPECT_EQ(Bytes(bird.blocks[1].data + 4, bird.blocks[1].data + 260), patternBytes(256));
    EXPECT_EQ(bird.serialNumberOffset, 0x10FCu);
    // The serial comes from the third --info field, "0001ABCD".
    EXPECT_EQ(bird.GetSerialNumber(), 0x1ABCDu);
    EXPECT_EQ(bird.GetVersion(), "2.12.0");
    EXPECT_TRUE(bird.ValidateModel("Tandril 8I8O"));

    // The show listing must include the version, the block count, and each decoded field in its
    // own format.
    ProcessResult shown = run({"show", out()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    for (const char* part :
         {"version 0102", "7 blocks", "firmware", "0x00001000 (256 image bytes)",
          "word 0x000010FC, text 0x00001010", "model [Tandril 8I8O    ]", "0x20000400"})
        EXPECT_NE(shown.out.find(part), std::string::npos) << part << " in\n" << shown.out;
}

// Scrambled image bytes differ from the pattern; DecodeFirmwareBlocks with the same four words
// restores both firmware blocks.
TEST_F(BirdtoolTest, ScrambledFirmwareDecodesWithTheSameFingerprint) {
    ProcessResult made = run({"make", "-o", out(), "--firmware", "0x1000:@100", "--firmware",
                              "0x2000:@40", "--scramble", "0xA1B2C3D4,1,0x89ABCDEF,0"});
    ASSERT_EQ(made.status, 0) << made.err;
    BirdFile bird(out().c_str());
    EXPECT_NE(Bytes(bird.blocks[0].data + 4, bird.blocks[0].data + 104), patternBytes(100));
    const unsigned key[4] = {0xA1B2C3D4, 1, 0x89ABCDEF, 0};
    bird.DecodeFirmwareBlocks(key);
    EXPECT_EQ(Bytes(bird.blocks[0].data + 4, bird.blocks[0].data + 104), patternBytes(100));
    EXPECT_EQ(Bytes(bird.blocks[1].data + 4, bird.blocks[1].data + 44), patternBytes(40));
}

TEST_F(BirdtoolTest, BadRequestsFailWithAReasonAndWriteNothing) {
    // An image just beyond the loader's limit, from a sparse file of zeros.
    const std::string huge = dir.str() + "/huge.bin";
    { std::ofstream(huge) << ""; }
    // resize_file gives the empty file a size of kMaxImageSize without writing any data.
    std::filesystem::resize_file(huge, BirdFile::kMaxImageSize);
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"make", "-o", out(), "--firmware", "0x1000"}, "wants A:B"},
        {{"make", "-o", out(), "--firmware", "zz:@4"}, "invalid address \"zz\""},
        {{"make", "-o", out(), "--firmware", "0x100000000:@4"}, "invalid address"},
        {{"make", "-o", out(), "--firmware", "0x1000:/no/such/file"}, "cannot read /no/such/file"},
        {{"make", "-o", out(), "--info", "1,2,3"}, "BUILD,VERSION,SERIAL,MODEL"},
        {{"make", "-o", out(), "--info", "1,2,3,A model name too long"}, "longer than 16"},
        {{"make", "-o", out(), "--flags", "8", "--firmware", "0:@1"}, "invalid flags"},
        {{"make", "-o", out(), "--block", "32:@1"}, "invalid block type"},
        {{"make", "-o", out(), "--scramble", "1,2,3"}, "four words"},
        {{"make", "-o", out()}, "at least one block"},
        {{"make", "--firmware", "0:@1"}, "needs -o FILE"},
        {{"make", "-o", out(), "--frobnicate", "1"}, "unknown option --frobnicate"},
        {{"make", "-o"}, "needs a value"},
        {{"make", "-o", out(), "--firmware", "0:" + huge},
         "not written: it would not load: the firmware image is larger than the 64 MiB limit"},
        {{"show", out()}, "Failed to load bird data: cannot open " + out()},
        {{"show"}, "needs a file"},
        {{"paint"}, "unknown command paint"},
    };
    // Every bad request must exit with status 1 and give its reason on stderr.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ProcessResult result = run(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        // Checked after every case, so any failing run that left out.bird behind would be caught.
        EXPECT_FALSE(std::filesystem::exists(out()));
    }
}

// Code followed by erased flash compresses far beyond eight to one; such a file is made
// and loads.
TEST_F(BirdtoolTest, HighlyCompressibleImageIsWrittenAndLoads) {
    // A 1 KiB pattern followed by 20 KiB of 0xFF, the kind of content described above.
    const std::string erased = dir.str() + "/erased.bin";
    Bytes image = patternBytes(1024);
    image.resize(image.size() + 20 * 1024, 0xFF);
    writeBytes(erased, image);
    ProcessResult made = run({"make", "-o", out(), "--firmware", "0x4000:" + erased});
    ASSERT_EQ(made.status, 0) << made.err;
    // The integer ratio must reach at least 9, so the file has to be under 2276 bytes (20480 /
    // 2276 is 8).
    EXPECT_GT(20 * 1024 / std::filesystem::file_size(out()), 8u);
    ProcessResult shown = run({"show", out()});
    EXPECT_EQ(shown.status, 0) << shown.err;
    BirdFile bird(out().c_str());
    // The whole image after the 4-byte word must come back exactly.
    EXPECT_EQ(Bytes(bird.blocks[0].data + 4, bird.blocks[0].data + bird.blocks[0].length), image);
}

TEST_F(BirdtoolTest, ShowWarnsAboutAHeaderTheStoreWouldRefuse) {
    // BirdWriter produces a file with version 0x0100; show still exits 0 but prints a warning.
    writeBytes(out(), BirdWriter().firmware(0, Bytes(4)).file(0x0100));
    ProcessResult shown = run({"show", out()});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("warning"), std::string::npos) << shown.out;

    // With -v, the loader's own log goes to stderr, including its block-count line.
    ProcessResult verbose = run({"show", "-v", out()});
    EXPECT_NE(verbose.err.find("BIRDFILE:\t\t File reports 1 blocks"), std::string::npos)
        << verbose.err;
}

} // namespace
