// The shared-device server against a scripted module, driven by raw ZeroMQ clients
// that send and receive exactly the frames a client program would; and the client
// stream against a bare ROUTER socket standing in for a server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "ScriptedModule.h"
#include "Tandril2/common/discover.h"
#include "Tandril2/common/vByteOrder.h"
#include "Tandril2/common/vLink.h"
#include "Tandril2/common/vLinkManagerInternal.h"
#include "Tandril2/common/vUEI.h"
#include "Tandril2/share/vMulticast.h"
#include "Tandril2/share/vServer_ZeroMQ.h"
#include "Tandril2/share/vStream_ZeroMQClient.h"
#include "TestSupport.h"

using tandril::test::ScriptedModule;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kAddress = 6;
constexpr uint8_t kModel = 0x21;
constexpr uint8_t kValueCmd = 40;   // a UEI entity of the scripted module
constexpr uint8_t kSilentIndex = 7; // requests with this index are never answered
constexpr uint8_t kStreamCmd = 93;

// A UEI get of (kValueCmd, option 2, index): the module answers with the index as value.
Bytes get(uint8_t index) {
    return {kAddress, 3, kValueCmd, 0x42, static_cast<uint8_t>(0x20 | index)};
}
Bytes answerTo(uint8_t index) {
    return {kAddress, 4, kValueCmd, 0x02, index, index};
}
Bytes streamed(uint8_t value) {
    return {kAddress, 7, kStreamCmd, 0x01, 0x40, 0, 0, 0, value};
}
const Bytes kStreamEnable{kAddress, 7, kStreamCmd, 0x81, 0x20, 0, 0, 0, 50};

// The module: answers the gets above, acknowledges sets and the last packet of a bytes
// series, echoes command 23 as a one-byte packet, and answers its model.
ScriptedModule::Bytes moduleAnswers(const vPacket& p) {
    if (p.dataSize == 1 && p.data[0] == 23)
        return {kAddress, 1, 23};
    if (p.dataSize < 3)
        return {};
    uint8_t index = p.data[2] & 0x1F;
    if (p.data[0] == cmdSYSTEM && p.data[1] == 0x48)
        return {kAddress, 4, cmdSYSTEM, 0x08, index, kModel};
    if (index == kSilentIndex)
        return {};
    if (p.data[1] & 0x40)
        return answerTo(index);
    if ((p.data[1] & 0x80) && !(p.dataSize == 28 && (p.data[27] & 0x80)))
        return {kAddress, 3, p.data[0], static_cast<uint8_t>(p.data[1] | 0xC0), index};
    return {};
}

// A client program's end of the frontend: a DEALER sending one packet per frame.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        socket_ = zsock_new(ZMQ_DEALER);
        zsock_set_linger(socket_, 0);
        zsock_connect(socket_, "tcp://127.0.0.1:%u", port);
    }
    ~RawClient() { zsock_destroy(&socket_); }
    void send(const Bytes& frame) {
        zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0);
    }
    void sendParts(const std::vector<Bytes>& parts) {
        for (size_t i = 0; i < parts.size(); i++)
            zmq_send(zsock_resolve(socket_), parts[i].data(), parts[i].size(),
                     i + 1 < parts.size() ? ZMQ_SNDMORE : 0);
    }
    std::optional<Bytes> receive(int timeoutMs = 3000) {
        zmq_pollitem_t item{zsock_resolve(socket_), 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeoutMs) <= 0)
            return std::nullopt;
        zframe_t* frame = zframe_recv(socket_);
        Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        return bytes;
    }

private:
    zsock_t* socket_ = nullptr;
};

// A served scripted module: its TCP/IP device link and a server on it.
class Served : public ::testing::Test {
protected:
    void SetUp() override {
        zsys_handler_set(nullptr);
        device = vLink_CreateTCPIP(0x5E4E0001, htonl(INADDR_LOOPBACK), module.spec().ip_port);
        ASSERT_NE(device, 0);
        server = vServer_Create(device, 0, 1);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(vServer_Start(server), vErrNone);
        ASSERT_EQ(vServer_GetPort(server, &port), vErrNone);
        vServer_SetModuleAddress(server, kAddress);
        vServer_SetModel(server, kModel);
    }
    void TearDown() override {
        if (server != nullptr)
            vServer_Destroy(&server);
        vLink_Destroy(&device);
    }
    // Packets of one kind the module received, in order.
    std::vector<vPacket> received(uint8_t command) {
        std::vector<vPacket> kept;
        for (const vPacket& p : module.received())
            if (p.dataSize > 0 && p.data[0] == command && p.address != cmdFORCEROUTE)
                kept.push_back(p);
        return kept;
    }

