// The virtual bus's timer thread, where delayed device behaviour goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tandril::sim::usb {

// Runs functions at a time, in time order, on one thread; destruction drops what is
// still waiting and joins.
class Timer {
public:
    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    // `owner` tags the call so that the owner can cancel it before it goes away.
    void at(std::chrono::steady_clock::time_point when, std::function<void()> fn,
            const void* owner = nullptr);
    void after(std::chrono::milliseconds delay, std::function<void()> fn,
               const void* owner = nullptr) {
        at(std::chrono::steady_clock::now() + delay, std::move(fn), owner);
    }
    // Drops the owner's waiting calls and waits for one that runs (unless called from it).
    void cancel(const void* owner);

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    struct Entry {
        std::function<void()> fn;
        const void* owner;
    };
    std::multimap<std::chrono::steady_clock::time_point, Entry> due_;
    const void* running_ = nullptr;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tandril::sim::usb
