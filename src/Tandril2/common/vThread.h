// Threads for the device-link library.
#pragma once

#include "Tandril2/common/vError.h"

struct vThreadRecord; // opaque
typedef vThreadRecord* vThread;

typedef void* (*vThreadProcedure)(void* argument);

// Starts a thread running procedure(argument). Null when memory is short, the
// procedure is null, or the thread cannot be started.
vThread vThread_Create(vThreadProcedure procedure, void* argument);

// Waits for the thread to end (it is not stopped: tell its loop to end first), frees
// the handle and nulls *thread. Returns the join's error number: 0 on success, EINVAL
// for a null handle.
int vThread_Destroy(vThread* thread);

// Gives up the processor briefly (5 microseconds).
void vThread_Yield();

// Asks the system to keep the calling thread's short sleeps short (a timer slack of one
// microsecond where the system has such a setting; nothing elsewhere). Polling loops
// that pause for microseconds need it.
void vThread_PreferShortSleeps();

// A wake-up signal for a thread that waits on descriptors (poll): signalling makes the
// descriptor readable until the signal is cleared; signals given before the clear
// count as one.
struct vWakeup;
// A new signal, not signalled. Null when the system has no descriptor left.
vWakeup* vWakeup_Create();
// Makes the descriptor readable. vErrParam (null), vErrIO (the system refused).
vErr vWakeup_Signal(vWakeup* wakeup);
// Takes the signal back. vErrParam (null), vErrIO (a read failed other than for
// "nothing signalled").
vErr vWakeup_Clear(vWakeup* wakeup);
// The descriptor to wait on for reading; -1 for null.
int vWakeup_Descriptor(const vWakeup* wakeup);
// Closes and frees the signal and nulls *wakeup; nothing for null.
void vWakeup_Destroy(vWakeup** wakeup);