    ScriptedModule module{moduleAnswers, kAddress};
    int32_t device = 0;
    vServer* server = nullptr;
    uint16_t port = 0;
};

TEST_F(Served, TwoClientsAlternatingGetTheirOwnAnswersInOrder) {
    RawClient a(port), b(port);
    for (uint8_t i = 0; i < 4; i++) {
        a.send(get(i));
        b.send(get(static_cast<uint8_t>(10 + i)));
    }
    for (uint8_t i = 0; i < 4; i++) {
        EXPECT_EQ(a.receive(), answerTo(i));
        EXPECT_EQ(b.receive(), answerTo(static_cast<uint8_t>(10 + i)));
    }
    EXPECT_FALSE(a.receive(300));
}

TEST_F(Served, AnUnansweredRequestGetsNothingAndTheNextIsAnswered) {
    RawClient a(port);
    a.send(get(kSilentIndex));
    a.send(get(1));
    EXPECT_EQ(a.receive(4000), answerTo(1));
    EXPECT_FALSE(a.receive(300));
}

TEST_F(Served, LateAndUnsolicitedPacketsReachNobodyAndShiftNothing) {
    RawClient a(port), b(port);
    a.send(get(kSilentIndex));
    std::this_thread::sleep_for(2300ms);                       // its answer time is over
    ASSERT_TRUE(module.inject(answerTo(kSilentIndex)));        // ... and now it comes
    ASSERT_TRUE(module.inject({kAddress, 4, 41, 0x02, 3, 9})); // asked by nobody
    b.send(get(1));
    EXPECT_EQ(b.receive(), answerTo(1));
    a.send(get(2));
    EXPECT_EQ(a.receive(), answerTo(2));
    EXPECT_FALSE(a.receive(200));
    EXPECT_FALSE(b.receive(200));
}

TEST_F(Served, AOneByteAnswerReachesItsClient) {
    RawClient a(port);
    a.send({kAddress, 1, 23});
    EXPECT_EQ(a.receive(), (Bytes{kAddress, 1, 23}));
    a.send(get(4));
    EXPECT_EQ(a.receive(), answerTo(4));
}

TEST_F(Served, StreamedValuesGoToClientsThatEnabledThemOnce) {
    RawClient once(port), twice(port), never(port);
    once.send(kStreamEnable);
    twice.send(kStreamEnable);
    never.send(get(3));
    const Bytes ack{kAddress, 3, kStreamCmd, 0xC1, 0};
    EXPECT_EQ(once.receive(), ack);
    EXPECT_EQ(twice.receive(), ack);
    twice.send(kStreamEnable);
    EXPECT_EQ(twice.receive(), ack);
    EXPECT_EQ(never.receive(), answerTo(3));
    // With heartbeats off, a slow stream still comes within a short bound.
    for (uint8_t v = 1; v <= 3; v++) {
        ASSERT_TRUE(module.inject(streamed(v)));
        std::this_thread::sleep_for(30ms);
    }
    for (RawClient* client : {&once, &twice}) {
        Bytes all;
        while (auto frame = client->receive(500))
            all.insert(all.end(), frame->begin(), frame->end());
        Bytes expected;
        for (uint8_t v = 1; v <= 3; v++) {
            Bytes s = streamed(v);
            expected.insert(expected.end(), s.begin(), s.end());
        }
        EXPECT_EQ(all, expected);
    }
    EXPECT_FALSE(never.receive(100));
}

TEST_F(Served, ForceRouteFromClientsIsRefusedWhateverItsSize) {
    RawClient a(port);
    a.send({cmdFORCEROUTE, 1, 0});
    a.send({cmdFORCEROUTE, 2, 1, 1});
    a.send(get(5));
    EXPECT_EQ(a.receive(1500), answerTo(5)) << "nobody waits for the refused packets";
    // The device link's own route packet (value 1, at its start) is the only one.
    for (const vPacket& p : module.received()) {
        if (p.address == cmdFORCEROUTE) {
            EXPECT_TRUE(p.dataSize == 1 && p.data[0] == 1)
                << int(p.dataSize) << "/" << int(p.data[0]);
        }
    }
}

