/*
 * Implements EntityClass, keeping the module, command byte and index in a private impl. Every
 * operation looks up the link through the module on each call and gives vErrResource when there is
 * none. Gets first ask the link's stream table for a streamed value and fall back to a UEI
 * exchange. The typed getters and setters build a record and go through getUEI or setUEI. Bytes
 * reads send one get and then take the reply series packet by packet, advancing the expected
 * sequence number. Store requests go through a temporary entity bound to cmdSTORE, index 0.
 */
#include "Tandril2/objects/Entity.h"

#include "Tandril2/objects/Link.h"
#include "Tandril2/objects/Module.h"

namespace Vornic::Tandril {

struct EntityClass::impl {
    EntityClass* owner;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;

    explicit impl(EntityClass* entity) : owner(entity) {}

    // link() is null while the entity is unbound. address() dereferences module, so it is called
    // only after link() has given a non-null link.
    Link* link() const { return module != nullptr ? module->getLink() : nullptr; }
    uint8_t address() const { return module->getModuleAddress(); }
};

namespace {

// Value-initialised, so every field except the type starts at zero, including sequence, more and
// the pointers.
uei sRecord(ueiType type) {
    uei record{};
    record.type = type;
    return record;
}

// The typed getters' value from a decoded reply (a stale streamed value counts too).
template <typename T> vErr sTake(vErr result, const uei& record, T* value) {
    // The value is written only for a fresh or stale result; any other code leaves it untouched.
    // sizeof(T) picks the field: uint8_t reads byteVal, uint16_t shortVal and uint32_t intVal.
    if (result == vErrNone || result == vErrStreamStale) {
        if constexpr (sizeof(T) == 1)
            *value = record.value.byteVal;
        else if constexpr (sizeof(T) == 2)
            *value = record.value.shortVal;
        else
            *value = record.value.intVal;
    }
    return result;
}

} // namespace

EntityClass::EntityClass() : d(std::make_unique<impl>(this)) {}

EntityClass::~EntityClass() = default;

void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    d->module = module;
    d->command = command;
    d->index = index;
}

uint8_t EntityClass::getIndex() const {
    return d->index;
}

vErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* link = d->link();
    if (link == nullptr)
        return vErrResource;
    return link->sendPacket(d->address(), command, length, data);
}

vErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    Link* link = d->link();
    if (link == nullptr)
        return vErrResource;
    return link->receivePacket(d->address(), match, length, buffer);
}

static vErr sExchange(Link* link, uint8_t address, uint8_t command, uint8_t index, uint8_t option,
                      uint8_t requestBits, uint8_t replyBits, uei* record, int subindex) {
    // A null link gives vErrResource before the record is touched.
    if (link == nullptr)
        return vErrResource;
    return link->exchangeUEI(address, command, index, option, requestBits, replyBits, record,
                             subindex);
}

vErr EntityClass::getUEI(uint8_t option, uei* record) {
    Link* link = d->link();
    if (link != nullptr && record != nullptr) {
        // A byte record's value is the subindex, as sGet stores it. It becomes part of the stream
        // key, so differently subindexed values are looked up separately.
        uint8_t subindex = record->type == ueiTypeByte ? record->value.byteVal : 0;
        uint32_t value = 0;
        uint8_t width = 0;
        vErr streamed = link->getStreamValue(d->address(), d->command, option, d->index, subindex,
                                             &value, &width);
        // vErrNotFound means the option is not streamed, and only that code falls through to a
        // request. A stream width of 2 gives a short and any other width an int.
        if (streamed != vErrNotFound) {
            record->type = width == 2 ? ueiTypeShort : ueiTypeInt;
            if (width == 2)
                record->value.shortVal = static_cast<uint16_t>(value);
            else
                record->value.intVal = value;
            return streamed;
        }
    }
    // The address is read only when a link exists; with none, sExchange returns vErrResource. The
    // reply is expected with the bare option (replyBits 0), and the record's own value, the
    // subindex byte of sGet for example, goes out as the request's value.
    return sExchange(link, link ? d->address() : 0, d->command, d->index, option, ueiOPTION_GET, 0,
                     record, -1);
}

