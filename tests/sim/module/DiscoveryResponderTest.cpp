// TCP/IP discovery of virtual modules, inside the test's own network namespace:
// the query goes out through one end of the veth pair, the responder listens on
// the other.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "DiscoveryResponder.h"
#include "ModuleServer.h"
#include "SimHost.h"
#include "TestSupport.h"

using namespace tandril::sim;
using tandril::sim::test::connectTo;
namespace support = tandril::test;

namespace {

// The host's side: a listener on port 9889 and one query through `via`.
class Query {
public:
    // The listener is bound to the reply port on any address before any query is sent, so a reply
    // cannot arrive ahead of it. SO_REUSEADDR lets a later Query bind the same port again; the
    // away test creates two in turn.
    Query() {
        listener_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(DiscoveryResponder::kReplyPort);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Query() { close(listener_); }
    // A fresh socket sends each query. IP_MULTICAST_IF picks the outgoing interface by its
    // address, so the group datagram leaves through the veth end named by `via` rather than by the
    // default route.
    void send(const std::vector<uint8_t>& datagram, const char* via = support::kPrivateAddrA) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr interface {};
        inet_pton(AF_INET, via, &interface);
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(DiscoveryResponder::kQueryPort);
        inet_pton(AF_INET, DiscoveryResponder::kGroup, &group.sin_addr);
        EXPECT_EQ(sendto(s, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<sockaddr*>(&group), sizeof group),
                  static_cast<ssize_t>(datagram.size()));
        close(s);
    }
    // One reply within a bounded wait; empty when none came.
    std::vector<uint8_t> reply(std::string* from = nullptr) {
        // The wait is 3000 ms. A timeout (0) or an error (-1) both return an empty vector, which
        // the callers' size assertions then report.
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0)
            return {};
        // 64 bytes holds one 16-byte reply. A recvfrom error (n = -1) leaves the vector empty
        // instead of resizing it to a huge size.
        std::vector<uint8_t> b(64);
        sockaddr_in source{};
        socklen_t length = sizeof source;
        ssize_t n = recvfrom(listener_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&source),
                             &length);
        b.resize(n > 0 ? n : 0);
        // `from` receives the sender's address as dotted text, which the tests compare with the
        // responder's interface or pass on to connectTo.
        if (from) {
            char text[INET_ADDRSTRLEN];
            *from = inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
        }
        return b;
    }

private:
    int listener_ = -1;
};

// The 0x02 datagram must draw no reply, so both replies read here belong to the 0x01 query. As
// checked, a reply carries the address in byte 1, the port little-endian in bytes 2–3, the serial
// little-endian in bytes 4–7 and the model in byte 12. For example, serial 0x00A1B2C3 goes out as
// C3 B2 A1 00, and port 40000 (0x9C40) as 40 9C. One query yields two replies but counts once.
TEST(Discovery, QueryIsAnsweredPerModuleFromTheInterfaceItJoined) {
    std::string error;
    auto responder = DiscoveryResponder::create(
        support::kPrivateAddrA,
        {{4, 0x1234, 0x00A1B2C3, 0x21, {}}, {6, 40000, 0xDEADBEEF, 0x07, {}}}, error);
    ASSERT_TRUE(responder) << error;
    Query q;
    q.send({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); // not a query: ignored
    q.send({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::string from;
    auto first = q.reply(&from);
    auto second = q.reply();
    EXPECT_EQ(from, support::kPrivateAddrA);
    ASSERT_EQ(first.size(), 16u);
    ASSERT_EQ(second.size(), 16u);
    EXPECT_EQ(first[1], 4);
    EXPECT_EQ(first[2] | first[3] << 8, 0x1234);
    EXPECT_EQ(std::vector<uint8_t>(first.begin() + 4, first.begin() + 8),
              (std::vector<uint8_t>{0xC3, 0xB2, 0xA1, 0x00}));
    EXPECT_EQ(first[12], 0x21);
    EXPECT_EQ(second[1], 6);
    EXPECT_EQ(second[2] | second[3] << 8, 40000);
    EXPECT_EQ(second[12], 0x07);
    EXPECT_EQ(responder->queriesAnswered(), 1u);
}

TEST(Discovery, ADiscoveredModuleIsReachableAtTheReplysSourceAndPort) {
    std::string error;
    ModuleConfig c;
    c.heartbeatMs = 0;
    c.serial = 0x0BADCAFE;
    // Port 0 lets the server take any free port, so the discovery reply is the only place the test
    // learns it.
    auto server = TcpModuleServer::create(c, support::kPrivateAddrA, 0, error);
    ASSERT_TRUE(server) << error;
    auto responder = DiscoveryResponder::create(
        support::kPrivateAddrA, {{c.address, server->port(), c.serial, c.model, {}}}, error);
    ASSERT_TRUE(responder) << error;
    Query q;
    q.send(std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::string from;
    auto r = q.reply(&from);
    ASSERT_EQ(r.size(), 16u);

    // The connection uses the port from reply bytes 2–3 and the address the reply came from, as a
    // host would.
    int fd = connectTo(static_cast<uint16_t>(r[2] | r[3] << 8), from.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\xAD\x00", 2), 2);
    uint8_t answer[2] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 3000), 0);
    EXPECT_EQ(read(fd, answer, 2), 2);
    // The two-byte answer must start with the same address byte the discovery reply carried,
    // followed by 0.
    EXPECT_EQ(answer[0], r[1]);
    EXPECT_EQ(answer[1], 0);
    close(fd);
}

// A rebooting module is not on the network: it answers no query until it is back.
TEST(Discovery, AModuleThatIsAwayAnswersNoQuery) {
    std::string error;
    ModuleConfig c;
    c.heartbeatMs = 0;
    // rebootOfflineMs sets how long server->away() holds after the reboot request. The first
    // module's availability callback reads that flag on each query.
    c.rebootOfflineMs = 1500;
    auto server = TcpModuleServer::create(c, support::kPrivateAddrA, 0, error);
    ASSERT_TRUE(server) << error;
    // The module that may be away comes first: a reply for it would arrive first.
    auto responder = DiscoveryResponder::create(
        support::kPrivateAddrA,
        {{c.address, server->port(), c.serial, c.model, [&] { return !server->away(); }},
         {6, 40000, 0xDEADBEEF, 0x07, {}}},
        error);
    ASSERT_TRUE(responder) << error;
    const std::vector<uint8_t> query{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    int fd = connectTo(server->port(), support::kPrivateAddrA);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\x02\x02\x5F\x06", 4), 4); // REBOOT
    // Sending the query only once the server is away makes the reply depend on the callback, not
    // on timing.
    ASSERT_TRUE(support::waitUntil([&] { return server->away(); }));
    close(fd);
    {
        Query q;
        q.send(query);
        auto only = q.reply();
        ASSERT_EQ(only.size(), 16u);
        EXPECT_EQ(only[1], 6) << "only the module that is there answers";
    }
    // After waiting out the offline period, the same query must again bring the first module's
    // reply first, with its real port.
    ASSERT_TRUE(support::waitUntil([&] { return !server->away(); }));
    Query q;
    q.send(query);
    auto first = q.reply();
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(first[1], c.address) << "back on the network";
    EXPECT_EQ(first[2] | first[3] << 8, server->port());
}

TEST(Discovery, AnInterfaceThatIsNotAnAddressIsRefused) {
    std::string error;
    // "tdv1" is not an IPv4 address, so create returns nothing and the error text names the value
    // given.
    EXPECT_FALSE(DiscoveryResponder::create("tdv1", {}, error));
    EXPECT_NE(error.find("tdv1"), std::string::npos);
}

} // namespace