TEST_F(Served, BadFramesAreDroppedAndServingGoesOn) {
    RawClient a(port);
    const std::vector<std::vector<Bytes>> bad = {
        {{kAddress}},                     // shorter than 2
        {Bytes(31, 2)},                   // longer than 30
        {{kAddress, 3, kValueCmd, 0x42}}, // size byte says 3, 2 data bytes
        {{kAddress, 1, 23, 0}},           // one byte too many
        {{0, 1, 23}},                     // address 0
        {{0x07, 1, 23}},                  // odd address
        {get(1), get(2)},                 // two packets in one message
        {{}},                             // empty
    };
    for (const auto& parts : bad)
        a.sendParts(parts);
    a.send(get(6));
    EXPECT_EQ(a.receive(), answerTo(6));
    EXPECT_FALSE(a.receive(300)) << "nothing answered for the bad frames";
}

// A bytes set of `size` bytes as its series of packets.
std::vector<Bytes> bytesSeries(size_t size, uint8_t index) {
    uei record{};
    record.module = kAddress;
    record.command = 42;
    record.option = 0x85;
    record.specifier = static_cast<uint8_t>(0x20 | index);
    Bytes payload(size);
    for (size_t i = 0; i < size; i++)
        payload[i] = static_cast<uint8_t>(i * 7);
    record.value.bytes = payload.data();
    record.bytesSize = size;
    record.type = ueiTypeBytes;
    std::vector<Bytes> series;
    vPacket* packet = vPacket_Create();
    for (size_t n = 0; n < vUEI_BytesPacketCount(size); n++) {
        vUEI_EncodeBytesPacket(&record, n, packet);
        Bytes frame(vPACKET_MAX_SERIAL);
        size_t length = 0;
        vPacket_GetBytes(packet, frame.data(), frame.size(), &length);
        frame.resize(length);
        series.push_back(frame);
    }
    vPacket_Destroy(&packet);
    return series;
}

TEST_F(Served, ABytesTransferReachesTheModuleUninterrupted) {
    RawClient a(port), b(port);
    auto series = bytesSeries(3100, 1);
    ASSERT_EQ(series.size(), 130u);
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (uint8_t i = 0; !done; i = (i + 1) % 5) {
            b.send(get(i));
            b.receive(1000);
        }
    });
    for (const Bytes& frame : series) {
        a.send(frame);
        std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(a.receive(), (Bytes{kAddress, 3, 42, 0xC5, 1}));
    done = true;
    other.join();
    // The series is one block in the module's input, sequence numbers 0..127, 0, 1.
    auto all = module.received();
    auto first = std::find_if(all.begin(), all.end(),
                              [](const vPacket& p) { return p.dataSize && p.data[0] == 42; });
    ASSERT_NE(first, all.end());
    ASSERT_GE(all.end() - first, 130);
    for (int n = 0; n < 130; n++) {
        const vPacket& p = first[n];
        ASSERT_EQ(p.data[0], 42) << "packet " << n << " interrupted";
        EXPECT_EQ(vUEI_getBytesSequence(&p), n % 128);
    }
    EXPECT_EQ(received(42).size(), 130u);
}

TEST_F(Served, AClientThatVanishesMidTransferDoesNotHoldUpOthers) {
    auto series = bytesSeries(600, 2);
    {
        RawClient gone(port);
        for (size_t i = 0; i < series.size() / 2; i++)
            gone.send(series[i]);
        std::this_thread::sleep_for(100ms);
    }
    RawClient b(port);
    for (const Bytes& frame : series)
        b.send(frame);
    EXPECT_EQ(b.receive(), (Bytes{kAddress, 3, 42, 0xC5, 2}));
    EXPECT_EQ(received(42).size(), series.size()) << "only the whole series reaches the module";
}

TEST_F(Served, FlushForgetsRequestsNotYetAtTheModule) {
    RawClient a(port);
    a.send(get(kSilentIndex)); // holds the module for 2 s
    a.send(get(1));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(vServer_FlushFIFO(server), vErrNone);
    a.send(get(2));
    EXPECT_EQ(a.receive(4000), answerTo(2));
    EXPECT_FALSE(a.receive(300));
}

// ---- Fairness: no client holds up another for more than one answer wait ----

// A well-behaved client's bound while another floods: the flooder's one request with the
// module (an answer wait), then its own round trip, with room for a slow machine.
constexpr int kOneTurnMs = static_cast<int>(kServerAnswerWaitMs) + 1000;

