/*
 * Turns phases, results, times, events and outcomes into the text and JSON the fleet tool writes.
 * It names each enum value, formats a UTC ISO 8601 time with milliseconds, and builds one JSON
 * object per event or outcome, with keys matching the --json and --report formats.
 */
#include "Events.h"

#include <cmath>
#include <ctime>

namespace tandril::fleet {

const char* phaseName(Phase phase) {
    switch (phase) {
    case Phase::Connect:
        return "connect";
    case Phase::Download:
        return "download";
    case Phase::Loader:
        return "loader";
    case Phase::Firmware:
        return "firmware";
    case Phase::Reboot:
        return "reboot";
    case Phase::Verify:
        return "verify";
    case Phase::Done:
        return "done";
    case Phase::Skipped:
        return "skipped";
    case Phase::Failed:
        return "failed";
    }
    // Each name function falls back to "unknown" only for a value outside its enum.
    return "unknown";
}

bool isFinal(Phase phase) {
    return phase == Phase::Done || phase == Phase::Skipped || phase == Phase::Failed;
}

std::string isoTime(Clock::time_point time) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Seconds and milliseconds come from one millisecond count, so 1500 ms after the epoch prints
    // as 00:00:01.500.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    // gmtime_r fills the local utc instead of shared static storage.
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms % 1000));
    return text;
}

// Byte counts and code are always written, zero or not, so every event carries the same keys.
nlohmann::json eventJson(const Event& event) {
    return {
        {"time", isoTime(event.time)},
        {"serial", serialText(event.serial)},
        {"model", event.model},
        {"phase", phaseName(event.phase)},
        {"bytes_done", event.bytesDone},
        {"bytes_total", event.bytesTotal},
        {"code", event.code},
        {"reason", event.reason},
    };
}

const char* resultName(Result result) {
    switch (result) {
    case Result::Updated:
        return "updated";
    case Result::UpToDate:
        return "up-to-date";
    case Result::Failed:
        return "failed";
    case Result::NotStarted:
        return "not-started";
    }
    return "unknown";
}

nlohmann::json outcomeJson(const Outcome& outcome) {
    const FleetModule& module = outcome.module;
    // seconds is rounded to three decimals: 12.34567 is written as 12.346.
    return {
        {"serial", module.serialText()},
        {"model", module.modelName},
        {"transport", module.transport()},
        {"place", module.place()},
        {"version_before", module.version},
        {"build_before", module.build},
        {"version_after", outcome.versionAfter},
        {"build_after", outcome.buildAfter},
        {"target_build", outcome.targetBuild},
        {"result", resultName(outcome.result)},
        {"reason", outcome.reason},
        {"seconds", std::round(outcome.seconds * 1000.0) / 1000.0},
    };
}

} // namespace tandril::fleet
