/*
 * Renders fleet update events in one of three modes. Json writes each event as a JSON line and
 * thins byte progress. Lines writes one timestamped line per phase change. Live keeps a Line per
 * serial and rewrites the whole block of module lines in place with terminal escapes, in the order
 * start recorded. finish forces a last redraw and appends the summary table in the two text modes.
 * Every write is flushed so a reader sees it at once.
 */
#include "Console.h"

namespace tandril::fleet {
namespace {

// Live lines are redrawn at most this often for byte counts (phase changes at once).
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// A JSON progress event is written each time another tenth of the bytes is done.
constexpr uint64_t kJsonProgressSteps = 10;

// A reason wins over the byte count: a reason "timeout" gives ": timeout", otherwise a total of
// 4096 gives " 4096 bytes", otherwise the text is empty.
std::string detailOf(const Event& event) {
    if (!event.reason.empty())
        return ": " + event.reason;
    if (event.bytesTotal != 0)
        return " " + std::to_string(event.bytesTotal) + " bytes";
    return "";
}

} // namespace

const char* outputModeName(OutputMode mode) {
    switch (mode) {
    case OutputMode::Json:
        return "json";
    case OutputMode::Lines:
        return "lines";
    case OutputMode::Live:
        return "live";
    }
    return "unknown";
}

// Appends to order_ on each call, so modules found later get lines below those already drawn. The
// model is kept for the "waiting" text until the module's first event, and the forced redraw shows
// new lines at once.
void Console::start(const std::vector<FleetModule>& modules) {
    for (const FleetModule& module : modules) {
        order_.push_back(module.serial);
        lines_[module.serial].model = module.modelName;
    }
    redraw(true);
}

void Console::event(const Event& event, bool progress) {
    if (mode_ == OutputMode::Json) {
        if (progress) {
            // Progress thinned to steps of a tenth, so a fast link does not flood the reader.
            const uint64_t step =
                event.bytesTotal == 0 ? 0 : event.bytesDone * kJsonProgressSteps / event.bytesTotal;
            // last starts at 0 and every phase change resets it to 0, so progress still within the
            // first tenth is not written. Example: 350 of 1000 bytes gives step 3, and a following
            // 390 of 1000 also gives 3 and is dropped.
            uint64_t& last = lastJsonBytes_[event.serial];
            if (step == last)
                return;
            last = step;
        } else {
            lastJsonBytes_[event.serial] = 0;
        }
        std::fprintf(out_, "%s\n", eventJson(event).dump().c_str());
        std::fflush(out_);
        return;
    }
    if (mode_ == OutputMode::Lines) {
        if (progress)
            return;
        // Characters 11 to 18 of the ISO time are HH:MM:SS, so each line shows the UTC clock time
        // without date or milliseconds.
        const std::string time = isoTime(event.time).substr(11, 8);
        std::fprintf(out_, "%s %s %-12s %s%s\n", time.c_str(), serialText(event.serial).c_str(),
                     event.model.c_str(), phaseName(event.phase), detailOf(event).c_str());
        std::fflush(out_);
        return;
    }
    Line& line = lines_[event.serial];
    // phaseStart resets on each phase change and on a module's first event, so the live rate
    // counts only this phase's bytes.
    if (!progress || !line.started) {
        line.phaseStart = event.time;
        line.started = true;
    }
    line.model = event.model;
    line.phase = event.phase;
    line.done = event.bytesDone;
    line.total = event.bytesTotal;
    line.reason = event.reason;
    redraw(!progress);
}

std::string Console::liveText(uint32_t serial, const Line& line) const {
    char text[256];
    if (!line.started) {
        std::snprintf(text, sizeof text, "%s %-12s waiting", serialText(serial).c_str(),
                      line.model.c_str());
        return text;
    }
    std::string detail = line.reason;
    if (detail.empty() && line.total != 0) {
        const double seconds =
            std::chrono::duration<double>(Clock::now() - line.phaseStart).count();
        // Example: 51200 bytes over 2 seconds gives 25.0 KiB/s; a zero elapsed time shows 0
        // instead of dividing by zero.
        const double rate = seconds > 0 ? double(line.done) / seconds / 1024.0 : 0.0;
        char progress[64];
        std::snprintf(progress, sizeof progress, "%3u%%  %7.1f KiB/s",
                      unsigned(line.done * 100 / line.total), rate);
        detail = progress;
    }
    std::snprintf(text, sizeof text, "%s %-12s %-8s %s", serialText(serial).c_str(),
                  line.model.c_str(), phaseName(line.phase), detail.c_str());
    return text;
}

void Console::redraw(bool force) {
    if (mode_ != OutputMode::Live)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < kRedrawInterval)
        return;
    lastDraw_ = now;
    std::string text;
    // Back to the first line drawn last time; modules found since then add lines below.
    if (drawnLines_ != 0)
        text += "\x1b[" + std::to_string(drawnLines_) + "F";
    // The escape \x1b[2K erases the old line before it is rewritten, so a shorter text leaves
    // nothing behind.
    for (uint32_t serial : order_)
        text += "\x1b[2K" + liveText(serial, lines_[serial]) + "\n";
    // Sets how many lines the next redraw moves back over.
    drawnLines_ = order_.size();
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
}

void Console::finish(const std::vector<Outcome>& outcomes) {
    if (mode_ == OutputMode::Json)
        return;
    redraw(true);
    std::fputs(summary(outcomes).c_str(), out_);
    std::fflush(out_);
}

std::string Console::summary(const std::vector<Outcome>& outcomes) {
    std::string text = "\n";
    char line[512];
    std::snprintf(line, sizeof line, "%-8s  %-12s  %-9s  %-24s  %-20s  %-20s  %-11s  %7s  %s\n",
                  "SERIAL", "MODEL", "TRANSPORT", "PLACE", "BEFORE", "AFTER", "RESULT", "SECONDS",
                  "REASON");
    text += line;
    // operator[] starts each count at zero, so results that never occur print as 0 in the totals
    // line.
    std::map<Result, unsigned> counts;
    for (const Outcome& o : outcomes) {
        const std::string before =
            o.module.version.empty()
                ? "-"
                : o.module.version + " (" + std::to_string(o.module.build) + ")";
        const std::string after = o.versionAfter.empty()
                                      ? "-"
                                      : o.versionAfter + " (" + std::to_string(o.buildAfter) + ")";
        std::snprintf(line, sizeof line,
                      "%-8s  %-12s  %-9s  %-24s  %-20s  %-20s  %-11s  %7.1f  %s\n",
                      o.module.serialText().c_str(), o.module.modelName.c_str(),
                      o.module.transport().c_str(), o.module.place().c_str(), before.c_str(),
                      after.c_str(), resultName(o.result), o.seconds, o.reason.c_str());
        text += line;
        ++counts[o.result];
    }
    std::snprintf(line, sizeof line,
                  "%zu modules: %u updated, %u up to date, %u failed, %u not started\n",
                  outcomes.size(), counts[Result::Updated], counts[Result::UpToDate],
                  counts[Result::Failed], counts[Result::NotStarted]);
    text += line;
    return text;
}

} // namespace tandril::fleet
