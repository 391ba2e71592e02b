/*
 * Turns UEI records into packets and replies back into records. A packet's data starts with three
 * header bytes (command, option, specifier). A byte, short or int value follows in big-endian
 * order, optionally after a subindex byte. A bytes value is split over a series of packets, each
 * ending in a sequence byte that holds a sequence number and a continue flag. Decoding chooses the
 * value type from the reply's data size. It stores an error reply's specifier and code in the
 * record, which vUEI_ReplyResult then turns into a vErr. The classifiers separate UEI payloads and
 * stream reports from other command packets.
 */
#include "Tandril2/common/vUEI.h"

#include <cstring>

#include "Tandril2/common/vByteOrder.h"

// Any value outside the five enumerators falls out of the switch and gets "invalid".
const char* vUEI_TypeName(ueiType type) {
    switch (type) {
    case ueiTypeVoid:
        return "void";
    case ueiTypeByte:
        return "byte";
    case ueiTypeShort:
        return "short";
    case ueiTypeInt:
        return "int";
    case ueiTypeBytes:
        return "bytes";
    }
    return "invalid";
}

uint16_t vUEI_RetrieveShort(const uint8_t* bytes) {
    return vByteOrder_GetBE16(bytes);
}

uint32_t vUEI_RetrieveInt(const uint8_t* bytes) {
    return vByteOrder_GetBE32(bytes);
}

void vUEI_StoreShort(uint8_t* bytes, uint16_t value) {
    vByteOrder_PutBE16(bytes, value);
}

void vUEI_StoreInt(uint8_t* bytes, uint32_t value) {
    vByteOrder_PutBE32(bytes, value);
}

// Rewrites each word in place, reading its bytes in memory order as a big-endian value. A null
// buffer or a count of 0 leaves everything unchanged.
void vUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
    if (words == nullptr) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        uint8_t raw[4];
        std::memcpy(raw, &words[i], sizeof raw);
        words[i] = vByteOrder_GetBE32(raw);
    }
}

// The trailing sequence byte of a bytes packet, or 0 when there is none.
static uint8_t sSequenceByte(const vPacket* packet) {
    // Checking the size keeps the index dataSize - 1 inside data. An empty or invalid packet reads
    // as sequence 0 with no continue flag.
    if (!vVALIDPACKET(packet) || packet->dataSize == 0 || packet->dataSize > vPACKET_MAX_DATA) {
        return 0;
    }
    return packet->data[packet->dataSize - 1];
}

uint8_t vUEI_getBytesSequence(const vPacket* packet) {
    return sSequenceByte(packet) & ueiBYTES_SEQUENCE_MASK;
}

bool vUEI_getBytesContinue(const vPacket* packet) {
    return (sSequenceByte(packet) & ueiBYTES_CONTINUE) != 0;
}

bool vUEI_getBytesFullPacket(const vPacket* packet) {
    return vVALIDPACKET(packet) && (packet->dataSize == 27 || packet->dataSize == 28);
}

// An invalid packet is neither "not UEI" here nor UEI in vUEI_isUEIPayload. An empty packet has no
// command byte and is not UEI.
bool vUEI_isNotUEIPayload(const vPacket* packet) {
    if (!vVALIDPACKET(packet)) {
        return false;
    }
    if (packet->dataSize == 0) {
        return true; // no command byte at all
    }
    // The listed first bytes belong to other commands; every other command byte is taken as a UEI
    // payload.
    switch (packet->data[0]) {
    case cmdHEARTBEAT:
    case 1:
    case 2:
    case cmdSTORE_SLOT:
    case cmdI2C:
    case 9:
    case cmdDEBUG:
    case 24:
    case cmdMODULE_INFO:
    case cmdFACTORY:
    case cmdUPGRADE:
    case 173:
    case 175:
        return true;
    default:
        return false;
    }
}

bool vUEI_isUEIPayload(const vPacket* packet) {
    return vVALIDPACKET(packet) && !vUEI_isNotUEIPayload(packet);
}

bool vUEI_isStreamPacket(const vPacket* packet) {
    // dataSize above 4 guarantees that data[1] and data[2] exist. A stream report carries no ACK
    // bit in its option and has the stream bit set in its specifier.
    return vVALIDPACKET(packet) && packet->dataSize > 4 && vUEI_isUEIPayload(packet) &&
           (packet->data[1] & ueiOPTION_ACK) == 0 && (packet->data[2] & ueiSPECIFIER_STREAM) != 0;
}