size_t silentGetsReceived(ScriptedModule& module) {
    size_t count = 0;
    for (const vPacket& p : module.received())
        if (p.dataSize >= 3 && p.data[0] == kValueCmd && (p.data[2] & 0x1F) == kSilentIndex)
            count++;
    return count;
}

// A client of its own that sends `frame(n)` as fast as it can until stop(), then leaves.
class Flooder {
public:
    Flooder(uint16_t port, std::function<Bytes(int)> frame)
        : thread_([this, port, frame = std::move(frame)] {
              RawClient bad(port);
              for (int n = 0; flooding_; n++) {
                  bad.send(frame(n));
                  if (n % 20 == 19)
                      std::this_thread::sleep_for(1ms);
              }
          }) {
        std::this_thread::sleep_for(300ms); // the flood is under way
    }
    ~Flooder() { stop(); }
    void stop() {
        flooding_ = false;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> flooding_{true};
    std::thread thread_;
};

// While a second client floods the server with `frame(n)`, this client's gets are
// answered each within one answer wait; after the flooder stops and leaves, at once.
void expectServedThroughFlood(uint16_t port, const std::function<Bytes(int)>& frame) {
    RawClient good(port);
    Flooder flooder(port, frame);
    for (uint8_t i = 0; i < 4; i++) {
        good.send(get(i));
        EXPECT_EQ(good.receive(kOneTurnMs), answerTo(i)) << "get " << int(i) << " during the flood";
    }
    flooder.stop();
    good.send(get(9));
    EXPECT_EQ(good.receive(kOneTurnMs), answerTo(9)) << "the first get after the flood";
    good.send(get(10));
    EXPECT_EQ(good.receive(1000), answerTo(10)) << "served normally again";
}

TEST_F(Served, AFloodOfUnansweredRequestsDelaysOthersByOneAnswerWaitAtMost) {
    expectServedThroughFlood(port, [](int) { return get(kSilentIndex); });
}

TEST_F(Served, AFloodOfRandomFramesDelaysOthersByOneAnswerWaitAtMost) {
    std::mt19937 random(2325);
    expectServedThroughFlood(port, [&random](int) {
        Bytes frame(random() % 34);
        for (uint8_t& byte : frame)
            byte = static_cast<uint8_t>(random());
        if (frame.size() >= 2 && random() % 2 == 0) { // a well-formed packet, mostly unanswered
            frame[0] &= 0xFE;
            frame[1] = static_cast<uint8_t>(frame.size() - 2);
        }
        return frame;
    });
}

TEST_F(Served, ADepartedClientsWaitingRequestsNeverReachTheModule) {
    {
        RawClient gone(port);
        for (int i = 0; i < 15; i++)
            gone.send(get(kSilentIndex));
        std::this_thread::sleep_for(300ms); // all of them are with the server
    }
    std::this_thread::sleep_for(300ms); // and its connection has ended
    RawClient b(port);
    b.send(get(1));
    EXPECT_EQ(b.receive(kOneTurnMs), answerTo(1));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(silentGetsReceived(module), 1u) << "only the request already with the module";
}

TEST_F(Served, PacketsThatCanBeNoRequestNeverReachTheModule) {
    RawClient a(port);
    a.send({cmdMAGIC, 2, 1, 2});       // the question carries no data
    a.send(bytesSeries(100, 3).at(1)); // a piece of a series whose start never came
    a.send(get(5));
    EXPECT_EQ(a.receive(), answerTo(5));
    EXPECT_FALSE(a.receive(300));
    for (const vPacket& p : module.received())
        EXPECT_FALSE(p.address == cmdMAGIC && p.dataSize > 0);
    EXPECT_TRUE(received(42).empty());
}

// While its holder has the module away, requests get no answer and never reach the
// module later; the stream enables clients sent are kept for the holder, the latest
// per slot, a stop forgetting its slot.
TEST_F(Served, WhileTheModuleIsAwayNothingGoesThroughAndStreamEnablesAreKept) {
    auto enable = [](uint8_t slot, uint8_t command) {
        return Bytes{kAddress, 7,  kStreamCmd, 0x81, static_cast<uint8_t>(0x20 | slot),
                     command,  22, 0,          5};
    };
    RawClient a(port), b(port);
    for (const Bytes& set :
         {enable(0, cmdSYSTEM), enable(1, cmdSYSTEM), enable(0, 40), enable(1, 0)}) {
        a.send(set);
        ASSERT_TRUE(a.receive());
    }
    vPacket kept[4];
    ASSERT_EQ(vServer_GetStreamEnables(server, kept, 4), 1u);
    EXPECT_EQ(kept[0].data[2], 0x20);
    EXPECT_EQ(kept[0].data[3], 40) << "the slot's latest set";

    ASSERT_EQ(vServer_SetModuleAway(server, 1), vErrNone);
    a.send(get(1));
    b.send(get(2));
    EXPECT_FALSE(a.receive(500));
    EXPECT_FALSE(b.receive(100));
    ASSERT_EQ(vServer_SetModuleAway(server, 0), vErrNone);
    a.send(get(3));
    EXPECT_EQ(a.receive(), answerTo(3));
    EXPECT_FALSE(b.receive(300));
    for (const vPacket& p : received(kValueCmd))
        EXPECT_EQ(p.data[2] & 0x1F, 3) << "only the request made after the module was back";
    EXPECT_EQ(vServer_SetModuleAway(nullptr, 1), vErrParam);
    EXPECT_EQ(vServer_GetStreamEnables(nullptr, kept, 4), 0u);
}

// ---- In-process clients (the holder's own link): no socket between ----

uint8_t sAnyPacket(const vPacket*, void*) {
    return 1;
}

// The next packet the link received, as bytes; nothing within `ms`.
std::optional<Bytes> linkReceive(int32_t id, uint32_t ms = 3000) {
    vPacket* packet = vLink_AwaitFirst(id, sAnyPacket, nullptr, ms);
    if (packet == nullptr)
        return std::nullopt;
    Bytes bytes{packet->address, packet->dataSize};
    bytes.insert(bytes.end(), packet->data, packet->data + packet->dataSize);
    vPacket_Destroy(&packet);
    return bytes;
}

void linkSend(int32_t id, const Bytes& frame) {
    vPacket* packet = vPacket_CreateWithData(frame[0], frame[1], frame.data() + 2);
    ASSERT_EQ(vLink_PutPacket(id, packet), vErrNone);
    vPacket_Destroy(&packet);
}

// An in-process client takes its turns with remote clients (a flood does not hold it up
// for more than one answer wait) and gets its streamed values, both when its link's
// reader takes what the server sends through the stream and when the server hands it to
// the link's receive side.
TEST_F(Served, AnInProcessClientTakesItsTurnsAndGetsItsStreamedValues) {
    for (bool straight : {false, true}) {
        SCOPED_TRACE(straight ? "straight to the link" : "through the stream");
        vStream* stream = nullptr;
        ASSERT_EQ(vServer_OpenLocalStream(htonl(INADDR_LOOPBACK), port, &stream), vErrNone);
        vLinkIdentity identity{static_cast<int32_t>(htonl(INADDR_LOOPBACK)), port, straight, {}, 0};
        int32_t own = vLink_CreateOfKind(stream, VETHER, &identity);
        ASSERT_NE(own, 0);
        if (straight) {
            ASSERT_EQ(vServer_DeliverToLink(stream, own), vErrNone);
        }
        Flooder flooder(port, [](int) { return get(kSilentIndex); });
        for (uint8_t i = 0; i < 2; i++) {
            linkSend(own, get(i));
            EXPECT_EQ(linkReceive(own, kOneTurnMs), answerTo(i)) << "get " << int(i);
        }
        flooder.stop();
        linkSend(own, kStreamEnable);
        EXPECT_EQ(linkReceive(own, kOneTurnMs), (Bytes{kAddress, 3, kStreamCmd, 0xC1, 0}));
        ASSERT_TRUE(module.inject(streamed(7)));
        EXPECT_EQ(linkReceive(own), streamed(7));
        EXPECT_EQ(vLink_Destroy(&own), vErrNone);
    }
}

// The stream needs a server of this process where it is opened, and a server that goes
// first leaves it answering nothing, safe to write to and to destroy.
TEST_F(Served, AnInProcessStreamNeedsItsServerAndOutlivesIt) {
    vStream* stream = nullptr;
    EXPECT_EQ(
        vServer_OpenLocalStream(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port + 1), &stream),
        vErrNotFound);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(vServer_OpenLocalStream(htonl(INADDR_LOOPBACK), port, nullptr), vErrParam);
    ASSERT_EQ(vServer_OpenLocalStream(htonl(INADDR_LOOPBACK), port, &stream), vErrNone);
    EXPECT_EQ(vServer_DeliverToLink(stream, 0), vErrParam);
    vStream* other = nullptr;
    ASSERT_EQ(vStream_CreateClient(htonl(INADDR_LOOPBACK), port, &other), vErrNone);
    EXPECT_EQ(vServer_DeliverToLink(other, 5), vErrParam) << "not an in-process stream";
    vStream_Destroy(&other);