vErr EntityClass::setUEI(uint8_t option, uei* record) {
    Link* link = d->link();
    // The reply must carry the ACK bit in its option before it is taken as the acknowledgement.
    return sExchange(link, link ? d->address() : 0, d->command, d->index, option, ueiOPTION_SET,
                     ueiOPTION_ACK, record, -1);
}

vErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* record) {
    Link* link = d->link();
    return sExchange(link, link ? d->address() : 0, d->command, d->index, option, ueiOPTION_SET,
                     ueiOPTION_ACK, record, subindex);
}

vErr EntityClass::callUEI(uint8_t option) {
    // A void record encodes to a header-only packet.
    uei record = sRecord(ueiTypeVoid);
    return setUEI(option, &record);
}

namespace {

template <typename T> void sStore(uei& record, T value) {
    if constexpr (sizeof(T) == 1) {
        record.type = ueiTypeByte;
        record.value.byteVal = value;
    } else if constexpr (sizeof(T) == 2) {
        record.type = ueiTypeShort;
        record.value.shortVal = value;
    } else {
        record.type = ueiTypeInt;
        record.value.intVal = value;
    }
}

// A negative subindex selects the setUEI form without one.
template <typename T> vErr sSet(EntityClass& entity, uint8_t option, int subindex, T value) {
    uei record{};
    sStore(record, value);
    return subindex < 0 ? entity.setUEI(option, &record)
                        : entity.setUEI(option, static_cast<uint8_t>(subindex), &record);
}

// With a subindex the request carries it as its one value byte.
template <typename T> vErr sGet(EntityClass& entity, uint8_t option, int subindex, T* value) {
    if (value == nullptr)
        return vErrParam;
    // Without a subindex the request is header only. The reply decodes over the record, resetting
    // its type to the value's type.
    uei record = sRecord(ueiTypeVoid);
    if (subindex >= 0)
        sStore(record, static_cast<uint8_t>(subindex));
    return sTake(entity.getUEI(option, &record), record, value);
}

} // namespace

// -1 selects the forms without a subindex. A uint8_t subindex becomes 0..255 as an int and so is
// never taken for "none".
vErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    return sSet(*this, option, -1, value);
}
vErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    return sSet(*this, option, -1, value);
}
vErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    return sSet(*this, option, -1, value);
}
vErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    return sSet(*this, option, subindex, value);
}
vErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    return sSet(*this, option, subindex, value);
}
vErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    return sSet(*this, option, subindex, value);
}
vErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return sGet(*this, option, -1, value);
}
vErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return sGet(*this, option, -1, value);
}
vErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    return sGet(*this, option, -1, value);
}
vErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return sGet(*this, option, subindex, value);
}
vErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return sGet(*this, option, subindex, value);
}
vErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return sGet(*this, option, subindex, value);
}

vErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    uei record = sRecord(ueiTypeBytes);
    // The bytes are only read, by the packet encoder, while the series is sent.
    record.value.bytes = const_cast<uint8_t*>(data);
    record.bytesSize = length;
    return setUEI(option, &record);
}

vErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count) {
    // *count is zeroed after the parameter checks, so every later failure reports 0 bytes unless
    // packets were stored.
    if (buffer == nullptr || count == nullptr || capacity == 0)
        return vErrParam;
    *count = 0;
    Link* link = d->link();
    if (link == nullptr)
        return vErrResource;
    // The request carries the GET bit and the host bit, while the replies are expected with the
    // bare option and the index alone, because vUEI_IsReplyTo compares the option exactly. The
    // receiving record's sequence starts at 0 from sRecord.
    uint8_t bare = option & ueiOPTION_MASK;
    uint8_t index = d->index & ueiSPECIFIER_INDEX_MASK;
    uei request = sRecord(ueiTypeVoid);
    request.module = d->address();
    request.command = d->command;
    request.option = bare | ueiOPTION_GET;
    request.specifier = index | ueiSPECIFIER_HOST;
    if (vErr result = link->sendUEI(request); result != vErrNone)
        return result;

    uei receive = sRecord(ueiTypeBytes);
    receive.module = request.module;
    receive.command = d->command;
    receive.option = bare;
    receive.specifier = index;
    receive.value.bytes = buffer;
    receive.bytesSize = capacity;
    receive.bytesReceived = count;
    // Each pass takes one packet whose sequence byte matches. An error, whether the module's or
    // vErrMemory from an overflowing buffer, ends the loop through vUEI_ReplyResult. A packet
    // without the continue flag completes the value, and otherwise the expected sequence moves on,
    // wrapping with the mask.
    for (;;) {
        vErr result = link->receiveUEI(receive.module, d->command, bare, index, &receive,
                                       Link::sUEIBytesFilter);
        if (result != vErrNone)
            return result;
        if (receive.specifier & ueiSPECIFIER_ERROR)
            return vUEI_ReplyResult(&receive);
        if (!receive.more)
            return vErrNone;
        receive.sequence = (receive.sequence + 1) & ueiBYTES_SEQUENCE_MASK;
    }
}

vErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
    if (count == nullptr)
        return vErrParam;
    // A unit size of 0 accepts only a count of 0. For example, 12 bytes in units of 4 give 3,
    // while 10 bytes give vErrMemory and leave *count unchanged.
    if (unitSize == 0) {
        if (*count != 0)
            return vErrMemory;
        return vErrNone;
    }
    if (*count % unitSize != 0)
        return vErrMemory;
    *count /= unitSize;
    return vErrNone;
}

vErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value) {
    Link* link = d->link();
    if (link == nullptr)
        return vErrResource;
    if (value == nullptr)
        return vErrParam;
    // Nothing is sent. The record is set up only so the filter can match a report of this option
    // and index and decode it.
    uei record = sRecord(ueiTypeVoid);
    record.module = d->address();
    record.command = d->command;
    record.option = option & ueiOPTION_MASK;
    record.specifier = d->index & ueiSPECIFIER_INDEX_MASK;
    if (vErr result = link->receiveUEI(record.module, d->command, record.option, d->index, &record);
        result != vErrNone)
        return result;
    return sTake(vUEI_ReplyResult(&record), record, value);
}

vErr EntityClass::drainUEI(uint8_t option) {
    Link* link = d->link();
    if (link == nullptr)
        return vErrResource;
    // The option and index are masked to the bits a reply carries before matching.
    return link->dropMatchingUEIPackets(d->address(), d->command, option & ueiOPTION_MASK,
                                        d->index & ueiSPECIFIER_INDEX_MASK);
}

namespace {
enum StoreOption : uint8_t { kStoreSave = 0, kStoreFactory = 1, kStoreLoad = 2 };

// The store entity is told which entity by its command and index in one word.
vErr sStoreRequest(Module* module, uint8_t command, uint8_t index, uint8_t option) {
    // A temporary entity sends the request to the store entity of the same module.
    EntityClass store;
    store.init(module, cmdSTORE, 0);
    // Command 5, index 2 gives the word 5 * 256 + 2 = 1282.
    return store.setUEI32(option, static_cast<uint32_t>(command) * 256 + index);
}
} // namespace

vErr EntityClass::saveEntityToStore() {
    return sStoreRequest(d->module, d->command, d->index, kStoreSave);
}
vErr EntityClass::resetEntityToFactoryDefaults() {
    return sStoreRequest(d->module, d->command, d->index, kStoreFactory);
}
vErr EntityClass::loadEntityFromStore() {
    return sStoreRequest(d->module, d->command, d->index, kStoreLoad);
}

vErr EntityClass::setStreamEnabled(uint8_t option, bool on, uint8_t rate) {
    Link* link = d->link();
    if (link == nullptr)
        return vErrResource;
    // Each streaming call passes this entity's module address, command and index to the link,
    // which keys its stream table on them.
    return link->enableStream(d->address(), d->command, option, d->index, on, rate);
}

vErr EntityClass::registerOptionCallback(uint8_t option, StreamCallback callback) {
    Link* link = d->link();
    if (link == nullptr)
        return vErrResource;
    return link->registerOptionCallback(d->address(), d->command, option, d->index,
                                        std::move(callback));
}

vErr EntityClass::getStreamStatus(uint8_t option, StreamStatus* status) {
    Link* link = d->link();
    if (link == nullptr)
        return vErrResource;
    return link->getStreamStatus(d->address(), d->command, option, d->index, status);
}

} // namespace Vornic::Tandril