// Writes the fixed-width value of `record` at `out`; returns its width, or -1 for a type
// that has none.
static int sPutValue(const uei* record, uint8_t* out) {
    // `out` needs room for four bytes. A bytes record gives -1, so the fixed-width encoders refuse
    // it.
    switch (record->type) {
    case ueiTypeVoid:
        return 0;
    case ueiTypeByte:
        out[0] = record->value.byteVal;
        return 1;
    case ueiTypeShort:
        vByteOrder_PutBE16(out, record->value.shortVal);
        return 2;
    case ueiTypeInt:
        vByteOrder_PutBE32(out, record->value.intVal);
        return 4;
    case ueiTypeBytes:
        break;
    }
    return -1;
}

// Checks the record and packet and writes the three header bytes.
static vErr sStartPacket(const uei* record, vPacket* packet) {
    // A record whose module address fails the check gives vErrPacket, the same code Link uses for
    // a bad address.
    if (record == nullptr || vPacket_Reset(packet) != vErrNone) {
        return vErrParam;
    }
    if (vPacket_CheckModuleAddress(record->module) != vErrNone) {
        return vErrPacket;
    }
    packet->address = record->module;
    packet->data[0] = record->command;
    packet->data[1] = record->option;
    packet->data[2] = record->specifier;
    return vErrNone;
}

static void sFinishPacket(vPacket* packet, size_t dataSize) {
    // received is kept two above dataSize: a plain short packet has 3 + 2 = 5 data bytes and
    // received 7.
    packet->dataSize = static_cast<uint8_t>(dataSize);
    packet->received = static_cast<uint8_t>(dataSize + 2);
}

static vErr sEncodeFixed(const uei* record, const uint8_t* subindex, vPacket* packet) {
    vErr err = sStartPacket(record, packet);
    if (err != vErrNone) {
        return err;
    }
    // The subindex, when present, sits at data[3] and the value follows it. An int with a subindex
    // gives dataSize 3 + 1 + 4 = 8.
    size_t size = 3;
    if (subindex != nullptr) {
        packet->data[size++] = *subindex;
    }
    const int width = sPutValue(record, packet->data + size);
    // Resetting keeps a refused bytes record from leaving a half-built packet behind.
    if (width < 0) {
        vPacket_Reset(packet);
        return vErrParam;
    }
    sFinishPacket(packet, size + static_cast<size_t>(width));
    return vErrNone;
}

vErr vUEI_Encode(const uei* record, vPacket* packet) {
    return sEncodeFixed(record, nullptr, packet);
}

vErr vUEI_EncodeWithSubindex(const uei* record, uint8_t subindex, vPacket* packet) {
    return sEncodeFixed(record, &subindex, packet);
}

size_t vUEI_BytesPacketCount(size_t bytesSize) {
    // An empty value still takes one packet that carries only the sequence byte.
    // ueiBYTES_PAYLOAD_MAX bytes take 1 packet and one byte more takes 2.
    return bytesSize == 0 ? 1 : (bytesSize + ueiBYTES_PAYLOAD_MAX - 1) / ueiBYTES_PAYLOAD_MAX;
}

vErr vUEI_EncodeBytesPacket(const uei* record, size_t number, vPacket* packet) {
    // A null bytes pointer is allowed only for an empty value, and `number` must be below the
    // packet count.
    if (record == nullptr || record->type != ueiTypeBytes ||
        (record->value.bytes == nullptr && record->bytesSize != 0) ||
        number >= vUEI_BytesPacketCount(record->bytesSize)) {
        return vErrParam;
    }
    vErr err = sStartPacket(record, packet);
    if (err != vErrNone) {
        return err;
    }
    // Because number is below the count, offset stays below bytesSize for a non-empty value, so
    // remaining cannot wrap. For an empty value all three sizes are 0.
    const size_t offset = number * ueiBYTES_PAYLOAD_MAX;
    const size_t remaining = record->bytesSize - offset;
    const size_t payload = remaining < ueiBYTES_PAYLOAD_MAX ? remaining : ueiBYTES_PAYLOAD_MAX;
    if (payload != 0) {
        std::memcpy(packet->data + 3, record->value.bytes + offset, payload);
    }
    // Every packet but the last gets the continue flag. The sequence number is `number` masked, so
    // it wraps around in long series.
    const bool more = offset + payload < record->bytesSize;
    packet->data[3 + payload] =
        static_cast<uint8_t>((number & ueiBYTES_SEQUENCE_MASK) | (more ? ueiBYTES_CONTINUE : 0));
    // The data size is the payload plus the three header bytes and the trailing sequence byte.
    sFinishPacket(packet, payload + 4);
    return vErrNone;
}