    const Bytes request = get(1);
    ASSERT_EQ(vStream_Write(stream, request.data(), request.size()), vErrNone);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(vServer_Destroy(&server), vErrNone);
    EXPECT_EQ(vStream_Write(stream, request.data(), request.size()), vErrNone);
    uint8_t byte = 0;
    for (size_t i = 0; i < answerTo(1).size(); i++)
        ASSERT_EQ(stream->get(&byte, stream->reference), vErrNone) << "the answer that came before";
    EXPECT_EQ(stream->get(&byte, stream->reference), vErrNotReady);
    EXPECT_EQ(vStream_Destroy(&stream), vErrNone);
}

// A link entry of the given transport without a transport: enough for discovery.
int32_t entryOfKind(uint32_t type, uint32_t serial) {
    vLinkEntryRef entry = sCreate(static_cast<int32_t>(serial), 0, static_cast<int32_t>(type));
    sChangeUseCount(entry.get(), 1);
    return vLink_Init(entry->id, nullptr);
}

TEST(ServerApi, NullArgumentsAndUnservableLinks) {
    EXPECT_EQ(vServer_Create(987654, 0, 1), nullptr);
    int32_t generic = entryOfKind(0, 0xFFFFFFFF);
    EXPECT_EQ(vServer_Create(generic, 0, 1), nullptr) << "a generic link has no kind to announce";
    vLink_Destroy(&generic);
    vServer* none = nullptr;
    uint16_t port = 0;
    uint32_t address = 0;
    EXPECT_EQ(vServer_Start(nullptr), vErrParam);
    EXPECT_EQ(vServer_Destroy(&none), vErrParam);
    EXPECT_EQ(vServer_Destroy(nullptr), vErrParam);
    EXPECT_EQ(vServer_GetPort(nullptr, &port), vErrParam);
    EXPECT_EQ(vServer_GetInterface(nullptr, &address), vErrParam);
    EXPECT_EQ(vServer_SetModel(nullptr, 1), vErrParam);
    EXPECT_EQ(vServer_SetModuleAddress(nullptr, 1), vErrParam);
    EXPECT_EQ(vServer_FlushFIFO(nullptr), vErrParam);
}

