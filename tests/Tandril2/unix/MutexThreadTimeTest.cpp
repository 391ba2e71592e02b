// Mutexes, threads and time: name limits, contention between threads, joining,
// sleeps that last at least as asked, and the tolerance of USB transfer errors.
#include <atomic>
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "Tandril2/common/vMutex.h"
#include "Tandril2/common/vThread.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/common/vTransferErrors.h"

namespace {

TEST(Mutex, NameLimits) {
    // A name of exactly vMUTEX_MAX_NAME characters is accepted and comes back unchanged from
    // vMutex_Identifier; one more character makes vMutex_Create return nullptr.
    std::string longest(vMUTEX_MAX_NAME, 'n');
    vMutex m = vMutex_Create(longest.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(vMutex_Identifier(m), longest);
    EXPECT_EQ(vMutex_Destroy(&m), vErrNone);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(vMutex_Create(std::string(vMUTEX_MAX_NAME + 1, 'n').c_str()), nullptr);
    // A null name is allowed and gives an empty identifier.
    vMutex unnamed = vMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(vMutex_Identifier(unnamed), "");
    vMutex_Destroy(&unnamed);
}

TEST(Mutex, NullIsRefused) {
    vMutex none = nullptr;
    EXPECT_EQ(vMutex_Lock(nullptr), vErrParam);
    EXPECT_EQ(vMutex_TryLock(nullptr), vErrParam);
    EXPECT_EQ(vMutex_Unlock(nullptr), vErrParam);
    // Both a pointer to a null handle and a null pointer itself are refused.
    EXPECT_EQ(vMutex_Destroy(&none), vErrParam);
    EXPECT_EQ(vMutex_Destroy(nullptr), vErrParam);
}

// Handed to the threads through void*; counter is changed only while mutex is held.
struct Shared {
    vMutex mutex;
    vErr tryResult = vErrNone;
    long counter = 0;
};

TEST(Mutex, HeldElsewhereIsBusyAndExcludes) {
    Shared s;
    s.mutex = vMutex_Create("contention");
    ASSERT_EQ(vMutex_Lock(s.mutex), vErrNone);
    // The main thread holds the lock, so the worker's TryLock must return vErrBusy at once instead
    // of blocking.
    vThread t = vThread_Create(
        [](void* arg) -> void* {
            auto* s = static_cast<Shared*>(arg);
            s->tryResult = vMutex_TryLock(s->mutex);
            return nullptr;
        },
        &s);
    ASSERT_NE(t, nullptr);
    // vThread_Destroy joins and returns 0, so tryResult is read only after the worker has written
    // it.
    EXPECT_EQ(vThread_Destroy(&t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(s.tryResult, vErrBusy);
    ASSERT_EQ(vMutex_Unlock(s.mutex), vErrNone);

    // Two threads add 20000 each; the total reaches 40000 only if the lock lets one increment run
    // at a time.
    auto add = [](void* arg) -> void* {
        auto* s = static_cast<Shared*>(arg);
        for (int i = 0; i < 20000; ++i) {
            vMutex_Lock(s->mutex);
            ++s->counter;
            vMutex_Unlock(s->mutex);
        }
        return nullptr;
    };
    vThread a = vThread_Create(add, &s);
    vThread b = vThread_Create(add, &s);
    EXPECT_EQ(vThread_Destroy(&a), 0);
    EXPECT_EQ(vThread_Destroy(&b), 0);
    EXPECT_EQ(s.counter, 40000);
    EXPECT_EQ(vMutex_Destroy(&s.mutex), vErrNone);
}

TEST(Thread, RunsWithItsArgumentAndJoins) {
    std::atomic<int> value{0};
    vThread t = vThread_Create(
        [](void* arg) -> void* {
            vThread_Yield();
            static_cast<std::atomic<int>*>(arg)->store(42);
            return nullptr;
        },
        &value);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(vThread_Destroy(&t), 0);
    EXPECT_EQ(value.load(), 42); // joined: the store is visible
    EXPECT_EQ(vThread_Create(nullptr, nullptr), nullptr);
    // t was nulled by the earlier Destroy, so this call gets a null handle and reports EINVAL.
    EXPECT_EQ(vThread_Destroy(&t), EINVAL);
}

TEST(Time, SleepsAtLeastAsLongAsAsked) {
    for (uint32_t ms : {0u, 5u, 1100u}) {
        uint64_t start = vTime_GetMSTicks();
        ASSERT_NE(start, 0u);
        EXPECT_EQ(vTime_MSSleep(ms), vErrNone);
        // Only a lower bound is checked, because a sleep may last longer than asked.
        EXPECT_GE(vTime_GetMSTicks() - start, ms) << ms;
    }
}

TEST(TransferErrors, FourInARowTolerated) {
    struct Step {
        vErr in;
        vErr out;
        bool failed;
    };
    // Traced: three vErrIO become vErrNone and the success resets the count; four more pass as
    // vErrNone, the fifth and sixth come back as vErrIO and set failed; vErrTimeout passes
    // through, and after it a vErrIO is again turned into vErrNone while failed stays true.
    const Step steps[] = {
        {vErrIO, vErrNone, false},        {vErrIO, vErrNone, false}, {vErrIO, vErrNone, false},
        {vErrNone, vErrNone, false}, // a success starts the count again
        {vErrIO, vErrNone, false},        {vErrIO, vErrNone, false}, {vErrIO, vErrNone, false},
        {vErrIO, vErrNone, false},        {vErrIO, vErrIO, true},    {vErrIO, vErrIO, true},
        {vErrTimeout, vErrTimeout, true}, // other errors pass unchanged; failure stays recorded
        {vErrIO, vErrNone, true},
    };
    uint32_t count = 0;
    bool failed = false;
    int i = 0;
    for (const Step& s : steps) {
        EXPECT_EQ(vTransfer_FilterResult(s.in, &count, &failed), s.out) << "step " << i;
        EXPECT_EQ(failed, s.failed) << "step " << i;
        ++i;
    }
    // A null count pointer is refused with vErrParam.
    EXPECT_EQ(vTransfer_FilterResult(vErrIO, nullptr, &failed), vErrParam);
}

} // namespace
