/*
 * Wraps POSIX threads and a Linux eventfd behind opaque handles. vThread_Create starts a thread
 * and vThread_Destroy joins and frees it, so each created thread has to be destroyed once to be
 * reaped. A vWakeup owns a nonblocking eventfd whose descriptor callers can wait on: Signal adds
 * one to its counter and Clear drains it.
 */
#include "Tandril2/common/vThread.h"

#include <cerrno>
#include <new>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

struct vThreadRecord {
    pthread_t thread;
};

vThread vThread_Create(vThreadProcedure procedure, void* argument) {
    if (procedure == nullptr)
        return nullptr;
    auto* t = new (std::nothrow) vThreadRecord;
    if (t == nullptr)
        return nullptr;
    // pthread_create returns an error number instead of setting errno; the record is freed so a
    // failed start leaves nothing behind.
    if (pthread_create(&t->thread, nullptr, procedure, argument) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

int vThread_Destroy(vThread* thread) {
    if (thread == nullptr || *thread == nullptr)
        return EINVAL;
    vThreadRecord* t = *thread;
    *thread = nullptr;
    int rc = pthread_join(t->thread, nullptr);
    delete t;
    return rc;
}

void vThread_Yield() {
    usleep(5);
}

void vThread_PreferShortSleeps() {
    // Timer slack is in nanoseconds: 1000 lets the kernel stretch this thread's sleeps by about
    // one microsecond at most.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
}

struct vWakeup {
    int descriptor; // eventfd
};

vWakeup* vWakeup_Create() {
    const int descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (descriptor < 0)
        return nullptr;
    auto* wakeup = new (std::nothrow) vWakeup{descriptor};
    if (wakeup == nullptr)
        close(descriptor);
    return wakeup;
}

vErr vWakeup_Signal(vWakeup* wakeup) {
    if (wakeup == nullptr)
        return vErrParam;
    const uint64_t one = 1;
    return ::write(wakeup->descriptor, &one, sizeof one) == sizeof one ? vErrNone : vErrIO;
}

vErr vWakeup_Clear(vWakeup* wakeup) {
    if (wakeup == nullptr)
        return vErrParam;
    uint64_t count = 0;
    // A read returns the whole count and resets it to zero; EAGAIN only means the counter was
    // already zero, because the descriptor is nonblocking.
    if (::read(wakeup->descriptor, &count, sizeof count) < 0 && errno != EAGAIN)
        return vErrIO;
    return vErrNone;
}

int vWakeup_Descriptor(const vWakeup* wakeup) {
    return wakeup != nullptr ? wakeup->descriptor : -1;
}

void vWakeup_Destroy(vWakeup** wakeup) {
    if (wakeup == nullptr || *wakeup == nullptr)
        return;
    close((*wakeup)->descriptor);
    delete *wakeup;
    *wakeup = nullptr;
}
