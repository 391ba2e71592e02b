// COBS coding, CRC-8, and the COBS-framed stream over an in-memory transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "Tandril2/common/cobs.h"
#include "Tandril2/common/crc8.h"
#include "Tandril2/common/vStream_CobsEncoding.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both ends are included, so range(1, 254) gives 254 bytes, the run that fills one 0xFF code in
// the FullRun vector.
Bytes range(int first, int last) {
    Bytes out;
    for (int i = first; i <= last; ++i)
        out.push_back(static_cast<uint8_t>(i));
    return out;
}
// Takes `a` by value, so the caller's vector stays unchanged and the result is `a` followed by
// `b`.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The one-shot and the byte-by-byte CRC must agree on the same input. The check call must reject a
// value one bit off. An empty input gives 0, the same value the incremental loop starts from.
TEST(Crc8, CheckValueAndIncrementalUse) {
    const std::string check = "123456789";
    const auto* data = reinterpret_cast<const uint8_t*>(check.data());
    EXPECT_EQ(crc8_create(data, check.size()), 0xA1);
    uint8_t crc = 0;
    for (char c : check)
        crc = crc8_update(crc, static_cast<uint8_t>(c));
    EXPECT_EQ(crc, 0xA1);
    EXPECT_TRUE(crc8_check(data, check.size(), 0xA1));
    EXPECT_FALSE(crc8_check(data, check.size(), 0xA0));
    EXPECT_EQ(crc8_create(data, 0), 0);
}

// One coding vector. `encoded` is the COBS form without the trailing frame delimiter, and `name`
// becomes the test's suffix.
struct CobsCase {
    const char* name;
    Bytes plain;
    Bytes encoded;
};

class CobsVectors : public ::testing::TestWithParam<CobsCase> {};

// Each vector goes through all four coders: copying encode, in-place encode, copying decode and
// in-place decode. Buffers are sized by cobs_max_encoded, then cut to the returned length, so only
// the bytes the coder reports are compared.
TEST_P(CobsVectors, EncodeAndDecode) {
    const CobsCase& c = GetParam();
    Bytes out(cobs_max_encoded(c.plain.size()));
    ASSERT_EQ(cobs_encode(c.plain.data(), c.plain.size(), out.data()), c.encoded.size());
    out.resize(c.encoded.size());
    EXPECT_EQ(out, c.encoded);

    // In-place encoding needs the buffer grown to cobs_max_encoded before the call, while the
    // length passed stays the plain size.
    Bytes inplace = c.plain;
    inplace.resize(cobs_max_encoded(c.plain.size()));
    ASSERT_EQ(cobs_encode_inplace(inplace.data(), c.plain.size()), c.encoded.size());
    inplace.resize(c.encoded.size());
    EXPECT_EQ(inplace, c.encoded);

    // Decoded output is never longer than its encoding, so encoded.size() gives enough room.
    Bytes decoded(c.encoded.size());
    EXPECT_EQ(cobs_decode(c.encoded.data(), c.encoded.size(), decoded.data()), c.plain.size());
    decoded.resize(c.plain.size());
    EXPECT_EQ(decoded, c.plain);
    Bytes back = c.encoded;
    ASSERT_EQ(cobs_decode_inplace(back.data(), back.size()), c.plain.size());
    back.resize(c.plain.size());
    EXPECT_EQ(back, c.plain);
}

