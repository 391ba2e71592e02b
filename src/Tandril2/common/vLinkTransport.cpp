#include "Tandril2/common/vLinkTransport.h"

#include <atomic>

namespace {

// Filled while the program starts and read by every link creation and discovery
// afterwards, so look-ups take no lock.
std::atomic<const vLinkTransport*>* sTable() {
    static std::atomic<const vLinkTransport*> table[kLinkTransportKinds] = {};
    return table;
}

} // namespace

vErr vLinkTransport_Register(const vLinkTransport* const* transports, size_t count) {
    if (transports == nullptr)
        return vErrParam;
    for (size_t i = 0; i < count; i++) {
        const vLinkTransport* transport = transports[i];
        if (transport == nullptr || transport->type == 0 || transport->type >= kLinkTransportKinds)
            return vErrParam;
        const vLinkTransport* expected = nullptr;
        if (!sTable()[transport->type].compare_exchange_strong(expected, transport) &&
            expected != transport)
            return vErrBusy;
    }
    return vErrNone;
}

const vLinkTransport* vLinkTransport_Find(uint32_t type) {
    return type < kLinkTransportKinds ? sTable()[type].load(std::memory_order_acquire) : nullptr;
}
