// The one-line progress of a transfer on a terminal: its phase, bytes done of the
// total, percent, a bar, rate and time left, fitted to the terminal's width and due at
// most every kInterval, so a fast transfer does not spend its time redrawing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{100};
    // Width used when the terminal's is not known.
    static constexpr int kDefaultWidth = 80;

    // Takes the latest counts (total 0: not known). A new phase, or counts that went
    // back, start the rate afresh. True when a line is due: the first of a phase, the
    // one that reaches the total, or one kInterval after the last line drawn.
    bool update(const char* phase, uint64_t done, uint64_t total, Clock::time_point now);
    // The line for the counts last taken, in fewer than `width` columns (0: not known)
    // so that it never wraps; `frame` (a spinner frame, may be null) follows the counts
    // while the total is not known. Marks the line drawn at `now`.
    std::string render(int width, Clock::time_point now, const char* frame);
    // Forgets the phase: the next counts start a new line.
    void reset() { phase_.clear(); }

private:
    std::string phase_;
    uint64_t done_ = 0;
    uint64_t total_ = 0;
    uint64_t startDone_ = 0;
    Clock::time_point start_{};
    Clock::time_point lastDrawn_{};
    bool drawn_ = false;
};

// The columns of the terminal on `fd` (TIOCGWINSZ), else the COLUMNS variable, else 0.
int TerminalWidth(int fd);

// A byte count for people: "512 B", "1.5 KiB", "12.0 MiB".
std::string ByteCount(uint64_t bytes);
