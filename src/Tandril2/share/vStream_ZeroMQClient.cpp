#include "Tandril2/share/vStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <new>

#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vThread.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/share/vZeroMQ.h"
#include "base/Log.h"

namespace {

// Frames queued towards the server (and from it) before a write fails; far more than
// a long bytes transfer needs.
constexpr int kHighWater = 20000;

// The link's reader and writer share the one DEALER socket under `lock`, so a request
// and its answer pass no thread of the stream's own. The reader sleeps in poll() on the
// socket's notification descriptor; that descriptor only tells of changes, and a
// writer's send may take in the change that an arriving frame made, so the writer
// wakes the reader through `wake` when a frame waits after its send (and after the
// route packet a stopping link sends last).
struct ClientStream {
    std::mutex lock;
    zsock_t* frontend = nullptr;
    int notify = -1;         // the socket's notification descriptor
    vWakeup* wake = nullptr; // a frame waits (seen by the writer)
    zframe_t* currentFrame = nullptr;
    size_t readIndex = 0;
    size_t frameSize = 0;
};

bool sValid(const ClientStream* client) {
    return client != nullptr && client->frontend != nullptr;
}

// CZMQ's interrupt handler swallows Ctrl+C (it only sets a flag): when it is the one
// installed, hand the process the interrupt it would have had, once per press.
void sForwardInterrupt() {
    if (__atomic_exchange_n(&zsys_interrupted, 0, __ATOMIC_SEQ_CST) == 0)
        return;
    zsys_handler_reset();
    int sent = kill(getpid(), SIGINT);
    vTrace(vTRACE_CLIENT_STREAM, "Ctrl+C signal for pid: %d Success: %d\n",
           static_cast<int>(getpid()), sent == 0);
    zsys_catch_interrupts();
}

bool sReadable(ClientStream* client) {
    return (zsock_events(client->frontend) & ZMQ_POLLIN) != 0;
}

// A frame from the server, without waiting; null when none is there.
zframe_t* sTakeFrame(ClientStream* client, bool* failed) {
    std::lock_guard guard(client->lock);
    zmq_msg_t message;
    zmq_msg_init(&message);
    if (zmq_msg_recv(&message, zsock_resolve(client->frontend), ZMQ_DONTWAIT) < 0) {
        *failed = zmq_errno() != EAGAIN;
        zmq_msg_close(&message);
        return nullptr;
    }
    zframe_t* frame = zframe_new(zmq_msg_data(&message), zmq_msg_size(&message));
    zmq_msg_close(&message);
    return frame;
}

vErr sGet(uint8_t* byte, void* reference) {
    auto* client = static_cast<ClientStream*>(reference);
    if (!sValid(client) || byte == nullptr)
        return vErrParam;
    uint64_t start = vTime_GetMSTicks();
    bool woken = false;
    if (client->currentFrame == nullptr) {
        // Wake-ups from writes before this get began are spent: the loop looks for a
        // frame first anyway.
        if (vWakeup_Clear(client->wake) != vErrNone)
            return vErrIO;
    }
    while (client->currentFrame == nullptr) {
        bool failed = false;
        zframe_t* frame = sTakeFrame(client, &failed);
        if (failed)
            return vErrIO;
        if (frame != nullptr && zframe_size(frame) == 0) {
            zframe_destroy(&frame); // carries nothing; handed on it would only stall get
            continue;
        }
        if (frame != nullptr) {
            client->currentFrame = frame;
            client->readIndex = 0;
            client->frameSize = zframe_size(frame);
            break;
        }
        bool waiting = false;
        {
            std::lock_guard guard(client->lock);
            waiting = sReadable(client);
        }
        if (waiting)
            continue;
        // Woken by a write without a frame: the link's reader gets to look at its link,
        // so a link that is stopping (its last write is the route packet, which the
        // server never answers) is not held up by the rest of the wait.
        if (woken)
            return vErrNotReady;
        uint64_t elapsed = vTime_GetMSTicks() - start;
        if (elapsed >= static_cast<uint64_t>(kClientStreamWaitMs))
            return vErrNotReady;
        pollfd fds[2] = {{client->notify, POLLIN, 0},
                         {vWakeup_Descriptor(client->wake), POLLIN, 0}};
        int ready = poll(fds, 2, kClientStreamWaitMs - static_cast<int>(elapsed));
        sForwardInterrupt();
        if (ready < 0 && errno != EINTR)
            return vErrUnknown;
        if (fds[1].revents & POLLIN) {
            if (vWakeup_Clear(client->wake) != vErrNone)
                return vErrIO;
            woken = true;
        }
    }
    *byte = zframe_data(client->currentFrame)[client->readIndex++];
    if (client->readIndex >= client->frameSize) {
        zframe_destroy(&client->currentFrame);
        client->readIndex = 0;
        client->frameSize = 0;
    }
    return vErrNone;
}

vErr sPut(const uint8_t*, void*) {
    return vErrUnimplemented;
}

vErr sWrite(const uint8_t* data, size_t length, void* reference) {
    auto* client = static_cast<ClientStream*>(reference);
    if (!sValid(client) || data == nullptr)
        return vErrParam;
    for (int attempt = 0; attempt < kClientStreamWriteAttempts; attempt++) {
        if (attempt > 0)
            vTime_MSSleep(1);
        bool sent = false;
        bool waiting = false;
        {
            std::lock_guard guard(client->lock);
            sent = zmq_send(zsock_resolve(client->frontend), data, length, ZMQ_DONTWAIT) >= 0;
            waiting = sReadable(client);
        }
        // Waking the reader after every request would cost a hand-off per request; it
        // is woken when the send took in a waiting frame's notice, and for the route
        // packet, which the server never answers and a stopping link sends last, so
        // the stop is not held up by the rest of the reader's wait.
        bool stopping = length >= 1 && data[0] == cmdFORCEROUTE;
        if (((sent && stopping) || waiting) && vWakeup_Signal(client->wake) != vErrNone)
            vTrace(vTRACE_CLIENT_STREAM, "Client wake failed: %d\n", errno);
        if (sent)
            return vErrNone;
        vTrace(vTRACE_CLIENT_STREAM, "--Client send error outgoing->frontend: %d\n", zmq_errno());
    }
    return vErrWrite;
}

vErr sDelete(void* reference) {
    auto* client = static_cast<ClientStream*>(reference);
    vTrace(vTRACE_CLIENT_STREAM, "Client delete: start\n");
    if (client == nullptr)
        return vErrIO;
    zsock_destroy(&client->frontend);
    vWakeup_Destroy(&client->wake);
    zframe_destroy(&client->currentFrame);
    delete client;
    vTrace(vTRACE_CLIENT_STREAM, "Client delete: end\n");
    return vErrNone;
}

vErr sBuild(ClientStream* client, uint32_t address, uint16_t port) {
    client->wake = vWakeup_Create();
    if (client->wake == nullptr)
        return vErrResource;
    client->frontend = zsock_new(ZMQ_DEALER);
    if (client->frontend == nullptr)
        return vErrMemory;
    zsock_set_sndhwm(client->frontend, kHighWater);
    zsock_set_rcvhwm(client->frontend, kHighWater);
    zsock_set_linger(client->frontend, 0);
    client->notify = zsock_fd(client->frontend);
    char text[INET_ADDRSTRLEN] = "";
    in_addr where{};
    where.s_addr = address;
    if (inet_ntop(AF_INET, &where, text, sizeof text) == nullptr)
        return vErrConnection;
    vTrace(vTRACE_CLIENT_STREAM, "vStream_CreateClient address: %s\n", text);
    int rc = zsock_connect(client->frontend, "tcp://%s:%u", text, static_cast<unsigned>(port));
    if (rc != 0) {
        vTrace(vTRACE_CLIENT_STREAM, "Error connecting to socket: %d(rc)\n", rc);
        return vErrConnection;
    }
    vTrace(vTRACE_CLIENT_STREAM, "Client connected to port: %d - rc: %d\n", static_cast<int>(port),
           rc);
    return vErrNone;
}

} // namespace

vErr vStream_CreateClient(uint32_t address, uint16_t port, vStream** stream) {
    if (stream == nullptr)
        return vErrParam;
    *stream = nullptr;
    vZeroMQ_Prepare();
    auto* client = new (std::nothrow) ClientStream;
    if (client == nullptr)
        return vErrMemory;
    vErr result = sBuild(client, address, port);
    if (result == vErrNone) {
        *stream = vStream_Create(sGet, sPut, sWrite, sDelete, client);
        if (*stream == nullptr)
            result = vErrResource;
    }
    if (result != vErrNone)
        sDelete(client);
    return result;
}
