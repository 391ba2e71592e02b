// Buffered files: modes, reads at the end, seeks inside and outside the file, sizes,
// line reads against the buffer size, and refusal of stale handles.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Tandril2/common/vFile.h"
#include "TestSupport.h"

namespace {

using tandril::test::TempDir;

// Each test gets its own TempDir in dir_; path joins a name onto it, and withContent also writes
// that name before returning it.
class FileTest : public ::testing::Test {
protected:
    std::string path(const char* name) { return (dir_.path() / name).string(); }
    std::string withContent(const char* name, const std::string& content) {
        std::string p = path(name);
        // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path reaches vFile_Open; binary mode keeps each "\n" as one byte.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    TempDir dir_;
};

TEST_F(FileTest, OpenRefusesBadRequests) {
    std::string existing = withContent("f", "x");
    // One slash plus vFILE_MAX_PATH letters makes vFILE_MAX_PATH + 1 characters, one more than the
    // constant.
    std::string longPath = "/" + std::string(vFILE_MAX_PATH, 'a');
    std::string directory = dir_.str();
    struct Case {
        const char* name;
        const char* path;
        uint32_t mode;
    };
    const Case cases[] = {
        {"null", nullptr, vFileModeRead},
        {"empty", "", vFileModeRead},
        {"modeThree", existing.c_str(), 3},
        {"tooLong", longPath.c_str(), vFileModeWrite},
        {"missingForRead", "/nonexistent/file", vFileModeRead},
        {"directory", directory.c_str(), vFileModeWrite},
    };
    // Every row must be refused with nullptr; the row's name is streamed so that a failing case
    // identifies itself.
    for (const Case& c : cases)
        EXPECT_EQ(vFile_Open(c.path, c.mode), nullptr) << c.name;
}

TEST_F(FileTest, ModesAllowOnlyTheirOperations) {
    std::string p = withContent("f", "line\n");
    struct Case {
        uint32_t mode;
        vErr read, write, readLine, printf, unbuffered;
    };
    // Columns follow the order of the calls below. Append mode answers vErrEOF, not vErrMode, for
    // both reads: reading is allowed there, but the position starts at the end of the five-byte
    // file. Read mode alone refuses SetUnbuffered.
    const Case cases[] = {
        {vFileModeRead, vErrNone, vErrMode, vErrNone, vErrMode, vErrMode},
        {vFileModeWrite, vErrMode, vErrNone, vErrMode, vErrNone, vErrNone},
        {vFileModeAppend, vErrEOF, vErrNone, vErrEOF, vErrNone,
         vErrNone}, // append opens at the end
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh "line\n", so the content checked after the loop comes from
        // the last row: append mode kept "line\n" and added "ab" and the printed 7, giving
        // "line\nab7".
        std::ofstream(p, std::ios::binary) << "line\n";
        vFile f = vFile_Open(p.c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        char buffer[16];
        size_t n;
        EXPECT_EQ(vFile_SetUnbuffered(f), c.unbuffered) << c.mode;
        EXPECT_EQ(vFile_Read(f, buffer, 1, &n), c.read) << c.mode;
        EXPECT_EQ(vFile_ReadLine(f, buffer, sizeof buffer, &n), c.readLine) << c.mode;
        EXPECT_EQ(vFile_Write(f, "ab", 2, &n), c.write) << c.mode;
        EXPECT_EQ(vFile_Printf(f, "%d", 7), c.printf) << c.mode;
        // Close takes the handle's address, and the next check shows it nulls the caller's handle.
        EXPECT_EQ(vFile_Close(&f), vErrNone);
        EXPECT_EQ(f, nullptr);
    }
    // What write and append mode left behind: write truncated, append added.
    std::ifstream in(p, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "line\nab7");
}

TEST_F(FileTest, ReadsAtTheEnd) {
    vFile f = vFile_Open(withContent("f", "abc").c_str(), vFileModeRead);
    ASSERT_NE(f, nullptr);
    char buffer[10];
    // count starts at 99 so that the checks prove each call overwrites it.
    size_t count = 99;
    // Asking for 10 bytes of a 3-byte file is a short read: vErrNone with count 3, not vErrEOF.
    EXPECT_EQ(vFile_Read(f, buffer, 10, &count), vErrNone);
    EXPECT_EQ(count, 3u);
    // A zero-byte read succeeds even at the end; only the next real read reports vErrEOF, with
    // count 0.
    EXPECT_EQ(vFile_Read(f, buffer, 0, &count), vErrNone);
    EXPECT_EQ(vFile_Read(f, buffer, 10, &count), vErrEOF);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(vFile_Read(f, nullptr, 10, &count), vErrParam);
    vFile_Close(&f);
}

TEST_F(FileTest, SeekStaysInsideTheFile) {
    vFile f = vFile_Open(withContent("f", "0123456789").c_str(), vFileModeRead);
    ASSERT_NE(f, nullptr);
    struct Case {
        int64_t offset;
        int origin;
        vErr result;
        uint64_t position; // afterwards
    };
    // Traced: 4 from the start gives 4, +2 from the current position gives 6, -6 gives 0, 0 from
    // the end gives 10; 11 and -1 are refused with vErrRange and the position stays 10; -10 from
    // the end gives 0; origin 3 is vErrParam; INT64_MAX from position 0 is vErrRange, not a wrap.
    const Case cases[] = {
        {4, 0, vErrNone, 4},          {2, 1, vErrNone, 6},   {-6, 1, vErrNone, 0},
        {0, 2, vErrNone, 10},         {1, 2, vErrRange, 10}, {-11, 2, vErrRange, 10},
        {-1, 0, vErrRange, 10},       {-10, 2, vErrNone, 0}, {3, 3, vErrParam, 0},
        {INT64_MAX, 1, vErrRange, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vFile_Seek(f, c.offset, c.origin), c.result) << c.offset << "/" << c.origin;
        uint64_t position = 0;
        EXPECT_EQ(vFile_GetPosition(f, &position), vErrNone);
        EXPECT_EQ(position, c.position) << c.offset << "/" << c.origin;
    }
    vFile_Close(&f);
}

TEST_F(FileTest, SizeKeepsThePosition) {
    vFile f = vFile_Open(withContent("f", std::string(1000, 'z')).c_str(), vFileModeRead);
    ASSERT_NE(f, nullptr);
    // After seeking to 123, GetSize must report all 1000 bytes and leave the position at 123.
    ASSERT_EQ(vFile_Seek(f, 123, 0), vErrNone);
    uint64_t size = 0, position = 0;
    EXPECT_EQ(vFile_GetSize(f, &size), vErrNone);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(vFile_GetPosition(f, &position), vErrNone);
    EXPECT_EQ(position, 123u);
    EXPECT_EQ(vFile_GetSize(f, nullptr), vErrParam);
    vFile_Close(&f);
}

TEST_F(FileTest, LinesAgainstTheBufferSize) {
    // 2046 letters plus the newline make 2047 bytes, which fill the 2048-byte buffer together with
    // the terminator, so this line comes back whole, newline included.
    std::string fits(2047, 'a');
    fits.back() = '\n';
    std::string longLine(3000, 'b');
    vFile f = vFile_Open(withContent("f", fits + longLine + "\nlast").c_str(), vFileModeRead);
    ASSERT_NE(f, nullptr);
    char buffer[2048];
    size_t length = 0;
    EXPECT_EQ(vFile_ReadLine(f, buffer, sizeof buffer, &length), vErrNone);
    EXPECT_EQ(std::string(buffer, length), fits);
    // The 3000-byte line does not fit: the call fills 2047 bytes, reports vErrOverrun and leaves
    // the rest for the next read.
    EXPECT_EQ(vFile_ReadLine(f, buffer, sizeof buffer, &length), vErrOverrun);
    EXPECT_EQ(std::string(buffer, length), longLine.substr(0, 2047));
    EXPECT_EQ(vFile_ReadLine(f, buffer, sizeof buffer, &length), vErrNone); // the rest of it
    // The remainder is 3000 - 2047 = 953 letters plus the newline, 954 bytes.
    EXPECT_EQ(length, 3000u - 2047u + 1u);
    EXPECT_EQ(vFile_ReadLine(f, buffer, sizeof buffer, &length), vErrNone); // no newline at the end
    EXPECT_STREQ(buffer, "last");
    // Past the last line, length is 0 and the buffer holds an empty string.
    EXPECT_EQ(vFile_ReadLine(f, buffer, sizeof buffer, &length), vErrEOF);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer, "");
    vFile_Close(&f);
}

TEST_F(FileTest, StaleHandlesAreRefused) {
    vFile f = vFile_Open(withContent("f", "x").c_str(), vFileModeRead);
    ASSERT_EQ(vFile_Close(&f), vErrNone);
    EXPECT_EQ(vFile_Close(&f), vErrParam); // already nulled
    EXPECT_FALSE(vVALIDFILE(nullptr));
    char buffer[8] = "keep";
    size_t length = 5;
    // buffer starts as "keep" and length as 5, so the checks below prove both are cleared.
    EXPECT_EQ(vFile_ReadLine(nullptr, buffer, sizeof buffer, &length), vErrParam);
    EXPECT_STREQ(buffer, ""); // emptied even for a bad handle
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(vFile_Write(nullptr, "x", 1, nullptr), vErrParam);
    EXPECT_EQ(vFile_Seek(nullptr, 0, 0), vErrParam);
}

TEST_F(FileTest, ExistsAndDelete) {
    std::string p = withContent("f", "x");
    EXPECT_TRUE(vFile_Exists(p.c_str()));
    std::string directory = dir_.str();
    // Exists is false for a directory, for null and for a missing name, so here it is true only
    // for the regular file.
    EXPECT_FALSE(vFile_Exists(directory.c_str()));
    EXPECT_FALSE(vFile_Exists(nullptr));
    EXPECT_FALSE(vFile_Exists(path("missing").c_str()));
    std::string longPath = "/" + std::string(vFILE_MAX_PATH, 'a');
    struct Case {
        const char* path;
        vErr result;
    };
    // Rows run in order: the first Delete removes the file, so the same path then gives
    // vErrNotFound; an overlong path gives vErrFileNameLength and a directory gives vErrIO.
    const Case cases[] = {
        {p.c_str(), vErrNone},       {p.c_str(), vErrNotFound},
        {nullptr, vErrParam},        {longPath.c_str(), vErrFileNameLength},
        {directory.c_str(), vErrIO},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vFile_Delete(c.path), c.result) << (c.path ? c.path : "null");
    EXPECT_FALSE(std::filesystem::exists(p));
}

} // namespace
