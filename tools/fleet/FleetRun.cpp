#include "FleetRun.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>
#include <vector>

#include "Console.h"
#include "History.h"
#include "ModuleJob.h"
#include "Plan.h"
#include "Report.h"
#include "StoreLock.h"

namespace tandril::fleet {
namespace {

// Firmware downloads that run at once, whatever the number of workers.
constexpr std::ptrdiff_t kDownloadSlots = 3;
// A lock held by another process's listing is waited for this long (a listing holds a
// module's lock only while it asks the module); an update holds it far longer: busy.
constexpr auto kLockWait = std::chrono::seconds(3);
// How often the signal thread looks whether the run has ended.
constexpr long kSignalPollNs = 100'000'000;

Phase finalPhase(Result result) {
    switch (result) {
    case Result::Updated:
        return Phase::Done;
    case Result::UpToDate:
        return Phase::Skipped;
    case Result::Failed:
    case Result::NotStarted:
        return Phase::Failed;
    }
    return Phase::Failed;
}

// Everything the workers tell, in one place and under one lock: the console, the
// history (one transaction per event) and each module's outcome for the report.
class RunBoard final : public JobListener {
public:
    RunBoard(Console& console, History* history, std::string run, std::string reportPath)
        : console_(console), history_(history), run_(std::move(run)),
          reportPath_(std::move(reportPath)) {}

    // Modules join the run as the listing finds them; those already failed (asked for
    // but not found) are finished at once.
    void add(const std::vector<Outcome>& outcomes) {
        std::lock_guard lock(mutex_);
        std::vector<FleetModule> shown;
        for (const Outcome& outcome : outcomes) {
            index_[outcome.module.serial] = outcomes_.size();
            outcomes_.push_back(outcome);
            shown.push_back(outcome.module);
        }
        console_.start(shown);
        for (const Outcome& outcome : outcomes)
            if (outcome.result == Result::Failed)
                finishLocked(outcome);
    }

    void begin(const FleetModule& module) {
        std::lock_guard lock(mutex_);
        inFlight_.insert(module.serial);
        if (history_ == nullptr)
            return;
        const int64_t attempt = history_->beginAttempt(run_, module);
        if (attempt == 0)
            historyFailed();
        attempts_[module.serial] = attempt;
    }

    void phase(const FleetModule& module, Phase phase, uint64_t bytesTotal) override {
        Event event;
        event.serial = module.serial;
        event.model = module.modelName;
        event.phase = phase;
        event.bytesTotal = bytesTotal;
        std::lock_guard lock(mutex_);
        console_.event(event, false);
        record(event, nullptr);
    }

    void progress(const FleetModule& module, Phase phase, uint64_t bytesDone,
                  uint64_t bytesTotal) override {
        Event event;
        event.serial = module.serial;
        event.model = module.modelName;
        event.phase = phase;
        event.bytesDone = bytesDone;
        event.bytesTotal = bytesTotal;
        std::lock_guard lock(mutex_);
        console_.event(event, true);
    }

    // The module's work ended (or never began, for a module not found or not started).
    void finish(const Outcome& outcome) {
        std::lock_guard lock(mutex_);
        finishLocked(outcome);
    }

    // The second signal: the modules in flight are recorded as aborted and the report is
    // written; the lock stays taken, so nothing else is written before the process ends.
    void abort() {
        mutex_.lock();
        for (uint32_t serial : std::set<uint32_t>(inFlight_)) {
            Outcome outcome = outcomes_[index_[serial]];
            outcome.result = Result::Failed;
            outcome.reason = "aborted by a second signal";
            finishLocked(outcome);
        }
        for (const Outcome& outcome : std::vector<Outcome>(outcomes_)) {
            if (finished_.count(outcome.module.serial) != 0)
                continue;
            Outcome notStarted = outcome;
            notStarted.reason = "interrupted";
            finishLocked(notStarted);
        }
        console_.finish(outcomes_);
        writeReportLocked();
    }

