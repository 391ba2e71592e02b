// Whatever a module sends, the link's reader must survive it: the input is the byte
// stream from the module, fed to a live link (reader and writer threads) that answers
// heartbeats, resynchronises and queues packets.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "FakeWire.h"
#include "Tandril2/common/vLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tandril::test::FakeWire wire;
    wire.recordWrites = false;
    int32_t id = vLink_Create(wire.makeStream());
    if (id == 0)
        return 0;
    wire.push(tandril::test::FakeWire::Bytes(data, data + size));
    // Until the reader has taken everything, the answers to its synchronisations
    // included (bounded, in case it stalls on purpose).
    wire.awaitDrained(std::chrono::milliseconds(40));
    wire.stopWaiting();
    while (vPacket* packet = vLink_GetPacket(id))
        vPacket_Destroy(&packet);
    vLink_Destroy(&id);
    return 0;
}
