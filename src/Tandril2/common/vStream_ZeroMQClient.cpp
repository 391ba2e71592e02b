/*
 * A byte stream to a remote server over a ZeroMQ DEALER socket connected by TCP, with a broker
 * actor thread doing all traffic with the server. The broker passes each frame from the server
 * into an internal incoming pair, where get hands it out one byte per call, and passes each frame
 * that write pushed into an outgoing pair on to the server. The caller's side uses only the bind
 * ends of the pairs; the broker uses only the connect ends and the frontend. Delete stops the
 * broker before destroying any socket.
 */
#include "Tandril2/common/vStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>

#include "Tandril2/common/discover.h"
#include "Tandril2/common/vTime.h"
#include "Tandril2/common/vZeroMQ.h"
#include "base/Log.h"

namespace {

constexpr int kBrokerWaitMs = 1000;
// Frames on their way between the link's threads and the server; far more than a
// long bytes transfer needs, so the internal hops never cut one.
constexpr int kPairHighWater = 20000;

struct ClientStream {
    zsock_t* frontend = nullptr;
    zsock_t* outgoingBind = nullptr; // the writer sends here
    zsock_t* outgoingConnect = nullptr;
    zsock_t* incomingBind = nullptr; // the reader receives here
    zsock_t* incomingConnect = nullptr;
    zactor_t* brokerTask = nullptr;
    zpoller_t* incomingPoller = nullptr;
    // The frame get is part-way through, owned here until its last byte is read; readIndex is the
    // next byte to hand out and frameSize its cached size.
    zframe_t* currentFrame = nullptr;
    size_t readIndex = 0;
    size_t frameSize = 0;
};

// The frontend is made only after both pairs, so a non-null frontend means the pairs exist too.
bool sValid(const ClientStream* client) {
    return client != nullptr && client->frontend != nullptr;
}

// CZMQ's interrupt handler swallows Ctrl+C (it only sets a flag): when it is the one
// installed, hand the process the interrupt it would have had, once per press.
void sForwardInterrupt() {
    // The exchange reads and clears the flag in one step, so each press is forwarded once; zero
    // means no interrupt is pending.
    if (__atomic_exchange_n(&zsys_interrupted, 0, __ATOMIC_SEQ_CST) == 0) return;
    // The previous handler is restored so the SIGINT raised next reaches it, then CZMQ's handler
    // is installed again.
    zsys_handler_reset();
    int sent = kill(getpid(), SIGINT);
    vTrace(vTRACE_CLIENT_STREAM, "Ctrl+C signal for pid: %d Success: %d\n",
           static_cast<int>(getpid()), sent == 0);
    zsys_catch_interrupts();
}

// Sends a frame to the link's reader; the reader's queue may be full for a moment.
void sToReader(ClientStream* client, zframe_t* frame) {
    // With ZFRAME_REUSE the frame stays ours whether the send works or not, so it is destroyed on
    // both paths; after kClientStreamWriteAttempts failures, 1 ms apart, it is dropped.
    for (int attempt = 0; attempt < kClientStreamWriteAttempts; attempt++) {
        if (zframe_send(&frame, client->incomingConnect, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
            zframe_destroy(&frame);
            return;
        }
        vTrace(vTRACE_CLIENT_STREAM, "Client send error Frontend->incomming: %d\n", zmq_errno());
        vTime_MSSleep(1);
    }
    zframe_destroy(&frame);
}

// Moves frames between the server and the internal pairs. A frame for the server
// that the connection cannot take now is held, and the writer's pair is not read
// until it has gone: the queues then fill back to the writer, which sees its writes
// fail, instead of frames being dropped here.
void sBrokerTask(zsock_t* pipe, void* argument) {
    auto* client = static_cast<ClientStream*>(argument);
    // zactor_new waits for this signal before returning.
    zsock_signal(pipe, 0);
    zframe_t* held = nullptr;
    zmq_pollitem_t items[3] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(client->frontend), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(client->outgoingConnect), 0, ZMQ_POLLIN, 0}};
    for (;;) {
        sForwardInterrupt();
        // While a frame is held, the frontend is also watched for room to send, and the writer's
        // pair is not watched at all.
        items[1].events = static_cast<short>(ZMQ_POLLIN | (held != nullptr ? ZMQ_POLLOUT : 0));
        items[2].events = held != nullptr ? 0 : ZMQ_POLLIN;
        int ready = zmq_poll(items, 3, kBrokerWaitMs);
        // An interrupted poll is retried; any other poll failure ends the task.
        if (ready < 0) {
            if (zmq_errno() == EINTR) continue;
            break;
        }
        // zactor_destroy sends this on the pipe.
        if (items[0].revents & ZMQ_POLLIN) break; // the stop signal
        if (items[1].revents & ZMQ_POLLIN) {
            while (vZeroMQ_Readable(client->frontend)) {
                zframe_t* frame = zframe_recv(client->frontend);
                if (frame == nullptr) break;
                // An empty frame carries nothing; handed on, it would only stall get.
                if (zframe_size(frame) == 0)
                    zframe_destroy(&frame);
                else
                    sToReader(client, frame);
            }
        }
        // The held frame is retried each turn; on success zframe_send nulls it, on EAGAIN it stays
        // held, and any other error drops it.
        if (held != nullptr && zframe_send(&held, client->frontend, ZFRAME_DONTWAIT) != 0 &&
            zmq_errno() != EAGAIN) {
            vTrace(vTRACE_CLIENT_STREAM, "Client send error Frontend->client: %d\n", zmq_errno());
            zframe_destroy(&held);
        }
        // Drains the writer's pair until the server's queue is full, then holds the frame that did
        // not fit and stops reading.
        if (held == nullptr && (items[2].revents & ZMQ_POLLIN)) {
            while (vZeroMQ_Readable(client->outgoingConnect)) {
                zframe_t* frame = zframe_recv(client->outgoingConnect);
                if (frame == nullptr) break;
                if (zframe_send(&frame, client->frontend, ZFRAME_DONTWAIT) == 0) continue;
                if (zmq_errno() == EAGAIN) {
                    held = frame;
                    break;
                }
                vTrace(vTRACE_CLIENT_STREAM, "Client send error Frontend->client: %d\n",
                       zmq_errno());
                zframe_destroy(&frame);
            }
        }
    }
    zframe_destroy(&held);
    vTrace(vTRACE_CLIENT_STREAM, "Client task exit\n");
}

