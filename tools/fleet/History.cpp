/*
 * Keeps an SQLite record of update attempts and their events, and reads it back as JSON for
 * `history`. open prepares the database (WAL mode, a busy timeout, the tables) and returns null on
 * any failure. beginAttempt inserts an attempt row, and its id ties every later event to it.
 * record writes one event in one transaction and, given an outcome, also closes the attempt.
 * attempts reads the rows back, and historyTable turns that JSON into text. Error text is kept in
 * error_ for lastError.
 */
#include "History.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tandril::fleet {
namespace {

// How long a statement waits for another process's write to end.
constexpr int kBusyTimeoutMs = 15000;

// IF NOT EXISTS lets every open run this script again. An attempt row starts as 'running' with no
// finished time, and only a final event fills in its result, so a run killed midway leaves
// 'running' behind. serial holds the eight-digit hexadecimal text, which is what attempts filters
// on.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS attempts (
    id INTEGER PRIMARY KEY,
    run TEXT NOT NULL,
    pid INTEGER NOT NULL,
    serial TEXT NOT NULL,
    model TEXT NOT NULL,
    transport TEXT NOT NULL,
    place TEXT NOT NULL,
    version_before TEXT NOT NULL,
    build_before INTEGER NOT NULL,
    target_build INTEGER NOT NULL DEFAULT 0,
    started TEXT NOT NULL,
    finished TEXT,
    result TEXT NOT NULL DEFAULT 'running',
    reason TEXT NOT NULL DEFAULT '',
    version_after TEXT NOT NULL DEFAULT '',
    build_after INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY,
    attempt INTEGER NOT NULL REFERENCES attempts(id),
    time TEXT NOT NULL,
    phase TEXT NOT NULL,
    bytes_done INTEGER NOT NULL,
    bytes_total INTEGER NOT NULL,
    code INTEGER NOT NULL,
    reason TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS attempts_serial ON attempts(serial);
CREATE INDEX IF NOT EXISTS events_attempt ON events(attempt);
)";