    // Writes the report (when asked for) and ends the console; the exit status.
    int end() {
        std::lock_guard lock(mutex_);
        console_.finish(outcomes_);
        const bool reported = writeReportLocked();
        bool allGood = reported;
        for (const Outcome& outcome : outcomes_)
            allGood = allGood &&
                      (outcome.result == Result::Updated || outcome.result == Result::UpToDate);
        return allGood ? 0 : 1;
    }

private:
    void finishLocked(const Outcome& outcome) {
        Event event;
        event.serial = outcome.module.serial;
        event.model = outcome.module.modelName;
        event.phase = finalPhase(outcome.result);
        event.code = outcome.code;
        event.reason = outcome.result == Result::NotStarted && outcome.reason.empty()
                           ? "not started"
                           : outcome.reason;
        console_.event(event, false);
        record(event, &outcome);
        inFlight_.erase(outcome.module.serial);
        finished_.insert(outcome.module.serial);
        const auto it = index_.find(outcome.module.serial);
        if (it != index_.end())
            outcomes_[it->second] = outcome;
    }

    void record(const Event& event, const Outcome* outcome) {
        const auto it = attempts_.find(event.serial);
        if (history_ == nullptr || it == attempts_.end() || it->second == 0)
            return;
        if (!history_->record(it->second, event, outcome))
            historyFailed();
    }

    void historyFailed() {
        if (!historyWarned_)
            std::fprintf(stderr, "tandril-fleet: history not written: %s\n",
                         history_->lastError().c_str());
        historyWarned_ = true;
    }

    bool writeReportLocked() {
        if (reportPath_.empty())
            return true;
        std::string error;
        if (writeReport(reportPath_, outcomes_, error))
            return true;
        std::fprintf(stderr, "tandril-fleet: %s\n", error.c_str());
        return false;
    }

    std::mutex mutex_;
    Console& console_;
    History* history_;
    const std::string run_;
    const std::string reportPath_;
    std::vector<Outcome> outcomes_;
    std::map<uint32_t, size_t> index_;
    std::map<uint32_t, int64_t> attempts_;
    std::set<uint32_t> inFlight_;
    std::set<uint32_t> finished_;
    bool historyWarned_ = false;
};

// Takes SIGINT and SIGTERM on a thread of its own. Made before any other thread, so
// that every thread started later (workers, links, downloads) has them blocked.
class SignalWatch {
public:
    SignalWatch(std::function<void()> first, std::function<void()> second)
        : first_(std::move(first)), second_(std::move(second)) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        thread_ = std::thread([this] { watch(); });
    }
    ~SignalWatch() {
        done_ = true;
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    void watch() {
        unsigned count = 0;
        const timespec poll{0, kSignalPollNs};
        while (!done_) {
            if (sigtimedwait(&set_, nullptr, &poll) < 0)
                continue;
            if (++count == 1)
                first_();
            else
                second_();
        }
    }

    std::function<void()> first_;
    std::function<void()> second_;
    sigset_t set_{};
    sigset_t old_{};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The link groups the listing has found and no worker has taken yet.
class LinkQueue {
public:
    void push(std::vector<FleetModule> group) {
        {
            std::lock_guard lock(mutex_);
            groups_.push_back(std::move(group));
        }
        ready_.notify_one();
    }
    // No more groups will come.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // The next group; false once the queue is closed and empty.
    bool pop(std::vector<FleetModule>& group) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !groups_.empty(); });
        if (groups_.empty())
            return false;
        group = std::move(groups_.front());
        groups_.pop_front();
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<FleetModule>> groups_;
    bool closed_ = false;
};

Outcome outcomeOf(const FleetModule& module, Result result, const std::string& reason) {
    Outcome outcome;
    outcome.module = module;
    outcome.result = result;
    outcome.reason = reason;
    return outcome;
}

// The modules of one link, one after another. The link's owner (the module itself, or
// the router) stays locked throughout, so no other process connects to that link; each
// module behind a router is locked as well.
void updateGroup(const std::vector<FleetModule>& group, const JobSettings& settings,
                 const std::string& storeRoot, RunBoard& board, const std::atomic<bool>& stopping) {
    if (group.empty() || stopping) {
        for (const FleetModule& module : group)
            board.finish(outcomeOf(module, Result::NotStarted, "interrupted"));
        return;
    }
    const FleetModule& first = group.front();
    const uint32_t owner = first.behindRouter() ? first.routerSerial : first.serial;
    const StoreLock link(storeRoot, StoreLock::ofSerial(owner), StoreLock::Mode::Exclusive,
                         kLockWait);
    for (const FleetModule& module : group) {
        if (stopping) {
            board.finish(outcomeOf(module, Result::NotStarted, "interrupted"));
            continue;
        }
        board.begin(module);
        if (link.state() != StoreLock::State::Held) {
            board.finish(outcomeOf(module, Result::Failed, link.why()));
            continue;
        }
        if (module.serial == owner) {
            board.finish(updateModule(module, settings, board));
            continue;
        }
        const StoreLock own(storeRoot, StoreLock::ofSerial(module.serial),
                            StoreLock::Mode::Exclusive, kLockWait);
        if (own.state() != StoreLock::State::Held)
            board.finish(outcomeOf(module, Result::Failed, own.why()));
        else
            board.finish(updateModule(module, settings, board));
    }
}

std::string runId() {
    return isoTime(Clock::now()) + "-" + std::to_string(getpid());
}

} // namespace

