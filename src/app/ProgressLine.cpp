/*
 * Draws the terminal progress line. update stores the latest counts and decides whether a redraw
 * is due; render turns the stored counts into one line padded to the width. The free helpers
 * format byte counts and durations and find the terminal's width. render reads the phase start,
 * counts and baseline that update keeps, and marks the line drawn, so update's next answer waits
 * for kInterval.
 */
#include "app/ProgressLine.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Rate and time left are shown only once this much of a phase has passed: the first
// moments of a transfer say nothing about its speed.
constexpr double kRateAfterSeconds = 0.2;
// The bar appears only when at least kMinBar columns are left, and it is never wider than kMaxBar.
constexpr int kMinBar = 10;
constexpr int kMaxBar = 40;
// Spinner frames differ in length; the line keeps its shape.
constexpr int kFrameColumns = 5;

// Formats up to three doubles into 64 characters, and snprintf cuts any longer result; arguments
// the format does not use are ignored.
std::string printed(const char* format, double a, double b = 0, double c = 0) {
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// "0:42", "12:05", "1:02:03".
std::string duration(uint64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(
            text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
            static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    return text;
}

} // namespace

std::string ByteCount(uint64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    return printed("%.1f", value) + " " + units[unit];
}

int TerminalWidth(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    // COLUMNS is used when the ioctl fails, as when fd is no terminal; a value that is not a
    // positive number falls through to 0.
    if (const char* columns = std::getenv("COLUMNS")) {
        const int value = std::atoi(columns);
        if (value > 0)
            return value;
    }
    return 0;
}

bool ProgressLine::update(const char* phase, uint64_t done, uint64_t total, Clock::time_point now) {
    const std::string name = phase != nullptr ? phase : "";
    // A new phase name, or done going back, resets the rate baseline; clearing drawn_ makes the
    // next line due at once.
    if (name != phase_ || done < done_) {
        phase_ = name;
        start_ = now;
        startDone_ = done;
        drawn_ = false;
    }
    done_ = done;
    total_ = total;
    return !drawn_ || (total > 0 && done >= total) || now - lastDrawn_ >= kInterval;
}

std::string ProgressLine::render(int width, Clock::time_point now, const char* frame) {
    drawn_ = true;
    lastDrawn_ = now;
    // One column is kept free so the line never reaches the last column, where it would wrap.
    const int columns = (width > 0 ? width : kDefaultWidth) - 1;

    std::string head = phase_ + "  " + ByteCount(done_);
    std::string percent;
    if (total_ > 0) {
        head += " of " + ByteCount(total_);
        const uint64_t shown = std::min<uint64_t>(done_, total_);
        // The percent comes from integer division and truncates, so 999 of 1000 shows 99%; done is
        // capped at total, so it never passes 100%.
        percent = printed("  %3.0f%%", static_cast<double>(shown * 100 / total_));
    } else if (frame != nullptr) {
        head +=
            "  " + std::string(frame) +
            std::string(kFrameColumns - std::min<size_t>(std::strlen(frame), kFrameColumns), ' ');
    }
    std::string rate, left;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // The rate counts only the bytes since the phase began: 2 MiB in 4 s gives "512.0 KiB/s". The
    // time left is the remaining bytes over that rate.
    if (seconds >= kRateAfterSeconds && done_ > startDone_) {
        const double perSecond = static_cast<double>(done_ - startDone_) / seconds;
        rate = "  " + ByteCount(static_cast<uint64_t>(perSecond)) + "/s";
        if (total_ > done_)
            left = "  " + duration(static_cast<uint64_t>((total_ - done_) / perSecond)) + " left";
    }
    // What does not fit goes, the least telling first: the rate, then the time left.
    auto length = [&] {
        return static_cast<int>(head.size() + percent.size() + rate.size() + left.size());
    };
    if (length() > columns)
        rate.clear();
    if (length() > columns)
        left.clear();
    std::string bar;
    // With width 80, columns is 79; text of 50 leaves room 26, which the bar cuts to kMaxBar, 40,
    // only when room exceeds it.
    const int room = columns - length() - 3; // " [" and "]"
    if (total_ > 0 && room >= kMinBar) {
        const int barWidth = std::min(room, kMaxBar);
        // With 500 of 1000 and a bar width of 20, filled is 10, giving ten '=' then '>' and 9
        // spaces; a full bar has no '>'.
        const int filled =
            static_cast<int>(static_cast<double>(std::min(done_, total_)) / total_ * barWidth);
        bar = " [" + std::string(filled, '=') +
              (filled < barWidth ? ">" + std::string(barWidth - filled - 1, ' ') : "") + "]";
    }
    std::string line = head + percent + bar + rate + left;
    // A line still too long without rate and time left is cut to the columns.
    if (static_cast<int>(line.size()) > columns)
        line.resize(static_cast<size_t>(std::max(columns, 0)));
    // Padded to the width, a line covers whatever a longer one before it left.
    line.resize(static_cast<size_t>(std::max(columns, 0)), ' ');
    return line;
}
