/*
 * Runs queued functions on a single worker thread in due-time order from a multimap, so entries
 * with equal times run in the order they were added. `at` inserts an entry and wakes the thread.
 * `run` sleeps until the earliest entry is due, then calls it with the mutex released while
 * recording its owner in running_. `cancel` erases the owner's entries and, when called from
 * another thread, waits until no call for that owner is running.
 */
#include "Timer.h"

namespace tandril::sim::usb {

// thread_ is declared last in Timer, so the mutex, the map and the flags are initialised before
// run starts.
Timer::Timer() : thread_([this] { run(); }) {}

Timer::~Timer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Pending entries are dropped so run exits without calling them. A call already running
        // finishes before the join.
        due_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void Timer::at(std::chrono::steady_clock::time_point when, std::function<void()> fn,
               const void* owner) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        due_.emplace(when, Entry{std::move(fn), owner});
    }
    wake_.notify_all();
}

void Timer::cancel(const void* owner) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto drop = [&] {
        for (auto it = due_.begin(); it != due_.end();)
            it = it->second.owner == owner ? due_.erase(it) : std::next(it);
    };
    drop();
    // On the timer thread, the running call is the caller itself, so waiting for it would never
    // end.
    if (std::this_thread::get_id() == thread_.get_id())
        return;
    wake_.wait(lock, [&] { return running_ != owner; });
    drop(); // what the call that was running scheduled
}

void Timer::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (due_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto when = due_.begin()->first;
        if (std::chrono::steady_clock::now() < when) {
            wake_.wait_until(lock, when);
            continue;
        }
        Entry entry = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        running_ = entry.owner;
        // Unlocked so that fn may call at or cancel without deadlocking.
        lock.unlock();
        entry.fn();
        lock.lock();
        running_ = nullptr;
        // Wakes cancel calls waiting for running_ to change.
        wake_.notify_all();
    }
}

} // namespace tandril::sim::usb