// A prepared statement, finalized when it goes out of scope.
class Statement {
public:
    // A failed prepare leaves stmt_ null, so ok() is false; finalizing a null statement is a no-op
    // in SQLite.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    Statement& text(int index, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as module.serialText()
        // can be bound and destroyed before step() runs.
        sqlite3_bind_text(stmt_, index, value.c_str(), -1, SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int index, int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    int step() { return sqlite3_step(stmt_); }
    // Clearing the bindings as well as resetting lets the events query run again for each attempt
    // with a fresh id.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::string columnText(int index) {
        const unsigned char* value = sqlite3_column_text(stmt_, index);
        // A NULL column, such as finished on an attempt never closed, comes back as an empty
        // string.
        return value ? reinterpret_cast<const char*>(value) : "";
    }
    int64_t columnInt(int index) { return sqlite3_column_int64(stmt_, index); }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool processAlive(int64_t pid) {
    // Signal 0 only tests whether the process exists. EPERM means it exists but belongs to another
    // user, so it counts as alive. A pid of 0 or below would address process groups, so it is
    // rejected.
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

} // namespace

std::unique_ptr<History> History::open(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    // SQLite may allocate a handle even when the open fails, so its message is used and the handle
    // is closed; closing null is harmless.
    if (rc != SQLITE_OK) {
        error = "history " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<History> history(new History(db));
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The tables are created inside an immediate transaction, so two processes opening a new file
    // at once do not race. On failure exec has already rolled back, and dropping the unique_ptr
    // closes the handle.
    if (!history->exec("PRAGMA journal_mode=WAL;") ||
        !history->exec("PRAGMA synchronous=NORMAL;") || !history->exec("BEGIN IMMEDIATE;") ||
        !history->exec(kSchema) || !history->exec("COMMIT;")) {
        error = "history " + path + ": " + history->error_;
        return nullptr;
    }
    return history;
}

History::~History() {
    sqlite3_close(db_);
}

bool History::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error_ = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    // Ends any transaction a failed statement left open. When none is open, this ROLLBACK simply
    // fails and is ignored.
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    return false;
}

// The insert runs outside any explicit transaction, so autocommit makes it one on its own.
// Auto-assigned rowids start at 1, which leaves 0 free to mean failure.
int64_t History::beginAttempt(const std::string& run, const FleetModule& module) {
    Statement insert(db_, "INSERT INTO attempts (run, pid, serial, model, transport, place, "
                          "version_before, build_before, started) VALUES (?,?,?,?,?,?,?,?,?);");
    if (!insert.ok()) {
        error_ = sqlite3_errmsg(db_);
        return 0;
    }
    insert.text(1, run)
        .integer(2, getpid())
        .text(3, module.serialText())
        .text(4, module.modelName)
        .text(5, module.transport())
        .text(6, module.place())
        .text(7, module.version)
        .integer(8, module.build)
        .text(9, isoTime(Clock::now()));
    if (insert.step() != SQLITE_DONE) {
        error_ = sqlite3_errmsg(db_);
        return 0;
    }
    return sqlite3_last_insert_rowid(db_);
}

bool History::record(int64_t attempt, const Event& event, const Outcome* outcome) {
    if (attempt == 0)
        return false;
    // BEGIN IMMEDIATE takes the write lock up front. The event insert and the closing update then
    // commit together, so an attempt is never closed without its final event.
    if (!exec("BEGIN IMMEDIATE;"))
        return false;
    Statement insert(db_, "INSERT INTO events (attempt, time, phase, bytes_done, bytes_total, "
                          "code, reason) VALUES (?,?,?,?,?,?,?);");
    bool ok = insert.ok();
    if (ok) {
        insert.integer(1, attempt)
            .text(2, isoTime(event.time))
            .text(3, phaseName(event.phase))
            .integer(4, static_cast<int64_t>(event.bytesDone))
            .integer(5, static_cast<int64_t>(event.bytesTotal))
            .integer(6, event.code)
            .text(7, event.reason);
        ok = insert.step() == SQLITE_DONE;
    }
    if (ok && outcome != nullptr) {
        Statement close(db_, "UPDATE attempts SET finished=?, result=?, reason=?, target_build=?, "
                             "version_after=?, build_after=? WHERE id=?;");
        ok = close.ok();
        if (ok) {
            close.text(1, isoTime(event.time))
                .text(2, resultName(outcome->result))
                .text(3, outcome->reason)
                .integer(4, outcome->targetBuild)
                .text(5, outcome->versionAfter)
                .integer(6, outcome->buildAfter)
                .integer(7, attempt);
            ok = close.step() == SQLITE_DONE;
        }
    }
    if (!ok) {
        error_ = sqlite3_errmsg(db_);
        // This also undoes the event insert when only the closing update failed.
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        return false;
    }
    // If the COMMIT fails, exec rolls the transaction back and records the error.
    return exec("COMMIT;");
}

bool History::attempts(uint32_t serial, nlohmann::json& list, std::string& error) {
    list = nlohmann::json::array();
    // ?1 appears twice: binding '' lists every attempt. For serial 0x1A2B, ?1 is "00001A2B", the
    // same text beginAttempt stored through serialText.
    Statement query(db_, "SELECT id, run, pid, serial, model, transport, place, version_before, "
                         "build_before, target_build, started, finished, result, reason, "
                         "version_after, build_after FROM attempts "
                         "WHERE ?1 = '' OR serial = ?1 ORDER BY id;");
    // Prepared once and reused for every attempt row.
    Statement events(db_, "SELECT time, phase, code, reason FROM events WHERE attempt = ? "
                          "ORDER BY id;");
    if (!query.ok() || !events.ok()) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    query.text(1, serial == 0 ? std::string() : serialText(serial));
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        std::string result = query.columnText(12);
        // A row still 'running' whose process has ended was left by a run killed before its final
        // event. It is shown as unfinished, but the database itself is not changed.
        if (result == "running" && !processAlive(query.columnInt(2)))
            result = "unfinished";
        nlohmann::json attempt = {
            {"run", query.columnText(1)},
            {"serial", query.columnText(3)},
            {"model", query.columnText(4)},
            {"transport", query.columnText(5)},
            {"place", query.columnText(6)},
            {"version_before", query.columnText(7)},
            {"build_before", query.columnInt(8)},
            {"target_build", query.columnInt(9)},
            {"started", query.columnText(10)},
            {"finished", query.columnText(11)},
            {"result", result},
            {"reason", query.columnText(13)},
            {"version_after", query.columnText(14)},
            {"build_after", query.columnInt(15)},
            {"events", nlohmann::json::array()},
        };
        // The previous attempt stepped this statement to its end, so it must be reset before it is
        // bound again.
        events.reset();
        events.integer(1, query.columnInt(0));
        while (events.step() == SQLITE_ROW)
            attempt["events"].push_back({{"time", events.columnText(0)},
                                         {"phase", events.columnText(1)},
                                         {"code", events.columnInt(2)},
                                         {"reason", events.columnText(3)}});
        list.push_back(std::move(attempt));
    }
    // Any code other than SQLITE_DONE here is a step error, so the rows gathered so far come back
    // with false.
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

std::string historyTable(const nlohmann::json& attempts) {
    std::string text;
    char line[512];
    std::snprintf(line, sizeof line, "%-24s  %-8s  %-12s  %10s  %10s  %-11s  %s\n", "STARTED",
                  "SERIAL", "MODEL", "BEFORE", "TARGET", "RESULT", "REASON");
    text += line;
    for (const nlohmann::json& a : attempts) {
        // Fixed-width columns line up under the heading. snprintf cuts off any line longer than
        // 511 characters, which usually means a long reason.
        std::snprintf(line, sizeof line, "%-24s  %-8s  %-12s  %10lld  %10lld  %-11s  %s\n",
                      a["started"].get<std::string>().c_str(),
                      a["serial"].get<std::string>().c_str(), a["model"].get<std::string>().c_str(),
                      static_cast<long long>(a["build_before"].get<int64_t>()),
                      static_cast<long long>(a["target_build"].get<int64_t>()),
                      a["result"].get<std::string>().c_str(),
                      a["reason"].get<std::string>().c_str());
        text += line;
    }
    return text;
}

} // namespace tandril::fleet
