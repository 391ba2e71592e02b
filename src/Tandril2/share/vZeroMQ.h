// Small ZeroMQ helpers shared by the shared-device server and its client stream.
#pragma once

#include <czmq.h>

#include "Tandril2/common/vError.h"

// Call before the first socket of the library is made: CZMQ would otherwise take the
// process's SIGINT and SIGTERM for itself, and the program keeps its own handling.
void vZeroMQ_Prepare();

// A connected pair of DEALER sockets inside the process (one end binds, the other
// connects), each queueing up to `highWater` messages. Sends on either end never
// block. vErrMemory (no socket), vErrConnection (bind or connect failed); on failure
// neither socket is left.
vErr vZeroMQ_MakePair(zsock_t** bindEnd, zsock_t** connectEnd, int highWater);

// True while a message can be received from the socket without waiting.
bool vZeroMQ_Readable(zsock_t* socket);
