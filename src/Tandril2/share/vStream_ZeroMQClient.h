// The server client stream: a byte stream to a shared-device server (vServer_ZeroMQ.h)
// over a ZeroMQ DEALER connection to the server's frontend.
//
// What the link writes goes to the server as one frame per write, so the link over
// this stream must write one packet per write (no pooled writes). The bytes of the
// frames the server sends back (answers and batches of streamed values) come out of
// get one by one, in order. The link's reader and writer take turns on the one server
// socket under a lock, so a request and its answer pass through no thread of the
// stream's own; the reader sleeps on the socket's notification descriptor.
//
// The connection is made and kept by ZeroMQ in the background: creating a stream to a
// port where nothing listens yet succeeds, and what is written waits until a server
// appears.
#pragma once

#include <cstdint>

#include "Tandril2/common/vError.h"
#include "Tandril2/common/vStream.h"

// How long get waits for a frame before it answers vErrNotReady.
constexpr int kClientStreamWaitMs = 1000;
// A write that the internal queue cannot take is tried this often, 1 ms apart.
constexpr int kClientStreamWriteAttempts = 100;

// A new stream to the server at `address` (IPv4, network byte order) and `port`.
// vErrParam (null out pointer), vErrMemory (socket), vErrConnection (the server
// connection could not be set up), vErrResource (wake-up descriptor or stream record).
// *stream is null on failure and nothing is left open.
//
// The stream's operations: get (vErrNotReady after kClientStreamWaitMs without a
// frame, or sooner when the route packet written on the stream woke it without one
// (a stopping link sends it last); vErrIO when a
// receive fails, vErrUnknown when the wait was cut short);
// put (always vErrUnimplemented: single bytes are never sent); write (one frame;
// vErrWrite when the frame could not be queued after kClientStreamWriteAttempts);
// delete (closes everything). When CZMQ's own interrupt handler is installed, a
// Ctrl+C it swallowed is passed on to the process by the next get.
vErr vStream_CreateClient(uint32_t address, uint16_t port, vStream** stream);