vErr sGet(uint8_t* byte, void* reference) {
    auto* client = static_cast<ClientStream*>(reference);
    if (!sValid(client) || byte == nullptr) return vErrParam;
    // Empty frames are skipped, so the loop can wait several times. Expiry gives vErrNotReady; any
    // other empty wait gives vErrUnknown.
    while (client->currentFrame == nullptr) {
        void* which = zpoller_wait(client->incomingPoller, kClientStreamWaitMs);
        if (which == nullptr)
            return zpoller_expired(client->incomingPoller) ? vErrNotReady : vErrUnknown;
        zframe_t* frame = zframe_recv(client->incomingBind);
        if (frame == nullptr) return vErrIO;
        if (zframe_size(frame) == 0) {
            zframe_destroy(&frame);
            continue;
        }
        client->currentFrame = frame;
        client->readIndex = 0;
        client->frameSize = zframe_size(frame);
    }
    *byte = zframe_data(client->currentFrame)[client->readIndex++];
    // After the last byte the frame is freed, so the next call waits for a new one.
    if (client->readIndex >= client->frameSize) {
        zframe_destroy(&client->currentFrame);
        client->readIndex = 0;
        client->frameSize = 0;
    }
    return vErrNone;
}

// Single bytes cannot be sent; callers use write.
vErr sPut(const uint8_t*, void*) {
    return vErrUnimplemented;
}

vErr sWrite(const uint8_t* data, size_t length, void* reference) {
    auto* client = static_cast<ClientStream*>(reference);
    if (!sValid(client) || data == nullptr) return vErrParam;
    // The caller's bytes go into a frame of their own, so each write reaches the server as one
    // message.
    zframe_t* frame = zframe_new(data, length);
    if (frame == nullptr) return vErrMemory;
    for (int attempt = 0; attempt < kClientStreamWriteAttempts; attempt++) {
        if (attempt > 0) vTime_MSSleep(1);
        // A failed send means the outgoing pair is full; up to kClientStreamWriteAttempts tries
        // with 1 ms pauses, then vErrWrite.
        if (zframe_send(&frame, client->outgoingBind, ZFRAME_DONTWAIT | ZFRAME_REUSE) == 0) {
            zframe_destroy(&frame);
            return vErrNone;
        }
        vTrace(vTRACE_CLIENT_STREAM, "--Client send error outgoing->frontend: %d\n", zmq_errno());
    }
    zframe_destroy(&frame);
    return vErrWrite;
}

