// What a fleet update prints on standard output: JSON events, one line per module per
// phase change, or (on a terminal) a live line per module that is redrawn in place;
// the last two end with a summary table. Not thread-safe: the caller serialises.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Events.h"

namespace tandril::fleet {

enum class OutputMode { Json, Lines, Live };
const char* outputModeName(OutputMode mode);

class Console {
public:
    Console(OutputMode mode, std::FILE* out) : mode_(mode), out_(out) {}

    // Modules of the run, in the order of their live lines; called again as more are found.
    void start(const std::vector<FleetModule>& modules);
    // A phase change (`progress` false) or a new byte count within the same phase.
    void event(const Event& event, bool progress);
    // Ends the live display and prints the summary table (not in JSON mode).
    void finish(const std::vector<Outcome>& outcomes);

    // The summary table for these outcomes.
    static std::string summary(const std::vector<Outcome>& outcomes);

private:
    struct Line {
        std::string model;
        Phase phase = Phase::Connect;
        bool started = false;
        uint64_t done = 0;
        uint64_t total = 0;
        Clock::time_point phaseStart;
        std::string reason;
    };
    std::string liveText(uint32_t serial, const Line& line) const;
    void redraw(bool force);

    OutputMode mode_;
    std::FILE* out_;
    std::vector<uint32_t> order_;
    std::map<uint32_t, Line> lines_;
    std::map<uint32_t, uint64_t> lastJsonBytes_;
    size_t drawnLines_ = 0;
    std::chrono::steady_clock::time_point lastDraw_{};
};

} // namespace tandril::fleet
