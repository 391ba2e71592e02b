// The console display: messages to the standard output and error streams, progress
// bar and spinner redrawn in place, but only when the standard output is a terminal.
// With counts (progress_counts) the bar or spinner becomes a ProgressLine: phase,
// bytes, percent, rate and time left in the terminal's width. Bars and lines are
// drawn at most every ProgressLine::kInterval (the last one always).
#pragma once

#include "app/ProgressLine.h"
#include "updater/UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
public:
    static constexpr int kBarWidth = 69;   // "=" characters of a full bar without label
    static constexpr int kClearWidth = 88; // columns blanked when a line is cleared
    static constexpr int kSpinnerFrames = 8;

    // Makes the standard output and error streams unbuffered so partial lines
    // (progress, spinner) appear at once.
    CLI_Display();

    // Nothing to draw when starting; ending clears the line.
    void display_progress(bool show) override;
    // "[====>   ] ( 50% ) ", after " (label) " when a label is given; the fraction is
    // held to 0.0..1.0. A label over 64 characters leaves a bar of one column; a
    // terminal narrower than the line gets a shorter bar.
    void update_progress(double fraction, const char* label) override;
    // Shows the next frame (shared by all spinners of the process), or clears the line.
    void update_spinner(bool on, const char* label) override;
    void progress_counts(const char* phase, uint64_t done, uint64_t total) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

private:
    static bool drawing();
    void clear_line();
    // Draws the line for the counts just given, when it is due; false without counts.
    bool draw_counts(const char* frame);
    static int spinner_frame; // next frame, shared process-wide

    ProgressLine line;
    bool countsGiven = false; // counts came since the last bar, spinner or line
    bool countsDue = false;
    bool barDrawn = false; // a bare bar was drawn since progress began
    ProgressLine::Clock::time_point lastBar{};
};