bool collect(const linkSpec* spec, bool* found, void* reference) {
    static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
    *found = true;
    return true;
}

TEST(ServerDiscovery, AnswersTheLocalQueryOnceTheModelIsSetWithTheKindOfItsLink) {
    zsys_handler_set(nullptr);
    struct Case {
        uint32_t transport;
        uint32_t announced;
    };
    for (Case c : {Case{USB, VETHER_USB}, Case{TCPIP, VETHER_TCPIP}, Case{SERIAL, VETHER_SERIAL}}) {
        int32_t id = entryOfKind(c.transport, 0xD15C0000 + c.transport);
        vServer* server = vServer_Create(id, 0, 1);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(vServer_Start(server), vErrNone);
        EXPECT_EQ(vServer_GetDiscoverySlot(server), 0);
        std::vector<linkSpec> found;
        if (c.transport == USB) {
            EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, collect, &found, 0), 0)
                << "model not set yet";
        }
        vServer_SetModuleAddress(server, 4);
        vServer_SetModel(server, 0x33);
        ASSERT_EQ(vDiscovery_EnumerateModules(VETHER, collect, &found, 0), 1);
        uint16_t port = 0;
        vServer_GetPort(server, &port);
        EXPECT_EQ(found[0].type, c.announced);
        EXPECT_EQ(found[0].serial_num, 0xD15C0000 + c.transport);
        EXPECT_EQ(found[0].module, 4u);
        EXPECT_EQ(found[0].model, 0x33u);
        EXPECT_EQ(found[0].ip_address, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(found[0].ip_port, port);
        uint32_t served = 0;
        vServer_GetInterface(server, &served);
        EXPECT_EQ(served, htonl(INADDR_LOOPBACK));
        vServer_Destroy(&server);
        vLink_Destroy(&id);
    }
}