int runUpdate(const FleetArgs& args, const std::string& storeRoot, const std::string& serverUrl) {
    std::atomic<bool> stopping{false};
    std::atomic<RunBoard*> abortBoard{nullptr};
    SignalWatch signals(
        [&] {
            stopping = true;
            std::fprintf(stderr, "tandril-fleet: stopping: no new module starts, the modules "
                                 "in flight finish (a second signal aborts at once)\n");
        },
        [&] {
            if (RunBoard* board = abortBoard.load())
                board->abort();
            std::fflush(stdout);
            _exit(1);
        });

    std::string error;
    std::unique_ptr<History> history = History::open(storeRoot + "/" + History::kFileName, error);
    if (!history)
        std::fprintf(stderr, "tandril-fleet: history not kept: %s\n", error.c_str());

    const OutputMode mode = args.json               ? OutputMode::Json
                            : isatty(STDOUT_FILENO) ? OutputMode::Live
                                                    : OutputMode::Lines;
    Console console(mode, stdout);
    RunBoard board(console, history.get(), runId(), args.report);
    abortBoard = &board;

    std::counting_semaphore<> downloads(kDownloadSlots);
    JobSettings settings;
    settings.storeRoot = storeRoot;
    settings.serverUrl = serverUrl;
    settings.file = args.file;
    settings.build = args.build;
    settings.allowDowngrade = args.allowDowngrade;
    settings.verifySeconds = args.verifySeconds;
    settings.downloadSlots = &downloads;

    // A link's modules start as soon as the listing has them: the rest of the listing
    // (a TCP/IP discovery round, each router's network) takes seconds.
    LinkQueue queue;
    const size_t maxWorkers = args.jobs == 0 ? SIZE_MAX : args.jobs;
    {
        std::vector<std::jthread> workers;
        auto work = [&] {
            for (std::vector<FleetModule> group; queue.pop(group);)
                updateGroup(group, settings, storeRoot, board, stopping);
        };
        const std::vector<FleetModule> listed =
            listModules(args.transports, storeRoot, [&](const std::vector<FleetModule>& link) {
                const Selected chosen = selectModules(link, args.selection);
                std::vector<Outcome> outcomes;
                for (const FleetModule& module : chosen.modules)
                    outcomes.push_back(outcomeOf(module, Result::NotStarted, ""));
                board.add(outcomes);
                std::vector<FleetModule> reachable;
                for (const FleetModule& module : chosen.modules) {
                    if (module.spec.type != INVALID) {
                        reachable.push_back(module);
                        continue;
                    }
                    // Listed only because another run holds it (see listModules).
                    board.begin(module);
                    board.finish(outcomeOf(module, Result::Failed,
                                           "busy: another tandril-fleet process is updating it "
                                           "(it answered no discovery meanwhile)"));
                }
                for (std::vector<FleetModule>& group : groupByLink(reachable)) {
                    queue.push(std::move(group));
                    if (workers.size() < maxWorkers)
                        workers.emplace_back(work);
                }
            });
        queue.close();
        std::vector<Outcome> missing;
        for (uint32_t serial : selectModules(listed, args.selection).missing) {
            FleetModule module;
            module.serial = serial;
            missing.push_back(outcomeOf(module, Result::Failed, "not found"));
        }
        board.add(missing);
    }
    const int status = board.end();
    abortBoard = nullptr;
    return status;
}

} // namespace tandril::fleet
