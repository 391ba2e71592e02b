/*
 * Helpers the benchmarks share: process-wide counters for context switches and processor time, a
 * median, a fatal exit, and setup of a loopback virtual module plus a link-engine module connected
 * to it. RawClient owns one loopback TCP socket. sendPacket frames packets and send pushes their
 * bytes out. awaitPacket pulls bytes through nextByte's 4096-byte buffer, whose count_ and next_
 * persist across calls, so bytes of a later packet that arrived early are kept for the next read.
 * Any failure ends the process through fail.
 */
#include "BenchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace tandril::bench {

namespace {
// How long nextByte polls the socket without blocking before it falls back to a blocking receive.
constexpr auto kWatchBeforeSleep = std::chrono::microseconds(100);
} // namespace

long contextSwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Voluntary and involuntary switches are summed.
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Takes the vector by value, so sorting leaves the caller's vector untouched.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // With an even count this is the upper of the two middle values: {4, 1, 3, 2} sorts to {1, 2,
    // 3, 4} and returns 3.
    return values[values.size() / 2];
}

void fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

std::unique_ptr<sim::TcpModuleServer> startModule(const sim::ModuleConfig& config) {
    std::string error;
    // Port 0 lets the system pick a free port, which callers read back through server.port().
    auto server = sim::TcpModuleServer::create(config, "127.0.0.1", 0, error);
    if (!server)
        fail("virtual module: %s", error.c_str());
    return server;
}

std::unique_ptr<Vornic::Tandril::Module> connectModule(const sim::TcpModuleServer& server,
                                                       uint32_t serial, Route route) {
    auto module = std::make_unique<Vornic::Tandril::Module>(2, false, 0);
    // Direct turns the vEther configuration off, both enabled and fallback; Served keeps the
    // module's default configuration.
    if (route == Route::Direct) {
        vEtherConfig direct;
        direct.enabled = 0;
        direct.fallback = 0;
        module->setConfig(direct);
    }
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = serial;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = server.port();
    if (vErr result = module->connectFromSpec(&spec); result != vErrNone)
        fail("%s connect: %s", route == Route::Direct ? "direct" : "served",
             vError_GetErrorText(result));
    return module;
}

RawClient::RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port);
    // A failed socket() leaves fd_ negative, so one test covers both failures and connect is never
    // reached on a bad descriptor.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
        fail("raw client: cannot connect to port %u: %s", port, std::strerror(errno));
    // TCP_NODELAY sends each small request at once instead of holding it back to coalesce with
    // later writes.
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RawClient::~RawClient() {
    ::close(fd_);
}

void RawClient::send(const uint8_t* bytes, size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; after a short
        // send the pointer advances and the loop sends the rest.
        const ssize_t sent = ::send(fd_, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0)
            fail("raw client: connection lost while sending");
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
}

void RawClient::sendPacket(uint8_t address, const uint8_t* data, uint8_t size) {
    uint8_t bytes[2 + 28];
    // Checked before the copy, because the buffer holds the two header bytes plus at most 28 data
    // bytes.
    if (size > 28)
        fail("raw client: packet of %u data bytes", size);
    bytes[0] = address;
    bytes[1] = size;
    std::memcpy(bytes + 2, data, size);
    send(bytes, 2u + size);
}

uint8_t RawClient::nextByte() {
    // The socket is read only once every buffered byte has been handed out.
    if (next_ == count_) {
        // Waits for an answer as the link's callers do: watching a little while before
        // sleeping, so that neither side pays a sleeping processor's wake-up alone.
        ssize_t got = -1;
        const auto until = Clock::now() + kWatchBeforeSleep;
        while (got < 0 && Clock::now() < until) {
            got = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
            // Errors other than "no data yet" stop the polling; the blocking receive below then
            // reports them.
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            if (got < 0)
                std::this_thread::yield();
        }
        if (got < 0)
            got = ::recv(fd_, buffer_, sizeof buffer_, 0);
        if (got <= 0)
            fail("raw client: connection lost while receiving");
        count_ = static_cast<size_t>(got);
        next_ = 0;
    }
    return buffer_[next_++];
}

uint8_t RawClient::awaitPacket(const uint8_t* match, size_t matchLength, uint8_t* data) {
    for (;;) {
        nextByte(); // the module's address
        const uint8_t size = nextByte();
        // A size above 28 cannot belong to a valid packet, so the stream is no longer aligned on
        // packet starts.
        if (size > 28)
            fail("raw client: lost the packet boundaries");
        for (uint8_t i = 0; i < size; i++)
            data[i] = nextByte();
        // A packet shorter than the match never matches; its bytes are still consumed, so the next
        // pass starts at the following packet.
        if (size >= matchLength && std::memcmp(data, match, matchLength) == 0)
            return size;
    }
}

} // namespace tandril::bench