bool vUEI_IsReplyTo(const vPacket* packet, const uei* record) {
    // The option must match exactly, ACK bit included. Only the index bits of the specifier are
    // compared, so the error, host and stream bits do not prevent a match.
    return vVALIDPACKET(packet) && record != nullptr && packet->address == record->module &&
           packet->dataSize > 2 && packet->dataSize <= vPACKET_MAX_DATA &&
           packet->data[0] == record->command && packet->data[1] == record->option &&
           (packet->data[2] & ueiSPECIFIER_INDEX_MASK) ==
               (record->specifier & ueiSPECIFIER_INDEX_MASK);
}

// An error reply: keep the whole specifier so the caller sees the error bit, and the
// module's code. A reply too short to carry the code is refused rather than read as 0,
// which would turn the module's failure into a success.
static vErr sTakeError(const vPacket* packet, uei* record) {
    if (packet->dataSize < 4) {
        return vErrPacket;
    }
    record->specifier = packet->data[2];
    record->value.byteVal = packet->data[3];
    return vErrNone;
}

vErr vUEI_DecodeReply(const vPacket* packet, uei* record) {
    // A reply larger than vPACKET_MAX_DATA is refused as a parameter error.
    if (!vVALIDPACKET(packet) || record == nullptr || packet->dataSize > vPACKET_MAX_DATA) {
        return vErrParam;
    }
    if (packet->dataSize < 3) {
        return vErrPacket;
    }
    // Error replies are handled before the size switch, so a reply with the error bit set is never
    // decoded as a value.
    if ((packet->data[2] & ueiSPECIFIER_ERROR) != 0) {
        return sTakeError(packet, record);
    }
    const uint8_t* value = packet->data + 3;
    // The type follows the data size: 3 bytes give void, 4 byte, 5 short and 7 int. Sizes 6 or 8,
    // for example, leave the record's type and value as they were and still give vErrNone.
    switch (packet->dataSize) {
    case 3:
        record->type = ueiTypeVoid;
        break;
    case 4:
        record->type = ueiTypeByte;
        record->value.byteVal = value[0];
        break;
    case 5:
        record->type = ueiTypeShort;
        record->value.shortVal = vByteOrder_GetBE16(value);
        break;
    case 7:
        record->type = ueiTypeInt;
        record->value.intVal = vByteOrder_GetBE32(value);
        break;
    default:
        break; // a layout this host does not know; accepted as the reply, value untouched
    }
    return vErrNone;
}

vErr vUEI_DecodeBytesPacket(const vPacket* packet, uei* record) {
    // record->value.bytes works as a write cursor that moves forward with each packet.
    // *bytesReceived counts what has been stored, and bytesSize is the capacity from the original
    // start.
    if (!vVALIDPACKET(packet) || record == nullptr || record->type != ueiTypeBytes ||
        record->value.bytes == nullptr || record->bytesReceived == nullptr ||
        packet->dataSize > vPACKET_MAX_DATA) {
        return vErrParam;
    }
    if (packet->dataSize < 4) {
        return vErrPacket;
    }
    if ((packet->data[2] & ueiSPECIFIER_ERROR) != 0) {
        return sTakeError(packet, record);
    }
    // A packet out of sequence gives an error, so sUEIBytesFilter refuses it.
    if (vUEI_getBytesSequence(packet) != (record->sequence & ueiBYTES_SEQUENCE_MASK)) {
        return vErrIndexRange;
    }
    // The payload excludes the three header bytes and the trailing sequence byte.
    const size_t payload = packet->dataSize - 4u;
    size_t& count = *record->bytesReceived;
    // The comparison is written as a subtraction so it cannot wrap. On overflow nothing of this
    // packet is copied; the record gets the error bit and code vErrMemory, and vErrNone lets the
    // filter accept it. Bytes stored from earlier packets stay stored and counted.
    if (count > record->bytesSize || payload > record->bytesSize - count) {
        record->specifier |= ueiSPECIFIER_ERROR;
        record->value.byteVal = vErrMemory;
        return vErrNone;
    }
    std::memcpy(record->value.bytes, packet->data + 3, payload);
    record->value.bytes += payload;
    count += payload;
    record->more = vUEI_getBytesContinue(packet) ? 1 : 0;
    return vErrNone;
}

vErr vUEI_ReplyResult(const uei* record) {
    if (record == nullptr) {
        return vErrParam;
    }
    if ((record->specifier & ueiSPECIFIER_ERROR) == 0) {
        return vErrNone;
    }
    // A module may send any byte; 0 or a code this host does not know still means failure.
    const uint8_t code = record->value.byteVal;
    // A code byte of 3 with the error bit set gives that vErr. Code 0 or a code at or above
    // vERR_COUNT gives vErrUnknown.
    return (code == vErrNone || code >= vERR_COUNT) ? vErrUnknown : static_cast<vErr>(code);
}
