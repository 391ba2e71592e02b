// Whatever a module sends, the link's reader must survive it: the input is the byte
// stream from the module, fed to a live link (reader and writer threads) that answers
// heartbeats, resynchronises and queues packets.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "FakeWire.h"
#include "Tandril2/common/vLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tandril::test::FakeWire wire;
    wire.recordWrites = false;
    int32_t id = vLink_Create(wire.makeStream());
    if (id == 0)
        return 0;
    wire.push(tandril::test::FakeWire::Bytes(data, data + size));
    // Until the reader has taken the whole input (bounded, in case it stalls on
    // purpose). What the wire would answer to synchronisations after that adds nothing.
    wire.awaitTaken(size, std::chrono::milliseconds(40));
    wire.answerMagic = false;
    wire.stopWaiting();
    while (vPacket* packet = vLink_GetPacket(id))
        vPacket_Destroy(&packet);
    vLink_Destroy(&id);
    return 0;
}