vErr sDelete(void* reference) {
    auto* client = static_cast<ClientStream*>(reference);
    vTrace(vTRACE_CLIENT_STREAM, "Client delete: start\n");
    // A null reference gives vErrIO here, not vErrParam.
    if (client == nullptr) return vErrIO;
    // The broker must stop first: it uses the frontend and the connect ends, and destroying them
    // under it would break its poll.
    zactor_destroy(&client->brokerTask);
    zpoller_destroy(&client->incomingPoller);
    zsock_destroy(&client->frontend);
    zsock_destroy(&client->incomingBind);
    zsock_destroy(&client->outgoingBind);
    zsock_destroy(&client->incomingConnect);
    zsock_destroy(&client->outgoingConnect);
    zframe_destroy(&client->currentFrame);
    delete client;
    vTrace(vTRACE_CLIENT_STREAM, "Client delete: end\n");
    return vErrNone;
}

// Builds the pairs, then the frontend, poller and broker, returning at the first failure; whatever
// was made stays in the struct for sDelete, which copes with null members.
vErr sBuild(ClientStream* client, uint32_t address, uint16_t port) {
    if (vErr made =
            vZeroMQ_MakePair(&client->outgoingBind, &client->outgoingConnect, kPairHighWater);
        made != vErrNone) {
        vTrace(vTRACE_CLIENT_STREAM, "client: outgoing connecting fail\n");
        return made;
    }
    if (vErr made =
            vZeroMQ_MakePair(&client->incomingBind, &client->incomingConnect, kPairHighWater);
        made != vErrNone) {
        vTrace(vTRACE_CLIENT_STREAM, "client: incoming connecting fail\n");
        return made;
    }
    client->frontend = zsock_new(ZMQ_DEALER);
    if (client->frontend == nullptr) return vErrMemory;
    zsock_set_sndhwm(client->frontend, kPairHighWater);
    zsock_set_rcvhwm(client->frontend, kPairHighWater);
    // A linger of zero lets the socket close at once instead of waiting on unsent frames.
    zsock_set_linger(client->frontend, 0);
    char text[INET_ADDRSTRLEN] = "";
    in_addr where{};
    where.s_addr = address;
    if (inet_ntop(AF_INET, &where, text, sizeof text) == nullptr) return vErrConnection;
    vTrace(vTRACE_CLIENT_STREAM, "vStream_CreateClient address: %s\n", text);
    int rc = zsock_connect(client->frontend, "tcp://%s:%u", text, static_cast<unsigned>(port));
    if (rc != 0) {
        vTrace(vTRACE_CLIENT_STREAM, "Error connecting to socket: %d(rc)\n", rc);
        return vErrConnection;
    }
    vTrace(vTRACE_CLIENT_STREAM, "Client connected to port: %d - rc: %d\n", static_cast<int>(port),
           rc);
    client->incomingPoller = zpoller_new(client->incomingBind, nullptr);
    if (client->incomingPoller == nullptr) return vErrMemory;
    // Only the stream's own delete ends its waits, never a process-wide interrupt flag.
    zpoller_set_nonstop(client->incomingPoller, true);
    // The broker starts last, once every socket it polls exists.
    client->brokerTask = zactor_new(sBrokerTask, client);
    return client->brokerTask != nullptr ? vErrNone : vErrResource;
}

} // namespace

vErr vStream_CreateClient(uint32_t address, uint16_t port, vStream** stream) {
    if (stream == nullptr) return vErrParam;
    *stream = nullptr;
    vZeroMQ_Prepare();
    auto* client = new (std::nothrow) ClientStream;
    if (client == nullptr) return vErrMemory;
    vErr result = sBuild(client, address, port);
    if (result == vErrNone) {
        *stream = vStream_Create(sGet, sPut, sWrite, sDelete, client);
        if (*stream == nullptr) result = vErrResource;
    }
    // Frees whatever sBuild made, including when vStream_Create failed after a full build.
    if (result != vErrNone) sDelete(client);
    return result;
}
