// The console display: the exact progress bar and spinner on a terminal, nothing
// of them when the output is not a terminal, and the message routing and muting
// shared by every display.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingDisplay.h"
#include "TestSupport.h"
#include "app/CLI_Display.h"

namespace {

using tandril::test::PtyPair;
using tandril::test::TempDir;

// Points the standard output at `fd` for the lifetime of the object.
class StdoutTo {
public:
    explicit StdoutTo(int fd) : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        dup2(fd, STDOUT_FILENO);
    }
    ~StdoutTo() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

std::string drain(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string text;
    char buffer[1024];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    fcntl(fd, F_SETFL, flags);
    return text;
}

// What `draw` writes to a terminal `columns` wide (0: a terminal that does not say).
template <class Draw> std::string onTerminal(Draw draw, unsigned short columns = 0) {
    PtyPair pty;
    winsize size{};
    size.ws_col = columns;
    ioctl(pty.slave(), TIOCSWINSZ, &size);
    unsetenv("COLUMNS");
    CLI_Display display;
    {
        StdoutTo redirect(pty.slave());
        draw(display);
    }
    return drain(pty.master());
}

std::string bar(int filled, int spaces, const char* percent) {
    return "\r[" + std::string(filled, '=') + ">" + std::string(spaces, ' ') + "] (" + percent +
           "% ) ";
}

const std::string kClear = "\r" + std::string(88, ' ') + "\r";

TEST(ProgressBar, DrawnOnTerminal) {
    const std::string longLabel(70, 'L');
    struct Case {
        double fraction;
        const char* label;
        std::string drawn;
    };
    const Case cases[] = {
        {0.0, nullptr, bar(0, 68, "  0")},
        {0.5, nullptr, bar(34, 34, " 50")}, // 34.5 is cut to 34
        {0.999, nullptr, bar(68, 0, " 99")},
        {1.0, nullptr, bar(69, 1, "100")}, // full bar keeps one space before "]"
        {0.5, "abc",
         "\r (abc) [" + std::string(31, '=') + ">" + std::string(30, ' ') + "] ( 50% ) "},
        {1.5, nullptr, bar(69, 1, "100")},  // past the end is drawn full
        {-0.5, nullptr, bar(0, 68, "  0")}, // before the start is drawn empty
        {1.0, longLabel.c_str(), "\r (" + longLabel + ") [=> ] (100% ) "}, // one column left
    };
    for (const Case& c : cases)
        EXPECT_EQ(onTerminal([&](CLI_Display& d) { d.update_progress(c.fraction, c.label); }),
                  c.drawn)
            << c.fraction;
}

TEST(ProgressBar, EndClearsTheLineAndStartDrawsNothing) {
    EXPECT_EQ(onTerminal([](CLI_Display& d) { d.display_progress(true); }), "");
    EXPECT_EQ(onTerminal([](CLI_Display& d) { d.display_progress(false); }), kClear);
}

TEST(Spinner, FramesCycleAcrossSpinnersAndClear) {
    std::string drawn = onTerminal([](CLI_Display& d) {
        d.update_spinner(false, nullptr); // clearing does not advance the frame
        for (int i = 0; i < 5; ++i)
            d.update_spinner(true, nullptr);
        CLI_Display other; // a later spinner continues where the last one stopped
        for (int i = 0; i < 4; ++i)
            other.update_spinner(true, nullptr);
        other.update_spinner(true, "Downloading");
    });
    std::string want = kClear;
    for (const char* frame : {".", "..", "...", "....", ".....", "....", "...", "..", "."})
        want += std::string("\r ") + frame + "      \r";
    want += "\r (Downloading) ..      \r";
    EXPECT_EQ(drawn, want);
}

TEST(NotATerminal, OnlyMessagesReachTheOutput) {
    TempDir dir;
    std::string path = (dir.path() / "out").string();
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
        CLI_Display display;
        StdoutTo redirect(fd);
        display.display_progress(true);
        display.update_progress(0.5, nullptr);
        display.update_spinner(true, "Downloading");
        display.progress_counts("Downloading", 100, 0);
        display.update_spinner(true, "Downloading");
        display.progress_counts("Updating", 100, 200);
        display.update_progress(0.5, nullptr);
        display.update_spinner(false, nullptr);
        display.message(UpdaterDisplayInterface::LEVEL_INFO, "Transferring %d blocks", 12);
        display.display_progress(false);
    }
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(drain(fd), "Transferring 12 blocks\n");
    close(fd);
}

class MessageRouting : public ::testing::Test {
protected:
    RecordingDisplay display;
};

TEST_F(MessageRouting, LevelsPickTheStream) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "info %s", "a");
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "error %d", 2);
    display.message(static_cast<UpdaterDisplayInterface::Level>(7), "other");
    EXPECT_EQ(display.info, (std::vector<std::string>{"info a", "other"}));
    EXPECT_EQ(display.errors, std::vector<std::string>{"error 2"});
}

TEST_F(MessageRouting, LongTextsAreCut) {
    std::string text(3000, 'x');
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", text.c_str());
    ASSERT_EQ(display.info.size(), 1u);
    EXPECT_EQ(display.info[0], text.substr(0, 2047));
}

TEST_F(MessageRouting, MutingSilencesBothLevelsUntilUnmuted) {
    display.mute_messages(true);
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "hidden");
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "hidden");
    EXPECT_TRUE(display.info.empty());
    EXPECT_TRUE(display.errors.empty());
    display.mute_messages(false);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "shown");
    EXPECT_EQ(display.errors, std::vector<std::string>{"shown"});
}

