// What a fleet update tells about each module: events as its work passes from phase
// to phase, and its outcome at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "Inventory.h"

namespace tandril::fleet {

// The phases of one module's work; Done, Skipped and Failed end it.
enum class Phase { Connect, Download, Loader, Firmware, Reboot, Verify, Done, Skipped, Failed };
// "connect", "download", ... as in the --json events.
const char* phaseName(Phase phase);
bool isFinal(Phase phase);

using Clock = std::chrono::system_clock;

struct Event {
    Clock::time_point time = Clock::now();
    uint32_t serial = 0;
    std::string model;
    Phase phase = Phase::Connect;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
    int code = 0;       // vErr of a failure, 0 otherwise
    std::string reason; // why a module failed or was skipped
};

// "2026-12-13T05:40:00.123Z"
std::string isoTime(Clock::time_point time);
// One --json event: time, serial, model, phase, bytes_done, bytes_total, code, reason.
nlohmann::json eventJson(const Event& event);

enum class Result { Updated, UpToDate, Failed, NotStarted };
// "updated", "up-to-date", "failed", "not-started"
const char* resultName(Result result);

struct Outcome {
    FleetModule module; // as listed before the run
    Result result = Result::NotStarted;
    std::string reason;
    int code = 0;
    uint32_t targetBuild = 0;
    uint32_t buildAfter = 0;
    std::string versionAfter;
    double seconds = 0;
};

// One --report record: serial, model, transport, place, version and build before and
// after, result, reason, seconds.
nlohmann::json outcomeJson(const Outcome& outcome);

} // namespace tandril::fleet