// Traced example for ZeroInside: 11 22 00 33 becomes code 03 (two bytes, then a zero), 11 22, then
// code 02 (one byte to the end), 33. In RunThenMore, 255 nonzero bytes need 0xFF for the first 254
// and a new code 02 for the last one.
INSTANTIATE_TEST_SUITE_P(
    Published, CobsVectors,
    ::testing::Values(
        CobsCase{"Zero", {0x00}, {0x01, 0x01}},
        CobsCase{"TwoZeros", {0x00, 0x00}, {0x01, 0x01, 0x01}},
        CobsCase{"ZeroInside", {0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
        CobsCase{"NoZero", {0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
        CobsCase{"TrailingZeros", {0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
        CobsCase{"FullRun", range(1, 254), cat({0xFF}, range(1, 254))},
        CobsCase{"ZeroThenFullRun", range(0, 254), cat({0x01, 0xFF}, range(1, 254))},
        CobsCase{"RunThenMore", range(1, 255), cat(cat({0xFF}, range(1, 254)), {0x02, 0xFF})},
        CobsCase{"RunThenZero", cat(range(2, 255), {0x00}),
                 cat(cat({0xFF}, range(2, 255)), {0x01, 0x01})}),
    [](const auto& info) { return std::string(info.param.name); });

// Each input must decode to length 0 rather than a partial result. In the last case, code 0xFF
// promises 254 bytes but only one follows.
TEST(Cobs, MalformedInputDecodesToNothing) {
    const Bytes cases[] = {
        {0x05, 0x11, 0x22},       // code points past the end
        {0x03, 0x11, 0x00, 0x22}, // a delimiter inside
        {0x00},                   // a zero code
        {0xFF, 0x01},             // a full run cut short
    };
    for (const Bytes& c : cases) {
        Bytes out(c.size() + 1);
        EXPECT_EQ(cobs_decode(c.data(), c.size(), out.data()), 0u) << ::testing::PrintToString(c);
    }
}

// Seed 7 makes the 300 rounds repeatable. About a quarter of the bytes are zero, so many short
// runs appear. No zero may survive encoding, because zero is the frame delimiter.
TEST(Cobs, RandomBlocksRoundTrip) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        Bytes plain(1 + random() % 700);
        for (auto& b : plain)
            b = (random() % 4 == 0) ? 0 : static_cast<uint8_t>(random());
        Bytes encoded(cobs_max_encoded(plain.size()));
        encoded.resize(cobs_encode(plain.data(), plain.size(), encoded.data()));
        ASSERT_EQ(std::count(encoded.begin(), encoded.end(), 0), 0);
        Bytes decoded(encoded.size());
        decoded.resize(cobs_decode(encoded.data(), encoded.size(), decoded.data()));
        ASSERT_EQ(decoded, plain);
    }
}

// An in-memory inner stream: get serves `incoming`, write appends to `outgoing`.
struct Pipe {
    // Bytes pipeGet hands out, oldest first. arrive() appends to it.
    std::deque<uint8_t> incoming;
    Bytes outgoing;
    // One entry per write call, so a test can count how many frames went out.
    std::vector<size_t> writeSizes;
    vErr getFailure = vErrNone; // returned once incoming is empty, instead of not ready
    // Points at the fixture's flag, which survives the Pipe being freed in pipeDelete.
    bool* deleted = nullptr;
};

// An empty queue reports vErrNotReady, or getFailure when one is set, so a test can tell running
// dry from a link failure.
vErr pipeGet(uint8_t* byte, void* reference) {
    auto* p = static_cast<Pipe*>(reference);
    if (p->incoming.empty())
        return p->getFailure != vErrNone ? p->getFailure : vErrNotReady;
    *byte = p->incoming.front();
    p->incoming.pop_front();
    return vErrNone;
}
vErr pipeWrite(const uint8_t* data, size_t length, void* reference) {
    auto* p = static_cast<Pipe*>(reference);
    p->outgoing.insert(p->outgoing.end(), data, data + length);
    p->writeSizes.push_back(length);
    return vErrNone;
}
// put goes through write, so single bytes also show up in writeSizes as writes of length one.
vErr pipePut(const uint8_t* byte, void* reference) {
    return pipeWrite(byte, 1, reference);
}
// Frees the Pipe itself. After the stream is destroyed, tests may read only the deleted flag,
// never `pipe`.
vErr pipeDelete(void* reference) {
    auto* p = static_cast<Pipe*>(reference);
    if (p->deleted)
        *p->deleted = true;
    delete p;
    return vErrNone;
}

// The frame of a packet: COBS(address, length, data, CRC) and the delimiter.
Bytes frameOf(const Bytes& packet) {
    // The CRC covers address, length and data and is appended before encoding, so it is COBS-coded
    // with them. The 0 added after encoding is the frame's only zero.
    Bytes plain = packet;
    plain.push_back(crc8_create(plain.data(), plain.size()));
    Bytes out(cobs_max_encoded(plain.size()));
    out.resize(cobs_encode(plain.data(), plain.size(), out.data()));
    out.push_back(0);
    return out;
}

class CobsStream : public ::testing::Test {
protected:
    // The Pipe is heap-allocated because the stream takes it over and frees it through pipeDelete.
    void SetUp() override {
        pipe = new Pipe;
        pipe->deleted = &deleted;
        ASSERT_EQ(
            vStream_CreateCobsEncoding(pipeGet, pipePut, pipeWrite, pipeDelete, pipe, &stream),
            vErrNone);
    }
    void TearDown() override {
        EXPECT_EQ(vStream_Destroy(&stream), vErrNone);
        EXPECT_TRUE(deleted) << "the COBS stream owns its inner stream";
    }
    void arrive(const Bytes& bytes) {
        pipe->incoming.insert(pipe->incoming.end(), bytes.begin(), bytes.end());
    }
    // Drives get until the inner stream runs dry; returns the bytes handed out and
    // counts the frames dropped.
    Bytes drain(int* dropped = nullptr) {
        Bytes out;
        int idle = 0; // a frame ready after the last byte arrived still needs calls
        // Two not-ready results in a row with nothing left to arrive end the loop. The 10000-call
        // guard keeps a stream that never settles from hanging the test.
        for (int guard = 0; guard < 10000 && idle < 2; ++guard) {
            uint8_t byte = 0;
            const vErr err = stream->get(&byte, stream->reference);
            idle = err == vErrNotReady && pipe->incoming.empty() ? idle + 1 : 0;
            if (err == vErrNone)
                out.push_back(byte);
            else if (err == vErrPacket && dropped)
                ++*dropped;
        }
        return out;
    }
    Pipe* pipe = nullptr;
    bool deleted = false;
    vStream* stream = nullptr;
};

// Three packets pooled in one write must come out as three frames, each in its own inner write.
// Each packet's second byte gives its data count: the first packet has length 3 and three data
// bytes, so the next packet starts right after them.
TEST_F(CobsStream, WritesOneFramePerPacket) {
    const Bytes first = {0x06, 0x03, 0x03, 0x48, 0x20};
    const Bytes second = {0x08, 0x00};
    Bytes third = {0x06, 28};
    for (int i = 0; i < 28; ++i)
        third.push_back(static_cast<uint8_t>(i % 3)); // zeros inside, the largest packet
    const Bytes pooled = cat(cat(first, second), third);
    EXPECT_EQ(vStream_Write(stream, pooled.data(), pooled.size()), vErrNone);
    EXPECT_EQ(pipe->writeSizes.size(), 3u);
    EXPECT_EQ(pipe->outgoing, cat(cat(frameOf(first), frameOf(second)), frameOf(third)));
}

// The first two bytes are only address and length, so nothing is sent until the last three data
// bytes complete the packet.
TEST_F(CobsStream, PacketSplitAcrossWritesIsSentWhole) {
    const Bytes packet = {0x06, 0x03, 0x03, 0x48, 0x20};
    EXPECT_EQ(vStream_Write(stream, packet.data(), 2), vErrNone);
    EXPECT_TRUE(pipe->outgoing.empty());
    EXPECT_EQ(vStream_Write(stream, packet.data() + 2, 3), vErrNone);
    EXPECT_EQ(pipe->outgoing, frameOf(packet));
}

// A refused packet writes nothing, and the stream still accepts the next good one.
TEST_F(CobsStream, NotAPacketIsReported) {
    const Bytes bad = {0x00, 0x00}; // address 0 is refused by the assembler
    EXPECT_EQ(vStream_Write(stream, bad.data(), bad.size()), vErrPacket);
    EXPECT_TRUE(pipe->outgoing.empty());
    const Bytes good = {0x06, 0x00};
    EXPECT_EQ(vStream_Write(stream, good.data(), good.size()), vErrNone);
    EXPECT_EQ(pipe->outgoing, frameOf(good));
}

// Every byte before the delimiter gives vErrNotReady. The delimiter's call gives not-ready too,
// and only later calls hand out the packet, after the inner queue is already empty.
TEST_F(CobsStream, ValidFrameIsAnnouncedThenDelivered) {
    const Bytes packet = {0x06, 0x03, 0x03, 0x00, 0x20};
    arrive(frameOf(packet));
    uint8_t byte;
    for (size_t i = 0; i + 1 < frameOf(packet).size(); ++i)
        EXPECT_EQ(stream->get(&byte, stream->reference), vErrNotReady);
    EXPECT_EQ(stream->get(&byte, stream->reference), vErrNotReady)
        << "the delimiter announces the frame";
    EXPECT_TRUE(pipe->incoming.empty());
    Bytes got;
    while (stream->get(&byte, stream->reference) == vErrNone)
        got.push_back(byte);
    EXPECT_EQ(got, packet);
}

// The noise arrives before two good frames. The test expects both good packets intact and exactly
// `dropped` vErrPacket reports.
struct BadInput {
    const char* name;
    Bytes noise; // arrives before a good frame
    int dropped; // frames reported as dropped
};

class CobsStreamBadInput : public CobsStream, public ::testing::WithParamInterface<BadInput> {};

// Flips one bit of the stored CRC so that it no longer matches the packet.
Bytes corruptCrc() {
    Bytes f = frameOf({0x06, 0x01, 0x55});
    f[f.size() - 2] ^= 0x01; // last encoded byte is the CRC
    return f;
}
// The CRC is computed over the short packet, so only the length field disagrees. The 8-byte buffer
// holds the encoding of the 4 plain bytes.
Bytes wrongLength() {
    Bytes plain = {0x06, 0x02, 0x55}; // says two data bytes, carries one
    plain.push_back(crc8_create(plain.data(), plain.size()));
    Bytes out(8);
    out.resize(cobs_encode(plain.data(), plain.size(), out.data()));
    out.push_back(0);
    return out;
}
// Keeps the first three encoded bytes and the delimiter, so the frame ends early.
Bytes truncated() {
    Bytes f = frameOf({0x06, 0x04, 1, 2, 3, 4});
    f.erase(f.begin() + 3, f.end() - 1);
    return f;
}

// The good packet carries a zero data byte and arrives twice, so delivery after the noise proves
// the stream recovered, not just that it got one frame through.
TEST_P(CobsStreamBadInput, BadFrameIsDroppedAndTheNextOneSurvives) {
    const Bytes good = {0x08, 0x02, 0xAB, 0x00};
    arrive(GetParam().noise);
    arrive(frameOf(good));
    arrive(frameOf(good));
    int dropped = 0;
    EXPECT_EQ(drain(&dropped), cat(good, good));
    EXPECT_EQ(dropped, GetParam().dropped);
}

// DoubleDelimiter expects no drops: the empty frames between delimiters are skipped without a
// report.
INSTANTIATE_TEST_SUITE_P(
    Cases, CobsStreamBadInput,
    ::testing::Values(BadInput{"DoubleDelimiter", {0x00, 0x00}, 0},
                      BadInput{"WrongCrc", corruptCrc(), 1},
                      BadInput{"WrongLength", wrongLength(), 1},
                      BadInput{"Truncated", truncated(), 1},
                      BadInput{"GarbageBetweenFrames", {0x03, 0x11, 0x07, 0x42, 0x00}, 1},
                      BadInput{"MalformedCobs", {0x09, 0x11, 0x00}, 1},
                      BadInput{"TooShort", {0x02, 0x06, 0x00}, 1},
                      // Longer than any frame: must not overrun the receive buffer.
                      BadInput{"Oversized", cat(Bytes(200, 0x5A), {0x00}), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// getFailure is returned once the queue is empty, and it is empty from the start, so the first get
// must pass vErrIO through.
TEST_F(CobsStream, InnerFailurePassesThrough) {
    pipe->getFailure = vErrIO;
    uint8_t byte;
    EXPECT_EQ(stream->get(&byte, stream->reference), vErrIO);
}

// Creation with a null out pointer must fail with vErrParam. The reference is null as well, so
// nothing is left to free.
TEST(CobsStreamCreate, RefusesNullOut) {
    EXPECT_EQ(vStream_CreateCobsEncoding(pipeGet, pipePut, pipeWrite, pipeDelete, nullptr, nullptr),
              vErrParam);
}

} // namespace
