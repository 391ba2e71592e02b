/*
 * Implements the stream core: creation and tagged destruction, byte reads that drain the push-back
 * ring before calling get, writes through write or put, records and C strings built on those
 * reads, and file streams around a vFile handle. The push-back ring is a growable circular buffer
 * that reads running dry give their bytes back to, in front, so nothing taken is lost.
 * vStreamBufferChar adds bytes at its back instead. No lock guards the ring.
 */
#include "Tandril2/common/vStream.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Tandril2/common/vFile.h"

namespace {

constexpr size_t kRingStep = 512;

// Scratch space for a read: on the stack for the usual small reads, else the heap.
// Never throws; ok() is false when memory runs out.
class Scratch {
public:
    // Sizes up to 64 bytes use the inline array; larger ones call malloc, whose failure leaves
    // data_ null and ok() false.
    explicit Scratch(size_t n)
        : data_(n <= sizeof(local_) ? local_ : static_cast<uint8_t*>(std::malloc(n))) {}
    ~Scratch() {
        if (data_ != local_)
            std::free(data_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    bool ok() const { return data_ != nullptr; }
    uint8_t* get() { return data_; }

private:
    uint8_t local_[64];
    uint8_t* data_;
};

// Makes room for one more byte: grows the ring by kRingStep keeping the order.
vErr sStreamReserve(vStream* stream) {
    // First use: the ring gets kRingStep bytes and every index starts at zero.
    if (stream->pushBack == nullptr) {
        stream->pushBack = static_cast<uint8_t*>(std::malloc(kRingStep));
        if (stream->pushBack == nullptr)
            return vErrMemory;
        stream->capacity = kRingStep;
        stream->count = 0;
        stream->readIndex = 0;
        stream->writeIndex = 0;
        return vErrNone;
    }
    // The ring grows only once count reaches capacity - 1, so one slot always stays free.
    if (stream->count < stream->capacity - 1)
        return vErrNone;
    // Grows by kRingStep and lays the old bytes out in read order. With capacity 512, count 511
    // and readIndex 300, the new 1024-byte ring holds those 511 bytes at 0..510, readIndex becomes
    // 0 and writeIndex 511.
    const size_t capacity = stream->capacity + kRingStep;
    auto* ring = static_cast<uint8_t*>(std::malloc(capacity));
    if (ring == nullptr)
        return vErrMemory;
    for (size_t i = 0; i < stream->count; ++i)
        ring[i] = stream->pushBack[(stream->readIndex + i) % stream->capacity];
    std::free(stream->pushBack);
    stream->pushBack = ring;
    stream->capacity = capacity;
    stream->readIndex = 0;
    stream->writeIndex = stream->count;
    return vErrNone;
}

bool sStreamGetBufferedChar(vStream* stream, uint8_t* byte) {
    if (stream->count == 0)
        return false;
    *byte = stream->pushBack[stream->readIndex];
    stream->readIndex = (stream->readIndex + 1) % stream->capacity;
    --stream->count;
    return true;
}

// Gives back bytes in front of whatever the ring holds, so that they are read
// again first and in their order.
vErr sStreamUnread(vStream* stream, const uint8_t* bytes, size_t n) {
    // Walks the bytes backwards and steps readIndex back before storing each one, so the first
    // byte ends up in front. Unreading "abc" stores c, then b before it, then a, and the next
    // reads yield a, b, c.
    for (size_t i = n; i-- > 0;) {
        if (vErr err = sStreamReserve(stream); err != vErrNone)
            return err;
        stream->readIndex = (stream->readIndex + stream->capacity - 1) % stream->capacity;
        stream->pushBack[stream->readIndex] = bytes[i];
        ++stream->count;
    }
    return vErrNone;
}

} // namespace

namespace {
// Thread-local, so a thread that changes its wait does not change any other thread's.
thread_local int tReadWaitMs = kStreamIdleWaitMs;
} // namespace

void vStream_SetReadWait(int milliseconds) {
    tReadWaitMs = milliseconds;
}

int vStream_ReadWait() {
    return tReadWaitMs;
}

short vStream_WaitReadable(int descriptor, int milliseconds) {
    pollfd entry{descriptor, POLLIN, 0};
    int ready;
    do {
        // A signal that interrupts poll restarts it with the full wait.
        ready = ::poll(&entry, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    // A failing poll is left for the following read to report.
    return ready < 0 ? POLLERR : entry.revents;
}

bool vStream_IsValid(const vStream* stream) {
    return stream != nullptr && stream->tag == kStreamTag;
}

vStream* vStream_Create(vStreamGetProc get, vStreamPutProc put, vStreamWriteProc write,
                        vStreamDeleteProc destroy, void* reference) {
    // calloc leaves the ring pointer null and its counters zero until the ring is first used.
    auto* stream = static_cast<vStream*>(std::calloc(1, sizeof(vStream)));
    if (stream == nullptr)
        return nullptr;
    stream->get = get;
    stream->put = put;
    stream->write = write;
    stream->destroy = destroy;
    stream->reference = reference;
    stream->tag = kStreamTag;
    return stream;
}

vErr vStream_Destroy(vStream** stream) {
    if (stream == nullptr)
        return vErrParam;
    vStream* s = *stream;
    *stream = nullptr;
    if (!vStream_IsValid(s))
        return vErrParam;
    vErr result = vErrNone;
    // The ring and the stream are freed even when destroy fails; destroy's result is still what is
    // returned.
    if (s->destroy != nullptr)
        result = s->destroy(s->reference);
    std::free(s->pushBack);
    s->tag = 0;
    std::free(s);
    return result;
}

vErr vStreamBufferChar(vStream* stream, uint8_t byte) {
    if (!vStream_IsValid(stream))
        return vErrParam;
    if (vErr err = sStreamReserve(stream); err != vErrNone)
        return err;
    // Appends behind the bytes already held, unlike sStreamUnread, which puts bytes in front.
    stream->pushBack[stream->writeIndex] = byte;
    stream->writeIndex = (stream->writeIndex + 1) % stream->capacity;
    ++stream->count;
    return vErrNone;
}

vErr vStream_Read(vStream* stream, uint8_t* destination, size_t n) {
    if (!vStream_IsValid(stream) || destination == nullptr)
        return vErrParam;
    if (stream->get == nullptr)
        return vErrMode;
    if (n == 0)
        return vErrNone;
    // Bytes gather in scratch space first, so that destination is untouched unless the read
    // completes or meets the end.
    Scratch taken(n);
    if (!taken.ok())
        return vErrResource;
    size_t count = 0;
    vErr result = vErrNone;
    while (count < n) {
        if (sStreamGetBufferedChar(stream, &taken.get()[count])) {
            ++count;
            continue;
        }
        result = stream->get(&taken.get()[count], stream->reference);
        // On vErrEOF, count is the number of bytes that came before the end, and the memcpy below
        // delivers them; other failures return without copying.
        if (result != vErrNone)
            break;
        ++count;
    }
    if (result == vErrNotReady) {
        // The ring was empty when get ran dry, so what was taken goes back in order.
        if (sStreamUnread(stream, taken.get(), count) != vErrNone)
            return vErrResource;
        return vErrNotReady;
    }
    if (result == vErrNone || result == vErrEOF)
        std::memcpy(destination, taken.get(), count);
    return result;
}

vErr vStream_Write(vStream* stream, const uint8_t* data, size_t n) {
    if (!vStream_IsValid(stream) || data == nullptr)
        return vErrParam;
    if (stream->write == nullptr && stream->put == nullptr)
        return vErrMode;
    // A block of more than one byte goes through write when there is one. A single byte goes
    // through put, and through write only when there is no put.
    if (stream->write != nullptr && (n > 1 || stream->put == nullptr))
        return stream->write(data, n, stream->reference);
    for (size_t i = 0; i < n; ++i) {
        if (vErr err = stream->put(&data[i], stream->reference); err != vErrNone)
            return err;
    }
    return vErrNone;
}

vErr vStream_ReadRecord(vStream* stream, uint8_t* destination, size_t* length, size_t size,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (!vStream_IsValid(stream) || destination == nullptr || terminator == nullptr ||
        terminatorLength == 0)
        return vErrParam;
    // With size 0 the scratch still needs one byte. done starts true, so the call reads nothing
    // and returns vErrNone with length 0.
    Scratch stored(size > 0 ? size : 1);
    if (!stored.ok())
        return vErrResource;
    // On a mismatch the byte that broke the match is written at index matched, which is always
    // below terminatorLength, so this size suffices.
    Scratch pending(terminatorLength); // terminator bytes matched so far
    if (!pending.ok())
        return vErrResource;
    size_t count = 0;
    size_t matched = 0;
    bool done = size == 0;
    while (!done) {
        uint8_t byte = 0;
        // Bytes are taken one at a time through vStream_Read, so any bytes waiting in the
        // push-back ring come first.
        const vErr err = vStream_Read(stream, &byte, 1);
        if (err == vErrEOF) {
            // An unfinished terminator at the end was data after all.
            for (size_t i = 0; i < matched && count < size; ++i)
                stored.get()[count++] = pending.get()[i];
            // Only an end with nothing stored is reported as vErrEOF; otherwise the partial record
            // comes back as vErrNone.
            if (count == 0)
                return vErrEOF;
            break;
        }
        // pending is unread before stored because each unread goes in front, which leaves the
        // stored bytes ahead of pending, as they were read.
        if (err == vErrNotReady) {
            // Give everything back, the partly matched terminator included, so that
            // the next call sees the same bytes and can still match it.
            if (sStreamUnread(stream, pending.get(), matched) != vErrNone ||
                sStreamUnread(stream, stored.get(), count) != vErrNone)
                return vErrResource;
            return vErrNotReady;
        }
        // Any other failure returns at once, and the bytes stored so far are dropped.
        if (err != vErrNone)
            return err;
        // A byte that continues the terminator is held in pending, not stored, until the match
        // completes or breaks.
        if (byte == terminator[matched]) {
            pending.get()[matched++] = byte;
            done = matched == terminatorLength;
            continue;
        }
        // Mismatch: of the matched bytes plus this one, keep the longest tail that
        // still begins the terminator; the rest is data.
        pending.get()[matched] = byte;
        // With terminator "aab" and input "aaa": after "aa", the third "a" fails against "b",
        // candidate is 3, and the tail "aa" still begins the terminator. So keep is 2 and data is
        // 1; one "a" is stored and matching goes on with two bytes matched.
        const size_t candidate = matched + 1;
        size_t keep = matched;
        while (keep > 0 && std::memcmp(pending.get() + candidate - keep, terminator, keep) != 0)
            --keep;
        const size_t data = candidate - keep;
        size_t i = 0;
        for (; i < data && count < size; ++i)
            stored.get()[count++] = pending.get()[i];
        // i counts the data bytes that were stored; the unread gives back the remaining data bytes
        // and the kept tail.
        if (count == size) {
            // Full: what this record did not take is read again by the next one.
            if (sStreamUnread(stream, pending.get() + i, candidate - i) != vErrNone)
                return vErrResource;
            break;
        }
        // Moves the kept tail to the front, where it becomes the new partial match.
        std::memmove(pending.get(), pending.get() + data, keep);
        matched = keep;
    }
    std::memcpy(destination, stored.get(), count);
    if (length != nullptr)
        *length = count;
    return vErrNone;
}

vErr vStream_WriteRecord(vStream* stream, const uint8_t* data, size_t n, const uint8_t* terminator,
                         size_t terminatorLength) {
    if (vErr err = vStream_Write(stream, data, n); err != vErrNone)
        return err;
    if (terminator == nullptr)
        return vErrParam;
    return vStream_Write(stream, terminator, terminatorLength);
}

vErr vStream_ReadCStringRecord(vStream* stream, char* destination, size_t size,
                               const char* terminator) {
    if (destination == nullptr || size == 0 || terminator == nullptr)
        return vErrParam;
    size_t length = 0;
    // size - 1 leaves room for the NUL written below, so with size 1 nothing is read and the
    // result is an empty string. An empty terminator has strlen 0, which vStream_ReadRecord
    // refuses with vErrParam.
    const vErr err =
        vStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(destination), &length, size - 1,
                           reinterpret_cast<const uint8_t*>(terminator), std::strlen(terminator));
    if (err == vErrNone)
        destination[length] = '\0';
    return err;
}

vErr vStream_ReadCString(vStream* stream, char* destination, size_t size) {
    static const uint8_t kNul = 0;
    if (destination == nullptr || size == 0)
        return vErrParam;
    size_t length = 0;
    const vErr err = vStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(destination), &length,
                                        size - 1, &kNul, 1);
    if (err == vErrNone)
        destination[length] = '\0';
    return err;
}

vErr vStream_WriteCString(vStream* stream, const char* string) {
    if (string == nullptr)
        return vErrParam;
    return vStream_Write(stream, reinterpret_cast<const uint8_t*>(string), std::strlen(string) + 1);
}

vErr vStream_WriteCStringRecord(vStream* stream, const char* string, const char* terminator) {
    if (string == nullptr || terminator == nullptr)
        return vErrParam;
    return vStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(string),
                               std::strlen(string), reinterpret_cast<const uint8_t*>(terminator),
                               std::strlen(terminator) + 1);
}

vErr vStream_Flush(vStream* in, vStream* out) {
    if (!vStream_IsValid(in) || !vStream_IsValid(out))
        return vErrParam;
    if (in->get == nullptr || out->put == nullptr)
        return vErrMode;
    for (;;) {
        uint8_t byte = 0;
        const vErr err = in->get(&byte, in->reference);
        // Only vErrEOF ends the copy as a success; vErrNotReady from get is returned like any
        // other failure.
        if (err == vErrEOF)
            return vErrNone;
        if (err != vErrNone)
            return err;
        if (vErr put = out->put(&byte, out->reference); put != vErrNone)
            return put;
    }
}

// File streams: the reference data is the file handle itself.
namespace {

// Each get reads one byte through vFile_Read and passes its result through unchanged.
vErr sFileGet(uint8_t* byte, void* reference) {
    return vFile_Read(static_cast<vFile>(reference), byte, 1, nullptr);
}

vErr sFilePut(const uint8_t* byte, void* reference) {
    return vFile_Write(static_cast<vFile>(reference), byte, 1, nullptr);
}

vErr sFileWrite(const uint8_t* data, size_t length, void* reference) {
    return vFile_Write(static_cast<vFile>(reference), data, length, nullptr);
}

vErr sFileDelete(void* reference) {
    vFile file = static_cast<vFile>(reference);
    return vFile_Close(&file);
}

// A read-mode stream gets only get; any other mode gets put and write, so vStream_Write sends
// blocks through write and single bytes through put.
vErr sCreateFileStream(const char* path, uint32_t mode, vStream** stream) {
    if (stream == nullptr)
        return vErrResource;
    *stream = nullptr;
    if (path == nullptr)
        return vErrResource;
    vFile file = vFile_Open(path, mode);
    if (file == nullptr)
        return vErrResource;
    *stream = mode == vFileModeRead
                  ? vStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                  : vStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
    // No stream exists to run sFileDelete, so the file is closed here.
    if (*stream == nullptr) {
        vFile_Close(&file);
        return vErrResource;
    }
    return vErrNone;
}

} // namespace

vErr vStream_CreateFileInput(const char* path, vStream** stream) {
    return sCreateFileStream(path, vFileModeRead, stream);
}

vErr vStream_CreateFileOutput(const char* path, vStream** stream) {
    return sCreateFileStream(path, vFileModeWrite, stream);
}
