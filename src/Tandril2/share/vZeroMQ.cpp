/*
 * Sets up ZeroMQ use: keeps CZMQ off the process's signals, builds connected in-process DEALER
 * pairs, and tests a socket for waiting input.
 */
#include "Tandril2/share/vZeroMQ.h"

#include <atomic>
#include <mutex>

void vZeroMQ_Prepare() {
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}

vErr vZeroMQ_MakePair(zsock_t** bindEnd, zsock_t** connectEnd, int highWater) {
    // Each pair binds its own numbered endpoint, so no two pairs in the process share a name, even
    // when made on different threads.
    static std::atomic<unsigned long> counter{0};
    *bindEnd = zsock_new(ZMQ_DEALER);
    *connectEnd = zsock_new(ZMQ_DEALER);
    vErr result = vErrNone;
    if (*bindEnd == nullptr || *connectEnd == nullptr) {
        result = vErrMemory;
    } else {
        for (zsock_t* end : {*bindEnd, *connectEnd}) {
            zsock_set_sndhwm(end, highWater);
            zsock_set_rcvhwm(end, highWater);
            // A zero send time-out makes a send at the high-water mark fail at once instead of
            // blocking.
            zsock_set_sndtimeo(end, 0);
            zsock_set_linger(end, 0);
        }
        unsigned long number = ++counter;
        if (zsock_bind(*bindEnd, "inproc://tandril-pair-%lu", number) != 0 ||
            zsock_connect(*connectEnd, "inproc://tandril-pair-%lu", number) != 0)
            result = vErrConnection;
    }
    if (result != vErrNone) {
        zsock_destroy(bindEnd);
        zsock_destroy(connectEnd);
    }
    return result;
}

bool vZeroMQ_Readable(zsock_t* socket) {
    return (zsock_events(socket) & ZMQ_POLLIN) != 0;
}
