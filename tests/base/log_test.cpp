// The diagnostic log: which packages write, the cut of long lines, silence
// without a stream, and whole lines from concurrent writers; the library's trace
// switch and areas, on the standard output.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Log.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        Log::SetOutput(file_);
        // The package mask is set through static calls, so it carries from test to test; clearing
        // every bit here makes each test start with only package 0 writing.
        Log::DeactivatePackage(0xFFFFFFFF);
    }
    void TearDown() override {
        // The stream is detached before TearDown closes the file, so a later log call cannot reach
        // a closed FILE.
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(0xFFFFFFFF);
        std::fclose(file_);
    }
    // Flushes, rewinds and reads to the end, so each call returns everything written since SetUp,
    // not only what is new; the packages test relies on this when it compares two sizes.
    std::string written() {
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            text.append(buffer, n);
        return text;
    }
    FILE* file_ = nullptr;
};

// The steps add up: what one step activates or deactivates stays for the following ones, so step 4
// writes only because step 3 activated DEBUG_BirdFile, and step 7 turns it off again. Step 8
// activates 0x10000, which makes DEBUG_APP write, so that mask shares a bit with DEBUG_APP.
TEST_F(LogTest, PackagesDecideWhatIsWritten) {
    struct Step {
        uint32_t activate;
        uint32_t deactivate;
        uint32_t package;
        bool written;
    };
    const Step steps[] = {
        {0, 0, 0, true}, // package 0 always writes
        {0, 0, DEBUG_BirdFile, false},
        {DEBUG_BirdFile, 0, DEBUG_BirdFile, true},
        {0, 0, DEBUG_BirdFile | DEBUG_APP, true}, // any shared bit
        {0, 0, DEBUG_APP, false},
        {0xFFFF, 0, DEBUG_APP, false}, // a mask without the bit
        {0, DEBUG_BirdFile, DEBUG_BirdFile, false},
        {0x10000, 0, DEBUG_APP, true},
        {0, 0, DEBUG_iMXSerial, false},
    };
    for (const Step& s : steps) {
        Log::ActivatePackage(s.activate);
        Log::DeactivatePackage(s.deactivate);
        std::string before = written();
        Log::log(s.package, "line %u\n", s.package);
        std::string after = written();
        // A step counts as written only if the file grew; the hex package value names the failing
        // step.
        EXPECT_EQ(after.size() > before.size(), s.written) << std::hex << s.package;
    }
}

// Log::log adds no line break, so the second call continues "ab"; of the 3000 'y' characters only
// the first 2047 come out.
TEST_F(LogTest, NoLineBreakAddedAndLongLinesCut) {
    Log::log(0, "a%s", "b");
    std::string text(3000, 'y');
    Log::log(0, "%s", text.c_str());
    EXPECT_EQ(written(), "ab" + text.substr(0, 2047));
}

// Without a stream the text is dropped, not held back: attaching the file again does not bring
// "dropped" into it.
TEST_F(LogTest, NoStreamWritesNothing) {
    Log::SetOutput(nullptr);
    Log::log(0, "dropped\n");
    Log::SetOutput(file_);
    EXPECT_EQ(written(), "");
}

// Two threads each write 2000 lines of 100 characters plus a newline, 101 bytes, so the file must
// hold 2 * 2000 * 101 = 404000 bytes. Stepping through it in 101-byte slices succeeds only if
// neither thread's text was split by the other's.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
    Log::ActivatePackage(DEBUG_ServerComm);
    constexpr int kLines = 2000;
    auto writer = [](char c) {
        std::string body(100, c);
        for (int i = 0; i < kLines; ++i)
            Log::log(DEBUG_ServerComm, "%s\n", body.c_str());
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    std::string text = written();
    ASSERT_EQ(text.size(), 2u * kLines * 101);
    for (size_t at = 0; at < text.size(); at += 101) {
        std::string line = text.substr(at, 101);
        EXPECT_TRUE(line == std::string(100, 'a') + "\n" || line == std::string(100, 'b') + "\n")
            << at;
    }
}

// Points the standard output at a temporary file for the test's lifetime.
class StdoutCapture {
public:
    // stdout is flushed before fd 1 is redirected, so text buffered earlier still reaches the real
    // output. dup keeps the original descriptor in saved_, and dup2 points fd 1 at the temporary
    // file.
    StdoutCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(STDOUT_FILENO);
        if (file_ != nullptr)
            dup2(fileno(file_), STDOUT_FILENO);
    }
    ~StdoutCapture() {
        restore();
        if (file_ != nullptr)
            std::fclose(file_);
    }
    // restore runs first and flushes stdout into the file, so the read sees everything traced;
    // after text(), standard output is the real one again.
    std::string text() {
        restore();
        std::string text;
        char buffer[4096];
        std::rewind(file_);
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            text.append(buffer, n);
        return text;
    }

private:
    // saved_ is set to -1 once restored, so the call from text() and the one from the destructor
    // put fd 1 back only once.
    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
};

// vTrace reaches standard output only when vTandrilDebuggingEnable is on and the level shares a
// bit with the area; vTrace_IsActive has to agree with what was actually printed. The globals are
// reset at the end so later tests run with tracing off.
TEST(TraceTest, SwitchAndAreaDecideWhatReachesStandardOutput) {
    struct Case {
        bool enable;
        uint32_t level;
        uint32_t area;
        bool written;
    };
    const Case cases[] = {
        {false, 0xFFFFFFFF, vTRACE_LINK, false}, // the switch off silences every area
        {true, 0, vTRACE_LINK, false},
        {true, vTRACE_LINK, vTRACE_LINK, true},
        {true, vTRACE_LINK, vTRACE_PACKETS, false},
        {true, vTRACE_USB | vTRACE_DISCOVERY, vTRACE_USB, true},
        {true, vTRACE_USB | vTRACE_DISCOVERY, vTRACE_MULTICAST, false},
    };
    Log::DeactivatePackage(0xFFFFFFFF); // the tool's packages play no part
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enable << " " << std::hex << c.level << " " << c.area);
        vTandrilDebuggingEnable = c.enable;
        vTandrilDebuggingLevel = c.level;
        StdoutCapture capture;
        EXPECT_EQ(vTrace_IsActive(c.area), c.written);
        vTrace(c.area, "vLink_Start(%d)\n", 7);
        EXPECT_EQ(capture.text(), c.written ? "vLink_Start(7)\n" : "");
    }
    vTandrilDebuggingEnable = false;
    vTandrilDebuggingLevel = 0;
}

} // namespace
