// The record of every update attempt and its events, in an SQLite database at the
// store's root. Every event is one transaction, so a run killed at any point leaves a
// consistent record; the database is in WAL mode and waits for other writers, so
// several fleet processes may write at once.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Events.h"

struct sqlite3;

namespace tandril::fleet {

class History {
public:
    // The database file's name inside the store root.
    static constexpr const char* kFileName = "fleet-history.sqlite";

    // Opens (and on first use creates) the database. Null with `error` set on failure.
    static std::unique_ptr<History> open(const std::string& path, std::string& error);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    // A new attempt at `module` by this process in run `run`: its id, or 0 when it
    // could not be written (lastError() says why).
    int64_t beginAttempt(const std::string& run, const FleetModule& module);
    // One event of an attempt; a final event also closes the attempt with `outcome`.
    // One transaction. False when it could not be written (lastError()).
    bool record(int64_t attempt, const Event& event, const Outcome* outcome);

    // Attempts, oldest first, of one module (0: of all), each with its events.
    // An attempt whose process ended without closing it shows the result "unfinished".
    bool attempts(uint32_t serial, nlohmann::json& list, std::string& error);

    const std::string& lastError() const { return error_; }

private:
    explicit History(sqlite3* db) : db_(db) {}
    bool exec(const char* sql);

    sqlite3* db_;
    std::string error_;
};

// The lines of `history` for a person: one per attempt.
std::string historyTable(const nlohmann::json& attempts);

} // namespace tandril::fleet