// A started server on a link entry of its own, announcing its model.
class AnnouncedServer : public ::testing::Test {
protected:
    void SetUp() override {
        zsys_handler_set(nullptr);
        id = entryOfKind(USB, 0xA3A70000);
        server = vServer_Create(id, 0, 1);
        ASSERT_EQ(vServer_Start(server), vErrNone);
        vServer_SetModel(server, 0x33);
    }
    void TearDown() override {
        if (server != nullptr)
            vServer_Destroy(&server);
        vLink_Destroy(&id);
    }
    int32_t id = 0;
    vServer* server = nullptr;
};

TEST_F(AnnouncedServer, IsNotAnnouncedWhileItsModuleIsAway) {
    std::vector<linkSpec> found;
    EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, collect, &found, 0), 1);
    ASSERT_EQ(vServer_SetModuleAway(server, 1), vErrNone);
    EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, collect, &found, 0), 0) << "module away";
    ASSERT_EQ(vServer_SetModuleAway(server, 0), vErrNone);
    EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, collect, &found, 0), 1) << "module back";
    EXPECT_EQ(vServer_SetModuleAway(nullptr, 0), vErrParam);
}

// Sends the local query as one datagram from `from` to `to` (dotted IPv4 addresses).
void sendQuery(const char* from, const char* to, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in source{}, target{};
    source.sin_family = target.sin_family = AF_INET;
    inet_pton(AF_INET, from, &source.sin_addr);
    inet_pton(AF_INET, to, &target.sin_addr);
    target.sin_port = htons(port);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    uint8_t query[4];
    vByteOrder_PutLE32(query, kVEtherQueryValue);
    EXPECT_EQ(
        sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&target), sizeof target), 4);
    close(fd);
}

TEST_F(AnnouncedServer, AnswersOnlyTheLocalQueryOfThisMachine) {
    const int slot = vServer_GetDiscoverySlot(server);
    ASSERT_GE(slot, 0);
    vMulticast* replies =
        vMulticast_Create(0, inet_addr(kVEtherGroup), kVEtherReplyPort + slot, false);
    ASSERT_NE(replies, nullptr);
    uint8_t reply[256];
    // Another machine on the private network reaches the query port by plain UDP.
    sendQuery(tandril::test::kPrivateAddrB, tandril::test::kPrivateAddrA, kVEtherQueryPort + slot);
    EXPECT_LT(vMulticast_Receive(replies, reply, sizeof reply), 0) << "answered another machine";
    sendQuery("127.0.0.1", "127.0.0.1", kVEtherQueryPort + slot);
    EXPECT_EQ(vMulticast_Receive(replies, reply, sizeof reply), 128);
    vMulticast_Destroy(&replies);
}

TEST(ServerDiscovery, ASecondServerTakesTheNextSlotAndOnlyExactQueriesAreAnswered) {
    zsys_handler_set(nullptr);
    int32_t first = entryOfKind(USB, 0x51070000), second = entryOfKind(USB, 0x51070001);
    vServer* a = vServer_Create(first, 0, 1);
    vServer* b = vServer_Create(second, 0, 1);
    ASSERT_EQ(vServer_Start(a), vErrNone);
    ASSERT_EQ(vServer_Start(b), vErrNone);
    EXPECT_EQ(vServer_GetDiscoverySlot(a), 0);
    EXPECT_EQ(vServer_GetDiscoverySlot(b), 1);
    vServer_SetModel(a, 1);
    vServer_SetModel(b, 1);
    std::vector<linkSpec> found;
    EXPECT_EQ(vDiscovery_EnumerateModules(VETHER, collect, &found, 0), 2);

    // A datagram that only starts with the query value is no query; an exact one is
    // answered at once.
    const uint32_t group = inet_addr(kVEtherGroup);
    vMulticast* replies = vMulticast_Create(0, group, kVEtherReplyPort + 1, false);
    vMulticast* query = vMulticast_Create(0, group, kVEtherQueryPort + 1, true);
    ASSERT_TRUE(replies && query);
    uint8_t longer[8] = {0xBA, 0xDC, 0xCD, 0xAB, 1, 2, 3, 4};
    uint8_t reply[256];
    vMulticast_Send(query, longer, sizeof longer);
    EXPECT_LT(vMulticast_Receive(replies, reply, sizeof reply), 0);
    auto start = std::chrono::steady_clock::now();
    vMulticast_Send(query, longer, 4);
    EXPECT_EQ(vMulticast_Receive(replies, reply, sizeof reply), 128);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "answered without waiting";
    vMulticast_Destroy(&replies);
    vMulticast_Destroy(&query);
    vServer_Destroy(&a);
    vServer_Destroy(&b);
    vLink_Destroy(&first);
    vLink_Destroy(&second);
}