// The drawn lines of terminal output: the texts between carriage returns, without
// the blank ones that clear a line.
std::vector<std::string> drawnLines(const std::string& output) {
    std::vector<std::string> drawn;
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find('\r', start);
        if (end == std::string::npos)
            end = output.size();
        const std::string part = output.substr(start, end - start);
        if (part.find_first_not_of(' ') != std::string::npos)
            drawn.push_back(part);
        start = end + 1;
    }
    return drawn;
}

// However often a transfer reports, a terminal gets a line or bar about every tenth of
// a second (and the last one), each within the terminal's width.
TEST(ProgressOnTerminal, RedrawsAreBoundedAndFitTheWidth) {
    struct Case {
        const char* name;
        bool counts; // counts given: the line; otherwise the bare bar
        unsigned short columns;
    };
    const Case cases[] = {
        {"line, 132 columns", true, 132}, {"line, 80 columns", true, 80},
        {"line, 40 columns", true, 40},   {"line, 24 columns", true, 24},
        {"bar, 80 columns", false, 80},   {"bar, 50 columns", false, 50},
    };
    constexpr uint64_t kPiece = 256;
    constexpr uint64_t kTotal = 4096 * 1024 * kPiece; // never reached before the end
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t pieces = 0;
        const auto start = std::chrono::steady_clock::now();
        const std::string output = onTerminal(
            [&](CLI_Display& d) {
                d.display_progress(true);
                // Pieces as fast as they come for a third of a second, then the last one.
                while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(350)) {
                    if (c.counts)
                        d.progress_counts("Updating", pieces * kPiece, kTotal);
                    d.update_progress(static_cast<double>(pieces * kPiece) / kTotal, nullptr);
                    ++pieces;
                }
                if (c.counts)
                    d.progress_counts("Updating", kTotal, kTotal);
                d.update_progress(1.0, nullptr);
                d.display_progress(false);
            },
            c.columns);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const std::vector<std::string> drawn = drawnLines(output);
        ASSERT_GE(drawn.size(), 2u) << output;
        EXPECT_LE(drawn.size(), static_cast<size_t>(elapsed / std::chrono::milliseconds(100)) + 2)
            << pieces << " pieces";
        for (const std::string& line : drawn)
            EXPECT_LT(line.size(), c.columns) << "[" << line << "]";
        if (c.counts) {
            EXPECT_EQ(drawn.front().rfind("Updating  ", 0), 0u) << drawn.front();
            if (c.columns >= 40) {
                EXPECT_NE(drawn.back().find("1.0 GiB of 1.0 GiB  100%"), std::string::npos)
                    << drawn.back();
            }
        } else {
            EXPECT_NE(drawn.back().find("(100% )"), std::string::npos) << drawn.back();
        }
    }
}

TEST(ProgressOnTerminal, UnknownTotalShowsBytesAndTheSpinner) {
    const std::string output = onTerminal(
        [](CLI_Display& d) {
            d.progress_counts("Downloading", 1536, 0);
            d.update_spinner(true, "Downloading");
        },
        80);
    const std::vector<std::string> drawn = drawnLines(output);
    ASSERT_EQ(drawn.size(), 1u) << output;
    EXPECT_EQ(drawn[0].rfind("Downloading  1.5 KiB  .", 0), 0u) << drawn[0];
    EXPECT_EQ(drawn[0].find('%'), std::string::npos) << drawn[0];
}

// The line's parts at a known pace: counts taken two seconds apart.
TEST(ProgressLineText, PartsGoInOrderOfWorthAsTheWidthShrinks) {
    using Clock = ProgressLine::Clock;
    struct Case {
        int width;
        std::string line; // without the padding
    };
    const Case cases[] = {
        {100, "Updating  512.0 KiB of 1.0 MiB   50% [==================>                 ]  "
              "128.0 KiB/s  0:04 left"},
        {80, "Updating  512.0 KiB of 1.0 MiB   50% [========>       ]  128.0 KiB/s  0:04 left"},
        {0, "Updating  512.0 KiB of 1.0 MiB   50% [========>       ]  128.0 KiB/s  0:04 left"},
        // Too narrow for everything: the rate goes first, then the bar, then the time left.
        {60, "Updating  512.0 KiB of 1.0 MiB   50%  0:04 left"},
        {45, "Updating  512.0 KiB of 1.0 MiB   50%"},
        {38, "Updating  512.0 KiB of 1.0 MiB   50%"},
        {20, "Updating  512.0 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        ProgressLine line;
        const Clock::time_point start{};
        EXPECT_TRUE(line.update("Updating", 256 * 1024, 1024 * 1024, start));
        EXPECT_TRUE(
            line.update("Updating", 512 * 1024, 1024 * 1024, start + std::chrono::seconds(2)));
        std::string text = line.render(c.width, start + std::chrono::seconds(2), nullptr);
        const size_t columns = static_cast<size_t>((c.width > 0 ? c.width : 80) - 1);
        EXPECT_EQ(text.size(), columns);
        text.erase(text.find_last_not_of(' ') + 1);
        EXPECT_EQ(text, c.line);
    }
}

TEST(MutedConsole, ProgressStillDraws) {
    std::string drawn = onTerminal([](CLI_Display& d) {
        d.mute_messages(true);
        d.update_progress(0.0, nullptr);
    });
    EXPECT_EQ(drawn, bar(0, 68, "  0"));
}

} // namespace
