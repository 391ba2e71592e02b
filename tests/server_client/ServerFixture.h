// A catalogue directory with one device, two builds and one fingerprint, served by an
// in-process virtual update server.
#pragma once

#include "TestSupport.h"
#include "update_server/UpdateServer.h"

#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace tandril::test {

// Matches the catalogue's "[device 0001ABCD]" section.
inline constexpr unsigned kSerial = 0x0001ABCD;
// Matches the four words of the catalogue's fingerprint section, written in the same order.
inline constexpr unsigned kFingerprint[4] = {0x0A0B0C0D, 0x11111111, 0x22222222, 0x33333333};

// A fixed seed gives the same bytes on every run; each gen() result is cut to its low byte by the
// char cast.
inline std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(gen());
    return bytes;
}

class ServerFixture {
public:
    // `newBuildSize` bytes of random content stand for the newest build's BIRD file.
    explicit ServerFixture(size_t newBuildSize = 1000, sim::UpdateServerOptions options = {}) {
        // Seeds 1 and 2 make the two builds differ, so a test can tell which one was served.
        newBuild = randomBytes(newBuildSize, 1);
        oldBuild = randomBytes(10, 2);
        write("tdx-1205.bird", newBuild);
        write("tdx-1190.bird", oldBuild);
        // One device with two builds, each given as number, version and file, plus a token. The
        // fingerprint maps to serial 0001ABCD and build 1190.
        write(sim::Catalogue::kFileName, "[device 0001ABCD]\n"
                                         "firmware = TDX-100\n"
                                         "build = 1205 2.3.1 tdx-1205.bird\n"
                                         "build = 1190 2.10.0 tdx-1190.bird\n"
                                         "token = hdr0.payload0.sig0\n"
                                         "[fingerprint 0A0B0C0D 11111111 22222222 33333333]\n"
                                         "serial = 0001ABCD\n"
                                         "build = 1190\n");
        // The server reads the catalogue from dir, so dir has to exist before the server is made.
        server = std::make_unique<sim::UpdateServer>(sim::Catalogue::Load(dir.path()), options);
        url = server->url();
    }

    // The temporary stream is flushed and closed at the end of this statement, before the server
    // could read the file.
    void write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    }

    // Every request is answered with `status` and `body`.
    void answer(int status, const std::string& body) {
        // A Canned fault makes the server answer every request with this status and body.
        sim::Fault fault;
        fault.kind = sim::Fault::Kind::Canned;
        fault.status = status;
        fault.body = body;
        server->setFault(fault);
    }

    // Declared before server, so it is destroyed after it and the files stay on disk for the
    // server's whole life.
    TempDir dir;
    std::string newBuild, oldBuild;
    // Tests may reset this early to stop the server and leave nothing listening on url.
    std::unique_ptr<sim::UpdateServer> server;
    std::string url;
};

} // namespace tandril::test