// ---- The client stream against a bare ROUTER ----

class FakeServer {
public:
    explicit FakeServer(uint16_t port) {
        socket_ = zsock_new(ZMQ_ROUTER);
        zsock_set_linger(socket_, 0);
        // The probe that found the port closes it in the background: retry a while.
        for (int attempt = 0; attempt < 200 && !bound_; attempt++) {
            bound_ = zsock_bind(socket_, "tcp://127.0.0.1:%u", port) == port;
            if (!bound_)
                std::this_thread::sleep_for(10ms);
        }
    }
    ~FakeServer() {
        zframe_destroy(&id_);
        zsock_destroy(&socket_);
    }
    bool bound() const { return bound_; }
    // The next client frame; its identity is kept for replies.
    std::optional<Bytes> receive() {
        zsock_set_rcvtimeo(socket_, 3000);
        zmsg_t* message = zmsg_recv(socket_);
        if (message == nullptr)
            return std::nullopt;
        zframe_destroy(&id_);
        id_ = zmsg_pop(message);
        zframe_t* frame = zmsg_pop(message);
        Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        zmsg_destroy(&message);
        return bytes;
    }
    void reply(const Bytes& frame) {
        zframe_send(&id_, socket_, ZFRAME_MORE | ZFRAME_REUSE);
        zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

private:
    zsock_t* socket_ = nullptr;
    zframe_t* id_ = nullptr;
    bool bound_ = false;
};

// A port nobody listens on: bound and closed again at once (a ZeroMQ socket would
// close in the background and could still take a connection).
uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
    socklen_t length = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    ::close(fd);
    return ntohs(where.sin_port);
}

TEST(ClientStream, WorksWithAServerThatAppearsLaterAndHandsOutFramesByteByByte) {
    zsys_handler_set(nullptr);
    uint16_t port = freePort();
    vStream* stream = nullptr;
    ASSERT_EQ(vStream_CreateClient(htonl(INADDR_LOOPBACK), port, &stream), vErrNone)
        << "nobody listens yet";
    const Bytes request{kAddress, 3, 1, 2, 3};
    ASSERT_EQ(vStream_Write(stream, request.data(), request.size()), vErrNone);
    uint8_t one = 5;
    EXPECT_EQ(stream->put(&one, stream->reference), vErrUnimplemented);

    FakeServer server(port);
    ASSERT_TRUE(server.bound());
    EXPECT_EQ(server.receive(), request) << "the write waited for the server";
    Bytes sixty(60);
    for (size_t i = 0; i < sixty.size(); i++)
        sixty[i] = static_cast<uint8_t>(i + 1);
    server.reply({}); // an empty frame is dropped, not a stall
    server.reply(sixty);
    for (size_t i = 0; i < sixty.size(); i++) {
        uint8_t byte = 0;
        ASSERT_EQ(stream->get(&byte, stream->reference), vErrNone) << i;
        EXPECT_EQ(byte, sixty[i]);
    }
    auto start = std::chrono::steady_clock::now();
    uint8_t byte = 0;
    EXPECT_EQ(stream->get(&byte, stream->reference), vErrNotReady);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "the 61st get waits for a frame";
    server.reply({7, 0});
    EXPECT_EQ(stream->get(&byte, stream->reference), vErrNone);
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(vStream_Destroy(&stream), vErrNone);
}

TEST(ClientStream, AWriteThatCannotBeQueuedReportsIt) {
    zsys_handler_set(nullptr);
    vStream* stream = nullptr;
    ASSERT_EQ(vStream_CreateClient(htonl(INADDR_LOOPBACK), freePort(), &stream), vErrNone);
    const Bytes frame{kAddress, 1, 23};
    vErr result = vErrNone;
    for (int i = 0; i < 200000 && result == vErrNone; i++)
        result = vStream_Write(stream, frame.data(), frame.size());
    EXPECT_EQ(result, vErrWrite)
        << "nobody takes the frames: the queues fill and the write says so";
    vStream_Destroy(&stream);
    EXPECT_EQ(vStream_CreateClient(0, 1, nullptr), vErrParam);
}

} // namespace
