/*
 * Exercises BirdFile, the loader for firmware files made of a six-byte header (a four-character
 * signature and two version bytes) followed by a zlib-compressed image. Each test builds files
 * with BirdWriter, writes them into a TempDir and loads them back. The inflated image is read as a
 * block count, then blocks that each start with a type-and-flags byte and a four-byte length, then
 * a trailing four-byte checksum. The tests check which malformed inputs throw, which load with
 * only the blocks found, and what is logged through LogCapture. They also cover VerifyFile and
 * VerifyBytes, serial-number patching, firmware-block decoding, information-field lookups and
 * moves.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <zlib.h>

#include "StoreTestSupport.h"
#include "store/BirdFile.h"

using namespace tandril::birdtool;
using tandril::test::LogCapture;
using tandril::test::putFile;
using tandril::test::TempDir;

namespace {

// Turns a string into Bytes of its characters, without a terminating zero.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// `a` is taken by value, so the left operand of a concatenation is never altered.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A four-byte field in the same encoding that the block count and the block lengths use.
Bytes word(uint32_t value) {
    Bytes out;
    putWord(out, value);
    return out;
}

// One block as it sits in an image, with a length field that need not be honest.
Bytes rawBlock(uint8_t typeAndFlags, uint32_t claimedLength, const Bytes& data) {
    // The block header is five bytes, so a block with n data bytes takes n + 5 bytes of the image.
    return Bytes{typeAndFlags} + word(claimedLength) + data;
}

// A block whose data is `size` bytes of zeros, honestly declared.
Bytes plainBlock(uint8_t type, size_t size) {
    // plainBlock(9, 6) yields 11 bytes: the byte 9, the length 6 and six zeros.
    return rawBlock(type, static_cast<uint32_t>(size), Bytes(size, 0));
}

class BirdFileTest : public ::testing::Test {
protected:
    // Every call writes the same name, so each put replaces the file the previous put wrote.
    std::string put(const Bytes& bytes) { return putFile(dir, "test.bird", bytes); }
    // The path string is a temporary that lasts to the end of the full expression, so c_str stays
    // valid while the constructor runs; a failed load throws out of here.
    BirdFile load(const Bytes& bytes) { return BirdFile(put(bytes).c_str()); }

    // Loads `bytes` and expects every block to lie inside the image.
    BirdFile loadInBounds(const Bytes& bytes) {
        BirdFile bird = load(bytes);
        for (const BirdBlock& block : bird.blocks) {
            // Both ends are checked because these images are built to make the parser misjudge
            // where a block stops, while the load itself still succeeds.
            EXPECT_GE(block.data, bird.image.get());
            EXPECT_LE(block.data + block.length, bird.image.get() + bird.imageSize);
        }
        return bird;
    }

    TempDir dir;
};

TEST_F(BirdFileTest, WellFormedFileLoadsEveryBlockInFileOrder) {
    BirdWriter writer;
    writer.loader(0x10000000, patternBytes(40, 7))
        .firmware(0x1000, patternBytes(256, 8))
        .firmware(0x8000, patternBytes(100, 9), 5)
        .info("12345", "2.12.0", "0001ABCD", "Tandril 8I8O")
        .serialOffsets(0x10FC, 0x1010)
        .startAddress(0x20000400)
        .raw(3, {1, 2, 3}, 7)
        .raw(31, {});
    Bytes image = writer.image();
    // The capture starts before loading, so the debug lines written while the constructor parses
    // blocks are caught.
    LogCapture log(DEBUG_BirdFile);
    BirdFile bird = load(writer.file());
    // The offsets line prints decimal: 0x10FC is 4348 and 0x1010 is 4112. The model is shown
    // padded to 16 characters inside the brackets.
    for (const char* line : {"BIRDFILE:\t\t File reports 8 blocks\n",
                             "BIRDFILE: \t\tType Flags Length\n", "BIRDFILE:\t\t 01   05   104\n",
                             "BIRDFILE:\t\t \t[Tandril 8I8O    ]\n", "BIRDFILE:\t\t 1F   00   0\n",
                             "BIRDFILE: Offsets: Serial number: 4348, Descriptor: 4112\n"})
        EXPECT_NE(log.text().find(line), std::string::npos) << line << " in\n" << log.text();
    // A well-formed image must trigger neither the block-count nor the data-size mismatch message.
    EXPECT_EQ(log.text().find("mismatch"), std::string::npos) << log.text();

    EXPECT_EQ(bird.signature, BirdFile::BIRD_FILE_SIGNATURE);
    EXPECT_EQ(bird.version, BirdFile::BIRD_FILE_VERSION);
    // The loaded image must equal the writer's uncompressed image byte for byte.
    ASSERT_EQ(bird.imageSize, image.size());
    EXPECT_EQ(0, std::memcmp(bird.image.get(), image.data(), image.size()));
    // The checksum is the last four image bytes, assembled here most significant byte first.
    uint32_t checksum = (uint32_t(image[image.size() - 4]) << 24) |
                        (uint32_t(image[image.size() - 3]) << 16) |
                        (uint32_t(image[image.size() - 2]) << 8) | image[image.size() - 1];
    EXPECT_EQ(bird.fileChecksum, checksum);

    struct Expected {
        uint8_t type, flags;
        uint32_t length, address;
    };
    // Lengths count everything after the five-byte block header. Loader and firmware blocks carry
    // their four-byte address first (40 + 4 = 44, 256 + 4 = 260, 100 + 4 = 104). The information
    // block is 64 bytes, serial offsets 8 and the start address 4. Raw blocks keep exactly the
    // bytes given, down to none.
    const std::vector<Expected> expected = {
        {0, 0, 44, 0x10000000}, {1, 0, 260, 0x1000}, {1, 5, 104, 0x8000}, {4, 0, 64, 0},
        {2, 0, 8, 0},           {5, 0, 4, 0},        {3, 7, 3, 0},        {31, 0, 0, 0},
    };
    ASSERT_EQ(bird.blockCount, expected.size());
    ASSERT_EQ(bird.blocks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        const BirdBlock& block = bird.blocks[i];
        EXPECT_EQ(block.type, expected[i].type);
        EXPECT_EQ(block.flags, expected[i].flags);
        EXPECT_EQ(block.length, expected[i].length);
        EXPECT_EQ(block.address, expected[i].address);
        // Compares the whole stored data, address prefix included, with the writer's record of
        // that block.
        const Bytes& data = writer.blocks()[i].data;
        EXPECT_EQ(Bytes(block.data, block.data + block.length), data);
    }

    // FindBlocks returns BirdBlock values in file order; their data pointers still point into the
    // loaded image, as the comparison with blocks[2] shows.
    std::vector<BirdBlock> firmware = bird.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    EXPECT_EQ(firmware[0].address, 0x1000u);
    EXPECT_EQ(firmware[1].address, 0x8000u);
    EXPECT_EQ(firmware[1].data, bird.blocks[2].data);
    EXPECT_EQ(bird.FindBlocks(BirdFile::BLOCK_LOADER).size(), 1u);
    // No block has type 30, so the result is empty rather than an error.
    EXPECT_TRUE(bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(30)).empty());

    EXPECT_TRUE(bird.hasSerialOffsets);
    EXPECT_EQ(bird.serialNumberOffset, 0x10FCu);
    EXPECT_EQ(bird.descriptorOffset, 0x1010u);
    // The number is read as hex from the information block's text "0001ABCD", not from the
    // serial-offsets block.
    EXPECT_EQ(bird.GetSerialNumber(), 0x1ABCDu);
    EXPECT_TRUE(bird.ValidateSerialNumber(0x1ABCD));
    // Validation compares with that parsed value, so the value one higher is refused.
    EXPECT_FALSE(bird.ValidateSerialNumber(0x1ABCE));
    EXPECT_EQ(bird.GetVersion(), "2.12.0");
    EXPECT_TRUE(bird.ValidateModel("Tandril 8I8O"));
}

TEST_F(BirdFileTest, FileWithoutSerialOffsetsHasNone) {
    BirdFile bird = load(BirdWriter().firmware(0x1000, patternBytes(16)).file());
    EXPECT_FALSE(bird.hasSerialOffsets);
    EXPECT_EQ(bird.serialNumberOffset, 0u);
    EXPECT_EQ(bird.descriptorOffset, 0u);
    // Without a serial-offsets block there is nowhere to write, so the call reports failure.
    EXPECT_FALSE(bird.ReplaceSerialNumber(0x1A2B));
}

TEST_F(BirdFileTest, UnloadableFilesThrowAndSayWhy) {
    Bytes valid = BirdWriter().firmware(0x1000, patternBytes(300)).file();
    // Dropping the last ten bytes cuts the zlib stream short, so inflation cannot finish.
    Bytes truncated(valid.begin(), valid.end() - 10);
    Bytes badAdler = valid;
    // Flipping the final byte spoils the stream's trailing Adler-32 check value, while the
    // deflated data before it stays intact.
    badAdler.back() ^= 0xFF;
    struct Case {
        const char* name;
        Bytes file;
        const char* log;
    };
    // The first two cases stop short of the six header bytes. The next four pass the header but
    // fail in zlib. The last five inflate but hold a typed block shorter than its fixed layout,
    // which is fatal rather than skipped.
    const std::vector<Case> cases = {
        {"empty file", {}, "fewer than a bird header"},
        {"five bytes", text("bird\x01"), "fewer than a bird header"},
        {"header and nothing to inflate", text("bird\x01\x01"), "decompressing bird file"},
        {"body that is not zlib", text("bird\x01\x01") + text("plainly not deflated data"),
         "decompressing bird file"},
        {"truncated zlib stream", truncated, "decompressing bird file"},
        {"zlib stream with a bad check value", badAdler, "decompressing bird file"},
        {"loader block without a full address", BirdWriter().raw(0, Bytes(3)).file(),
         "fewer than the 4 of its layout"},
        {"firmware block without a full address", BirdWriter().raw(1, Bytes(3)).file(),
         "fewer than the 4 of its layout"},
        {"short start-address block", BirdWriter().raw(5, Bytes(3)).file(),
         "fewer than the 4 of its layout"},
        {"short serial-offsets block", BirdWriter().raw(2, Bytes(7)).file(),
         "fewer than the 8 of its layout"},
        {"short information block", BirdWriter().raw(4, Bytes(63)).file(),
         "fewer than the 64 of its layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(DEBUG_BirdFile);
        std::string path = put(c.file);
        try {
            BirdFile bird(path.c_str());
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            // what() is the same text for every cause; the specific cause is in the log and in the
            // attached Failure.
            EXPECT_STREQ(e.what(), "Failed to load bird data");
        }
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        // Bytes that would not load from a file are refused in memory too.
        EXPECT_FALSE(BirdFile::VerifyBytes(c.file.data(), c.file.size()));
    }
}

// The check applied to downloaded bytes before they are stored: header and load.
TEST_F(BirdFileTest, VerifyBytesAcceptsOnlyWhatLoadsFromAFile) {
    // Bytes accepted here must both pass VerifyFile's header check and survive a full load once
    // written out.
    const Bytes valid =
        BirdWriter().firmware(0x1000, patternBytes(300)).info("1", "1.0", "0001ABCD", "X").file();
    Bytes badVersion = valid;
    // Index 5 is the second of the two version bytes after the four-byte signature.
    badVersion[5] = 0;
    struct Case {
        const char* name;
        Bytes bytes;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"whole file", valid, true},
        {"other signature", text("BIRD") + Bytes(valid.begin() + 4, valid.end()), false},
        {"version byte zero", badVersion, false},
        {"wrapped in a prefix", text("HTTP/1.1 200 OK\r\n\r\n") + valid, false},
        {"three bytes", text("bir"), false},
        {"header only", Bytes(valid.begin(), valid.begin() + 6), false},
        {"cut short", Bytes(valid.begin(), valid.end() - 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BirdFile::VerifyBytes(c.bytes.data(), c.bytes.size()), c.passes);
        // The same verdict as the store gives the bytes once they are a file.
        const std::string path = put(c.bytes);
        // A file counts as loading only if the header check passes and the constructor does not
        // throw; VerifyBytes must give the same verdict in every case.
        bool loads = BirdFile::VerifyFile(path.c_str());
        if (loads) {
            try {
                BirdFile bird(path.c_str());
            } catch (const std::runtime_error&) {
                loads = false;
            }
        }
        EXPECT_EQ(loads, c.passes);
    }
    // A null pointer with zero length is refused.
    EXPECT_FALSE(BirdFile::VerifyBytes(nullptr, 0));
}

// A FIFO without a writer would block its reader for ever; a directory never loads.
TEST_F(BirdFileTest, AnythingButARegularFileIsRefusedWithoutOpeningIt) {
    const std::string fifo = dir.str() + "/fifo.bird";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.str() + "/link.bird";
    const std::string target = put(BirdWriter().firmware(0x1000, patternBytes(30)).file());
    // The link points at a valid file, to show that the regular-file check follows links.
    std::filesystem::create_symlink(target, link);

    // Run where a hang would show: bounded, and a writer set free a reader that blocked.
    auto bounded = [&](const std::function<bool()>& check) {
        // launch::async puts the check on its own thread, so the wait below can time out instead
        // of hanging the test.
        auto result = std::async(std::launch::async, check);
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "blocked on the FIFO";
            // Opening the write end releases a reader blocked opening the FIFO; O_NONBLOCK keeps
            // this open from blocking itself. Without the release, result.get() would wait on the
            // stuck thread.
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            close(fd);
        }
        return result.get();
    };
    LogCapture log(DEBUG_BirdFile);
    // Both the static check and the constructor must refuse the FIFO, and the log line shows the
    // refusal comes from the regular-file test.
    EXPECT_FALSE(bounded([&] { return BirdFile::VerifyFile(fifo.c_str()); }));
    EXPECT_FALSE(bounded([&] {
        try {
            BirdFile bird(fifo.c_str());
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }));
    EXPECT_TRUE(log.contains("BIRDFILE: Error - " + fifo + " is not a regular file")) << log.text();
    EXPECT_FALSE(BirdFile::IsRegularFile(fifo.c_str()));
    EXPECT_FALSE(BirdFile::IsRegularFile(dir.str().c_str()));
    // A path that does not exist also yields false rather than an error.
    EXPECT_FALSE(BirdFile::IsRegularFile((dir.str() + "/absent").c_str()));
    EXPECT_TRUE(BirdFile::IsRegularFile(link.c_str())) << "a link to a file is that file";
    EXPECT_TRUE(BirdFile::VerifyFile(link.c_str()));
}

TEST_F(BirdFileTest, MissingFileOrDirectoryIsNotFound) {
    // A directory logs the same not-found line as an absent path; the Failure reason for a
    // directory says it is not a regular file.
    for (const std::string& path : {dir.str() + "/absent.bird", dir.str()}) {
        LogCapture log(DEBUG_BirdFile);
        EXPECT_THROW(BirdFile(path.c_str()), std::runtime_error);
        EXPECT_TRUE(log.contains("BIRDFILE: BIRD file not found [" + path + "]")) << log.text();
    }
}

// Images whose block count, block lengths or trailing checksum do not add up still load, with the
// blocks parsed before the disagreement kept and a mismatch line logged.
TEST_F(BirdFileTest, ImagesThatDoNotAddUpLoadWithTheBlocksFound) {
    const Bytes block = plainBlock(9, 6);
    const Bytes checksum = word(0x01FFFFFF); // as a block header: type 1, length past any end
    struct Case {
        const char* name;
        Bytes image;
        uint32_t blocks;
        const char* log;
    };
    // With count 5 and two blocks, the checksum word is read as a third header whose length
    // overruns, so parsing stops at 2. In the checksum-less case the image is 4 + 11 = 15 bytes;
    // nothing remains after the count and the one block, and subtracting the four the checksum
    // needs gives the -4 in the message.
    const std::vector<Case> cases = {
        {"more blocks claimed than present", word(5) + block + block + checksum, 2,
         "mismatch in number of blocks. (2 != 5)"},
        {"fewer blocks claimed than present", word(1) + block + block + checksum, 2,
         "mismatch in number of blocks. (2 != 1)"},
        {"block running past the end", word(2) + block + rawBlock(9, 1000, Bytes(10)), 1,
         "mismatch in data size"},
        {"block length near 4 GiB", word(2) + block + rawBlock(9, 0xFFFFFFFF, Bytes(10)), 1,
         "mismatch in data size"},
        {"no checksum after the last block", word(1) + block, 1,
         "mismatch in data size. (-4 bytes remaining)"},
        {"bytes after the checksum", word(1) + block + checksum + Bytes{1, 2, 3}, 1,
         "mismatch in data size"},
        {"image too short for a block count", Bytes{0, 0}, 0, "mismatch in data size"},
        {"empty image", {}, 0, "mismatch in data size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(DEBUG_BirdFile);
        // None of these images may make the load throw, and loadInBounds also requires that no
        // kept block reaches past the image.
        BirdFile bird = loadInBounds(packFile(c.image));
        EXPECT_EQ(bird.blockCount, c.blocks);
        EXPECT_EQ(bird.blocks.size(), c.blocks);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

// A file whose image is `extra` bytes longer than 8 times its compressed body. Zeros
// hardly add to the compressed size, so growing them walks the image size onto the mark;
// when the compressed size flickers around it, a slightly different head is tried.
Bytes fileAroundCapacity(int extra) {
    // Trace: if the image is 300 bytes short of 8 × body + extra, missing is 300 and that many
    // zeros are added. Zeros barely grow the compressed body, so the next try lands on or near the
    // mark. If the correction would need a negative number of zeros, this head cannot reach the
    // mark and the next head size is tried.
    for (size_t headSize = 700; headSize < 800; ++headSize) {
        const Bytes head = patternBytes(headSize, 3);
        int64_t zeros = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            Bytes data = head;
            data.resize(head.size() + zeros, 0);
            BirdWriter writer;
            writer.firmware(0x1000, data);
            Bytes file = writer.file();
            // The body is everything after the six header bytes.
            int64_t body = static_cast<int64_t>(file.size()) - 6;
            int64_t missing = 8 * body + extra - static_cast<int64_t>(writer.image().size());
            if (missing == 0)
                return file;
            zeros += missing;
            if (zeros < 0)
                break;
        }
    }
    ADD_FAILURE() << "no file of that ratio found";
    return {};
}

// A file whose image is `imageSize` bytes: one uninterpreted block of zeros and the
// checksum, compressed as it is made, so that even an image at the size limit never
// sits whole in the test's memory.
Bytes zerosFile(uint64_t imageSize) {
    // 13 = four bytes of block count, one type byte, four of length and four of checksum, so the
    // single block holds imageSize - 13 bytes and the image totals imageSize. 0x1F is the raw
    // block type of the first test.
    const Bytes head = word(1) + Bytes{0x1F} + word(static_cast<uint32_t>(imageSize - 13));
    // The header: the signature and two nonzero version bytes.
    Bytes file = text("bird") + Bytes{1, 1};
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, Z_BEST_COMPRESSION), Z_OK);
    const Bytes zeros(1 << 20, 0);
    unsigned char out[1 << 16];
    // These zeros fill both the block's data and the four checksum bytes at the image's end.
    uint64_t left = imageSize - head.size();
    // Feeds one input chunk and drains the output. deflate is called again while it fills the
    // whole 64 KiB buffer, because a full buffer may mean more output is pending.
    auto feed = [&](const unsigned char* data, size_t size, int flush) {
        zs.next_in = const_cast<unsigned char*>(data);
        zs.avail_in = static_cast<uInt>(size);
        do {
            zs.next_out = out;
            zs.avail_out = sizeof out;
            deflate(&zs, flush);
            file.insert(file.end(), out, out + (sizeof out - zs.avail_out));
        } while (zs.avail_out == 0);
    };
    feed(head.data(), head.size(), Z_NO_FLUSH);
    while (left > 0) {
        // Chunks are at most 1 MiB. The last chunk is flushed with Z_FINISH, so deflate closes the
        // stream with its check value.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        left -= n;
        feed(zeros.data(), n, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
    // Frees zlib's state; every compressed byte is already in `file`.
    deflateEnd(&zs);
    return file;
}

// Any compression ratio loads, up to a fixed limit on the image, which stops a small
// file from inflating without end.
TEST_F(BirdFileTest, AnyCompressionRatioLoadsUpToTheImageLimit) {
    struct Case {
        const char* name;
        std::function<Bytes()> file;
        bool loads;
    };
    // Each case builds its file only when the loop reaches it, so only one large file exists at a
    // time.
    const Case cases[] = {
        {"eight to one", [] { return fileAroundCapacity(0); }, true},
        {"just above eight to one", [] { return fileAroundCapacity(1); }, true},
        {"a thousand to one", [] { return zerosFile(1 << 20); }, true},
        {"at the limit", [] { return zerosFile(BirdFile::kMaxImageSize); }, true},
        // A decompression bomb: about 64 KiB that would inflate beyond the limit.
        {"one byte beyond the limit", [] { return zerosFile(BirdFile::kMaxImageSize + 1ull); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = c.file();
        const std::string path = put(file);
        // A default-constructed BirdFile with path set and loaded through Load reports failure by
        // returning false and filling `failure` rather than by throwing.
        BirdFile bird;
        bird.path = path;
        EXPECT_EQ(bird.Load(), c.loads) << bird.failure.reason();
        if (c.loads) {
            EXPECT_EQ(bird.blockCount, 1u);
            // Subtracting 1 makes this require an image at least eight times the compressed body,
            // the ratio the first two cases are built around.
            EXPECT_GT(bird.imageSize, 8 * (file.size() - 6) - 1);
        } else {
            // A refused image leaves imageSize at zero.
            EXPECT_EQ(bird.imageSize, 0u);
            EXPECT_EQ(bird.failure.reason(),
                      path + ": the firmware image is larger than the 64 MiB limit");
        }
    }
}

TEST_F(BirdFileTest, FailuresCarryTheirReason) {
    const std::string missing = (dir.path() / "missing.bird").string();
    const std::string garbage = put(text("bird") + Bytes{1, 1} + text("not zlib"));
    struct Case {
        std::string path;
        std::string reason;
    };
    // zlib error -3 is Z_DATA_ERROR, which inflate returns for bytes that are not a valid deflate
    // stream.
    const Case cases[] = {
        {missing, "cannot open " + missing + ": No such file or directory"},
        {dir.str(), dir.str() + " is not a regular file"},
        {garbage, garbage + ": the firmware image does not decompress (zlib error -3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            BirdFile bird(c.path.c_str());
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            // FailureOf recovers the Failure carried by the exception, whose reason is more
            // specific than what().
            EXPECT_EQ(FailureOf(e).reason(), c.reason);
        }
    }
    // VerifyFile takes an optional Failure out-parameter; the same object is reused, and the
    // second call replaces its reason.
    Failure why;
    EXPECT_FALSE(BirdFile::VerifyFile(missing.c_str(), &why));
    EXPECT_EQ(why.reason(), "cannot open " + missing + ": No such file or directory");
    const std::string plain = put(text("not a bird file"));
    EXPECT_FALSE(BirdFile::VerifyFile(plain.c_str(), &why));
    EXPECT_EQ(why.reason(), plain + " is not a BIRD file");
}

TEST_F(BirdFileTest, SerialNumberGoesOnlyWhereAWholeFieldFitsAFirmwareImage) {
    struct Case {
        const char* name;
        uint32_t blockAddress, wordAt, textAt;
        bool result;
        int wordIndex, textIndex; // image index written, -1 for none
    };
    // A field fits when its whole width lies in the firmware image. With 256 bytes at 0x1000 the
    // image ends at 0x1100, so the four-byte word may start at 0x10FC at most and the 16-byte text
    // at 0x10F0. Offset 0 means no field. When the word fits but the text does not, the call
    // returns false yet still writes the word. The last four cases sit at the top of the 32-bit
    // address space, where offset plus width must not wrap past 4 GiB into range.
    const std::vector<Case> cases = {
        {"word in the last four bytes", 0x1000, 0x10FC, 0, true, 0xFC, -1},
        {"word one byte further", 0x1000, 0x10FD, 0, false, -1, -1},
        {"word at the first byte", 0x1000, 0x1000, 0, true, 0, -1},
        {"word before the image", 0x1000, 0x0FFE, 0, false, -1, -1},
        {"text in the last sixteen bytes", 0x1000, 0, 0x10F0, true, -1, 0xF0},
        {"text one byte further", 0x1000, 0, 0x10F1, false, -1, -1},
        {"word and text", 0x1000, 0x1080, 0x1010, true, 0x80, 0x10},
        {"text outside although the word fits", 0x1000, 0x1080, 0x2000, false, 0x80, -1},
        {"no offsets at all", 0x1000, 0, 0, false, -1, -1},
        {"word at the top of the address space", 0xFFFFFF00, 0xFFFFFFFC, 0, true, 0xFC, -1},
        {"word wrapping past 4 GiB", 0xFFFFFF00, 0xFFFFFFFD, 0, false, -1, -1},
        {"text at the top of the address space", 0xFFFFFF00, 0, 0xFFFFFFF0, true, -1, 0xF0},
        {"text wrapping past 4 GiB", 0xFFFFFF00, 0, 0xFFFFFFF1, false, -1, -1},
    };
    const Bytes original = patternBytes(256, 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BirdFile bird = load(BirdWriter()
                                 .firmware(c.blockAddress, original)
                                 .serialOffsets(c.wordAt, c.textAt)
                                 .file());
        EXPECT_EQ(bird.ReplaceSerialNumber(0x1A2B), c.result);

        Bytes expected = original;
        // The word is stored least significant byte first: 0x1A2B becomes 2B 1A 00 00.
        if (c.wordIndex >= 0)
            for (int i = 0; i < 4; ++i)
                expected[c.wordIndex + i] = Bytes{0x2B, 0x1A, 0x00, 0x00}[i];
        // The text is eight hex digits, each placed at every other byte of the 16-byte field; the
        // bytes between them keep their old values.
        if (c.textIndex >= 0)
            for (int i = 0; i < 8; ++i)
                expected[c.textIndex + 2 * i] = static_cast<uint8_t>("00001A2B"[i]);
        const BirdBlock& block = bird.blocks[0];
        // Image bytes start after the block's four address bytes.
        EXPECT_EQ(Bytes(block.data + 4, block.data + block.length), expected);
    }
}

TEST_F(BirdFileTest, ReplacingTheSerialNumberLogsTheOldWordAndSparesLoaders) {
    Bytes image = patternBytes(64, 5);
    // These bytes, read least significant first, give the old word 12345678 that the log reports.
    image[0x20] = 0x78, image[0x21] = 0x56, image[0x22] = 0x34, image[0x23] = 0x12;
    BirdFile bird = load(
        BirdWriter().loader(0x1000, image).firmware(0x1000, image).serialOffsets(0x1020, 0).file());
    LogCapture log(DEBUG_BirdFile);
    EXPECT_TRUE(bird.ReplaceSerialNumber(0x1A2B));
    EXPECT_TRUE(log.contains("BIRDFILE: updating serial number from 12345678 ==> 00001A2B"))
        << log.text();
    EXPECT_EQ(Bytes(bird.blocks[0].data + 4, bird.blocks[0].data + 68), image);
    // 0x24 is the four address bytes plus the offset 0x1020 - 0x1000 = 0x20.
    EXPECT_EQ(Bytes(bird.blocks[1].data + 0x24, bird.blocks[1].data + 0x28),
              (Bytes{0x2B, 0x1A, 0x00, 0x00}));
}

TEST_F(BirdFileTest, DecodingFollowsTheKeyStreamAndThePreviousPlainByte) {
    // Worked by hand: plain = scrambled ^ K[i] ^ previous plain.
    const unsigned key[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    // Raw type 1 builds a firmware block by hand: the address 0x1000, then three scrambled bytes.
    BirdFile bird = load(BirdWriter().raw(1, word(0x1000) + Bytes{0x11, 0x22, 0x33}).file());
    EXPECT_TRUE(bird.DecodeFirmwareBlocks(key));
    // The address bytes stay as written. The rest traces as 0x11 ^ 0x01 ^ 0 = 0x10, 0x22 ^ 0x02 ^
    // 0x10 = 0x30 and 0x33 ^ 0x03 ^ 0x30 = 0x00, with key bytes taken from K[0], highest byte
    // first.
    EXPECT_EQ(Bytes(bird.blocks[0].data, bird.blocks[0].data + 7),
              (Bytes{0x00, 0x00, 0x10, 0x00, 0x10, 0x30, 0x00}));
}

TEST_F(BirdFileTest, DecodingRestartsForEachFirmwareBlockAndSparesTheOthers) {
    const Fingerprint key = {0xA1B2C3D4, 0x01234567, 0x89ABCDEF, 0x0F1E2D3C};
    const Bytes first = patternBytes(100, 21), second = patternBytes(37, 22);
    const Bytes loader = patternBytes(50, 23);
    BirdWriter writer;
    writer.loader(0x100, loader)
        .firmware(0x1000, first)
        .info("1", "1.0", "00000001", "M")
        .firmware(0x2000, second)
        .scramble(key);
    BirdFile bird = load(writer.file());
    const BirdBlock& secondBlock = bird.blocks[3];
    // The second image's first byte depends on K[0] alone, not on the first image.
    EXPECT_EQ(secondBlock.data[4] ^ 0xA1, second[0]);

    EXPECT_TRUE(bird.DecodeFirmwareBlocks(key.data()));
    // The loader and the information block come out unchanged, and each block's address stays
    // readable after decoding.
    EXPECT_EQ(Bytes(bird.blocks[0].data + 4, bird.blocks[0].data + bird.blocks[0].length), loader);
    EXPECT_EQ(Bytes(bird.blocks[1].data + 4, bird.blocks[1].data + bird.blocks[1].length), first);
    EXPECT_EQ(Bytes(secondBlock.data + 4, secondBlock.data + secondBlock.length), second);
    EXPECT_EQ(bird.GetVersion(), "1.0");
    EXPECT_EQ(bird.blocks[1].address, 0x1000u);
}

TEST_F(BirdFileTest, ModelMatchesOnTheLengthOfTheGivenName) {
    struct Case {
        const char* field;
        const char* model;
        bool matches;
    };
    // The given name is compared case-sensitively over its own length only. A prefix or the empty
    // string matches; a longer name, a trailing space or a different case does not. Seventeen
    // characters fail even against a full sixteen-character field.
    const std::vector<Case> cases = {
        {"ABCD", "ABCD", true},
        {"ABCD", "ABC", true},
        {"ABCD", "ABCDE", false},
        {"ABCD", "", true},
        {"ABCD", "abcd", false},
        {"ABCD", "ABCD ", false},
        {"Tandril 8I8O", "Tandril 8I8O", true},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", true},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " / " + c.model);
        BirdFile bird = load(BirdWriter().info("1", "1", "00000001", c.field).file());
        EXPECT_EQ(bird.ValidateModel(c.model), c.matches);
    }
}

TEST_F(BirdFileTest, InformationFieldsAreReadWithinTheirWidth) {
    struct Case {
        const char* serial;
        unsigned number;
        const char* version;
        const char* versionText;
    };
    // The serial is read as at most eight hex digits, so later digits are ignored and non-hex text
    // gives 0. The version stops at the first space and after fifteen characters, so a leading
    // space leaves it empty.
    const std::vector<Case> cases = {
        {"0001ABCD", 0x1ABCD, "2.12.0", "2.12.0"},
        {"FFFFFFFF", 0xFFFFFFFF, "2.12 beta", "2.12"},
        {"1A2B", 0x1A2B, "1234567890ABCDEF", "1234567890ABCDE"},
        {"0001ABCD99999999", 0x1ABCD, "", ""},
        {"ZZZZZZZZ", 0, " leading", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        BirdFile bird = load(BirdWriter().info("1", c.version, c.serial, "M").file());
        EXPECT_EQ(bird.GetSerialNumber(), c.number);
        EXPECT_EQ(bird.GetVersion(), c.versionText);
    }
}

TEST_F(BirdFileTest, WithoutInformationBlockNothingMatches) {
    BirdFile bird = load(BirdWriter().firmware(0x1000, Bytes(8)).file());
    // With no information block every lookup falls back. The empty model, which matches whenever a
    // field exists, is refused here.
    EXPECT_EQ(bird.GetSerialNumber(), 0u);
    EXPECT_EQ(bird.GetVersion(), "");
    EXPECT_FALSE(bird.ValidateModel(""));
}

TEST_F(BirdFileTest, VerifyFileChecksOnlyTheHeader) {
    struct Case {
        const char* name;
        Bytes file;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"signature and version", text("bird\x01\x01"), true},
        {"any nonzero version", text("bird\x02\xFF") + text("not even zlib"), true},
        {"low version byte zero", text("bird\x01") + Bytes{0}, false},
        {"high version byte zero", text("bird") + Bytes{0, 1}, false},
        {"other signature", text("BIRD\x01\x01"), false},
        {"five bytes", text("bird\x01"), false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BirdFile::VerifyFile(put(c.file).c_str()), c.passes);
    }
    LogCapture log(DEBUG_BirdFile);
    std::string absent = dir.str() + "/absent.bird";
    EXPECT_FALSE(BirdFile::VerifyFile(absent.c_str()));
    EXPECT_TRUE(log.contains("BIRDFILE: Error - cannot open bird file: '" + absent + "'"));
}

TEST_F(BirdFileTest, MovingTransfersTheImageAndEmptiesTheSource) {
    // Copying is ruled out at compile time; a BirdFile can only be moved.
    static_assert(!std::is_copy_constructible_v<BirdFile>);
    static_assert(!std::is_copy_assignable_v<BirdFile>);
    BirdFile source = load(BirdWriter()
                               .firmware(0x1000, patternBytes(32))
                               .info("7", "3.1", "0000BEEF", "M")
                               .serialOffsets(0x1004, 0)
                               .file());
    const unsigned char* data = source.blocks[0].data;
    BirdFile target;
    target = std::move(source);
    // The block pointer is unchanged, so the move hands over the image buffer rather than copying
    // it.
    EXPECT_EQ(target.blocks[0].data, data);
    EXPECT_EQ(target.GetSerialNumber(), 0xBEEFu);
    EXPECT_TRUE(target.hasSerialOffsets);
    EXPECT_EQ(target.serialNumberOffset, 0x1004u);
    // The moved-to object keeps the serial offsets, so patching still succeeds.
    EXPECT_TRUE(target.ReplaceSerialNumber(0x1A2B));

    BirdFile constructed(std::move(target));
    // Three blocks: firmware, information and serial offsets.
    EXPECT_EQ(constructed.blockCount, 3u);
    EXPECT_EQ(constructed.GetVersion(), "3.1");

    // Both moved-from objects must be left empty, with no path, blocks, image or offsets.
    for (const BirdFile* empty : {&source, &target}) {
        EXPECT_TRUE(empty->path.empty());
        EXPECT_EQ(empty->blockCount, 0u);
        EXPECT_TRUE(empty->blocks.empty());
        EXPECT_EQ(empty->imageSize, 0u);
        EXPECT_FALSE(empty->hasSerialOffsets);
        EXPECT_EQ(empty->GetSerialNumber(), 0u);
    }
}

} // namespace
