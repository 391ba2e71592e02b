// Hours, not seconds: many clients against one tandril-share for as many minutes as
// asked, the module restarting every few minutes, as bench/server/soak.sh runs it (see
// docs/soak.md). Each client is a program written from the wire format: one packet per
// frame on a DEALER socket, one request at a time, a random mix of echoes (cmdDEBUG
// with the client's own bytes, so an answer meant for another client shows), gets,
// sets, pooled bytes transfers, stream enables and abrupt disconnects.
//
// Reports answers lost outside the restarts and answers misrouted (both must be 0),
// the server's resident memory and open descriptors at each minute (flat after the
// first), the served round trip's percentiles, and exits 1 when a must is broken.
//   soak MINUTES --share-pid PID --share-log FILE --endpoint tcp://ADDR:PORT --address N
//        [--clients 50] [--restart-every SECONDS]
#include <czmq.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Tandril2/common/vDefs.h"
#include "Tandril2/common/vPacket.h"
#include "Tandril2/common/vUEI.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Besides ending the wait for one answer, this also opens each restart window early: a request
// sent up to 10 s before a reset could still be waiting when the module went down.
constexpr auto kAnswerBound = 10s; // a request unanswered this long is lost
constexpr auto kRestartGrace = 3s; // after the share says the module is back
// Each client sleeps a uniform random 50 to 250 ms, both ends included, after every request or
// abrupt disconnect.
constexpr int kThinkMinMs = 50;    // pause between a client's requests
constexpr int kThinkMaxMs = 250;
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kNameOption = 32; // settable bytes: a pooled transfer
constexpr uint8_t kRouteToMe = 20;  // settable byte the module only records
constexpr uint8_t kSerialOption = 9;
constexpr uint8_t kResetOption = 11;
constexpr uint8_t kUptime = 22;
// Stream enables OR the slot number into this specifier, so slot 3 is sent as 0x23.
constexpr uint8_t kHostSpecifier = 0x20;
// A transfer sends this many bytes in pieces of at most 24: 24, 24 and 12, so three frames.
constexpr size_t kNameBytes = 60;
constexpr int kStreamSlots = 8;
constexpr uint8_t kStreamRate = 5;
// For example, a first-minute figure of 20000 kB allows a peak of 20000 + 1000 + 1024 = 22024 kB.
constexpr long kMemoryAllowanceKb = 1024; // plus 5 % of the first minute's figure
constexpr int kDescriptorAllowance = 5;   // clients reconnecting at that moment

struct Settings {
    int minutes = 0;
    int pid = 0;
    std::string log;
    std::string endpoint;
    uint8_t address = 0;
    int clients = 50;
    int restartEvery = 150;
};

// Exits with 2, so a usage error is told apart from the 1 of a failed soak.
[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: soak MINUTES --share-pid PID --share-log FILE --endpoint "
                         "tcp://ADDR:PORT --address N [--clients N] [--restart-every SECONDS]\n");
    std::exit(2);
}

// argv[1] is the minutes; the rest are key and value pairs, so a last key without a value is
// skipped and an unknown key ends in usage.
Settings parse(int argc, char** argv) {
    Settings s;
    if (argc < 2)
        usage();
    s.minutes = std::atoi(argv[1]);
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--share-pid")
            s.pid = std::atoi(value);
        else if (key == "--share-log")
            s.log = value;
        else if (key == "--endpoint")
            s.endpoint = value;
        else if (key == "--address")
            s.address = static_cast<uint8_t>(std::strtoul(value, nullptr, 0));
        else if (key == "--clients")
            s.clients = std::atoi(value);
        else if (key == "--restart-every")
            s.restartEvery = std::atoi(value);
        else
            usage();
    }
    // Address 0, a missing pid, log or endpoint, and any count or period not above zero are all
    // refused.
    if (s.minutes <= 0 || s.pid <= 0 || s.log.empty() || s.endpoint.empty() || s.address == 0 ||
        s.clients <= 0 || s.restartEvery <= 0)
        usage();
    return s;
}

// What all clients found, and when the module was restarted and back.
struct Findings {
    // Client threads bump these counters without the mutex; the vectors below are guarded by it.
    std::atomic<uint64_t> sent{0}, answered{0}, misrouted{0}, abandoned{0}, streamValues{0};
    std::mutex mutex;
    std::vector<double> roundTripsUs;
    std::vector<Clock::time_point> lostSent; // when each lost request was sent
    // main pairs resets[i] with backs[i] by index when it sorts lost requests into those inside
    // and outside a restart.
    std::vector<Clock::time_point> resets, backs;
};

// One request and how to recognise its answer.
struct Request {
    // More than one frame only for the pooled name transfer.
    std::vector<Bytes> frames;
    uint8_t command = 0;
    uint8_t option = 0; // bare option of the answer (UEI requests)
    Bytes echo;         // cmdDEBUG: the data the answer must carry
};

// One serialised packet: address, data length, data; address 2 with three data bytes gives five
// bytes starting {2, 3}.
Bytes packet(uint8_t address, const Bytes& data) {
    Bytes frame{address, static_cast<uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// Runs on its own thread with its own socket and scratch packet, sharing only the Findings with
// the other clients.
class SoakClient {
public:
    // The seed number * 7919 + 1 gives each client its own repeatable sequence of choices.
    SoakClient(const Settings& settings, Findings& findings, int number)
        : settings_(settings), findings_(findings), number_(number),
          random_(static_cast<unsigned>(number) * 7919u + 1u) {}
    ~SoakClient() {
        zsock_destroy(&socket_);
        vPacket_Destroy(&scratch_);
    }
    // Copies would destroy the same socket and scratch packet twice.
    SoakClient(const SoakClient&) = delete;
    SoakClient& operator=(const SoakClient&) = delete;

    // The stop flag is read only between requests, so a client can take up to kAnswerBound plus a
    // think time to return.
    void run(const std::atomic<bool>& stop) {
        connect();
        while (!stop.load()) {
            // 0 to 2 disconnect (3 %); in choose, 3 to 72 echo, 73 to 82 get the serial, 83 to 90
            // set the recorded byte, 91 to 95 transfer the name, 96 to 99 toggle the stream.
            int pick = std::uniform_int_distribution<int>(0, 99)(random_);
            if (pick < 3)
                disconnectAbruptly();
            else
                exchange(choose(pick));
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::uniform_int_distribution<int>(kThinkMinMs, kThinkMaxMs)(random_)));
        }
    }

private:
    // Replacing the socket with a fresh DEALER makes the client a new peer to the server; linger 0
    // drops whatever the old socket still held.
    void connect() {
        zsock_destroy(&socket_);
        socket_ = zsock_new(ZMQ_DEALER);
        zsock_set_linger(socket_, 0);
        // A high receive limit lets stream frames pile up while the client thinks instead of being
        // dropped.
        zsock_set_rcvhwm(socket_, 100000);
        zsock_connect(socket_, "%s", settings_.endpoint.c_str());
    }

    Request choose(int pick) {
        const uint8_t a = settings_.address;
        Request r;
        if (pick < 73) {
            // Client 5 with sequence 258 sends {cmdDEBUG, 5, 0, 0, 1, 2}, so every echo is unique
            // to its client and request.
            uint32_t n = ++sequence_;
            r.command = cmdDEBUG;
            r.echo = {cmdDEBUG,
                      static_cast<uint8_t>(number_),
                      static_cast<uint8_t>(n >> 24),
                      static_cast<uint8_t>(n >> 16),
                      static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n)};
            r.frames = {packet(a, r.echo)};
        } else if (pick < 83) {
            r.command = cmdSYSTEM;
            r.option = kSerialOption;
            // 0x40 marks a get and 0x80 a set; matches masks both off with 0x3F.
            r.frames = {
                packet(a, {cmdSYSTEM, static_cast<uint8_t>(kSerialOption | 0x40), kHostSpecifier})};
        } else if (pick < 91) {
            r.command = cmdSYSTEM;
            r.option = kRouteToMe;
            r.frames = {
                packet(a, {cmdSYSTEM, static_cast<uint8_t>(kRouteToMe | 0x80), kHostSpecifier, 0})};
        } else if (pick < 96) {
            r.command = cmdSYSTEM;
            r.option = kNameOption;
            size_t sent = 0;
            // The last byte of each piece is its sequence, high bit set while more follow: 0x80,
            // 0x81, then 0x02.
            for (uint8_t sequence = 0; sent < kNameBytes; sequence++) {
                size_t take = std::min<size_t>(24, kNameBytes - sent);
                Bytes data{cmdSYSTEM, static_cast<uint8_t>(kNameOption | 0x80), kHostSpecifier};
                for (size_t i = 0; i < take; i++)
                    data.push_back(static_cast<uint8_t>('a' + (number_ + sent + i) % 26));
                sent += take;
                data.push_back(static_cast<uint8_t>(sequence | (sent < kNameBytes ? 0x80 : 0)));
                r.frames.push_back(packet(a, data));
            }
        } else {
            // Enables its slot's stream of the uptime, or stops it again.
            streaming_ = !streaming_;
            r.command = kStreamCommand;
            r.option = 1;
            // Disabling sends command 0 in place of cmdSYSTEM; clients with equal number % 8 share
            // a slot and can turn each other's stream off.
            r.frames = {packet(a, {kStreamCommand, 0x81,
                                   static_cast<uint8_t>(kHostSpecifier | (number_ % kStreamSlots)),
                                   streaming_ ? cmdSYSTEM : uint8_t{0}, kUptime, 0, kStreamRate})};
        }
        return r;
    }

    // A stream frame holds stream packets back to back; counts them.
    bool countStream(const uint8_t* data, size_t size) {
        size_t values = 0;
        for (size_t at = 0; at + 2 <= size && at + 2u + data[at + 1] <= size;
             at += 2u + data[at + 1]) {
            // The scratch packet is reused, so it is reset before each packet's bytes are fed in.
            vPacket_Reset(scratch_);
            for (size_t i = 0; i < 2u + data[at + 1]; i++)
                vPacket_AddByte(scratch_, data[at + i]);
            if (!vPacket_IsComplete(scratch_) || !vUEI_isStreamPacket(scratch_))
                return false;
            values++;
        }
        findings_.streamValues += values;
        return values > 0;
    }

    // The frame must be exactly one packet of the request's command; echoes compare all data,
    // others the option: an answer byte 0x49 to a get of 9 masks to 9.
    bool matches(const Request& r, const uint8_t* data, size_t size) {
        if (size < 3 || data[1] + 2u != size || data[2] != r.command)
            return false;
        if (r.command == cmdDEBUG)
            return Bytes(data + 2, data + size) == r.echo;
        return size >= 4 && (data[3] & 0x3F) == r.option;
    }

    // Counts the request as sent once, then waits up to kAnswerBound; stream frames are counted
    // and skipped, any other stranger is misrouted, and the first match ends the wait.
    void exchange(const Request& r) {
        auto sent = Clock::now();
        for (const Bytes& frame : r.frames)
            zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0);
        findings_.sent++;
        zmq_pollitem_t item{zsock_resolve(socket_), 0, ZMQ_POLLIN, 0};
        while (Clock::now() - sent < kAnswerBound) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                kAnswerBound - (Clock::now() - sent));
            // The +1 keeps the poll from getting a zero timeout when under a millisecond is left;
            // a timeout or error just rechecks the deadline.
            if (zmq_poll(&item, 1, static_cast<long>(left.count()) + 1) <= 0)
                continue;
            zframe_t* frame = zframe_recv(socket_);
            if (frame == nullptr)
                continue;
            const uint8_t* data = zframe_data(frame);
            size_t size = zframe_size(frame);
            bool stream = countStream(data, size);
            bool mine = !stream && matches(r, data, size);
            zframe_destroy(&frame);
            if (stream)
                continue;
            if (!mine) {
                findings_.misrouted++;
                continue;
            }
            // Timed from before the first frame, so a transfer's time includes all its sends.
            double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
            findings_.answered++;
            std::lock_guard lock(findings_.mutex);
            findings_.roundTripsUs.push_back(us);
            return;
        }
        {
            std::lock_guard lock(findings_.mutex);
            // The send time lets main decide whether the loss fell in a restart window.
            findings_.lostSent.push_back(sent);
        }
        // A late answer must not be taken for the next request's.
        connect();
    }

    // choose(0) always builds an echo; it is counted abandoned, never sent, so it cannot show up
    // as lost.
    void disconnectAbruptly() {
        Request r = choose(0);
        zmq_send(zsock_resolve(socket_), r.frames[0].data(), r.frames[0].size(), 0);
        findings_.abandoned++;
        connect();
    }

    const Settings& settings_;
    Findings& findings_;
    int number_;
    std::mt19937 random_;
    zsock_t* socket_ = nullptr;
    uint32_t sequence_ = 0;
    bool streaming_ = false;
    vPacket* scratch_ = vPacket_Create();
};

// atol skips the spaces after "VmRSS:" and stops at " kB"; -1 when the file or line is missing.
long residentKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Counts /proc/PID/fd entries other than "." and ".."; -1 when the directory cannot be opened.
int openDescriptors(int pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

// The share's "back" lines so far.
size_t backLines(const std::string& log) {
    std::ifstream in(log);
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(" back") != std::string::npos;
    return count;
}

// A separate short-lived socket; the 100 ms linger and 200 ms sleep let the reset leave before it
// closes, and no answer is awaited.
void sendReset(const Settings& settings) {
    zsock_t* control = zsock_new(ZMQ_DEALER);
    zsock_set_linger(control, 100);
    zsock_connect(control, "%s", settings.endpoint.c_str());
    Bytes reset = packet(settings.address,
                         {cmdSYSTEM, static_cast<uint8_t>(kResetOption | 0x80), kHostSpecifier});
    zmq_send(zsock_resolve(control), reset.data(), reset.size(), 0);
    std::this_thread::sleep_for(200ms);
    zsock_destroy(&control);
}

// Takes the sample at the truncated index: 1000 samples at 0.99 give index 989, and 1.0 gives the
// largest; an empty set gives 0.
double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

} // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    zsys_init();
    zsys_handler_set(nullptr);
    Findings findings;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<SoakClient>> clients;
    std::vector<std::thread> threads;
    // Clients start at once, so the first minute's samples already include their load.
    for (int i = 0; i < settings.clients; i++) {
        clients.push_back(std::make_unique<SoakClient>(settings, findings, i));
        threads.emplace_back([&stop, client = clients.back().get()] { client->run(stop); });
    }

    std::printf("soak: %d minutes, %d clients, the module restarted every %d s\n", settings.minutes,
                settings.clients, settings.restartEvery);
    std::printf("minute  resident kB  descriptors  answered  stream values\n");
    std::fflush(stdout);
    std::vector<long> memory;
    std::vector<int> descriptors;
    const auto start = Clock::now();
    auto nextRestart = start + std::chrono::seconds(settings.restartEvery);
    size_t backs = 0;
    for (int minute = 1; minute <= settings.minutes; minute++) {
        const auto due = start + std::chrono::minutes(minute);
        // Checks the log and the restart clock every 200 ms until the minute is up.
        while (Clock::now() < due) {
            std::this_thread::sleep_for(200ms);
            // Each new back line is stamped with the time it was seen, up to 200 ms after it was
            // written.
            if (size_t now = backLines(settings.log); now > backs) {
                std::lock_guard lock(findings.mutex);
                findings.backs.insert(findings.backs.end(), now - backs, Clock::now());
                backs = now;
            }
            // No reset in the last 30 s, leaving time to come back before the end, which the final
            // check of backs against resets needs.
            if (Clock::now() >= nextRestart &&
                Clock::now() + 30s < start + std::chrono::minutes(settings.minutes)) {
                {
                    std::lock_guard lock(findings.mutex);
                    findings.resets.push_back(Clock::now());
                }
                sendReset(settings);
                // Stepping from the previous due time keeps restarts on a fixed grid from the
                // start.
                nextRestart += std::chrono::seconds(settings.restartEvery);
            }
        }
        memory.push_back(residentKb(settings.pid));
        descriptors.push_back(openDescriptors(settings.pid));
        std::printf("%6d  %11ld  %11d  %8llu  %13llu\n", minute, memory.back(), descriptors.back(),
                    static_cast<unsigned long long>(findings.answered.load()),
                    static_cast<unsigned long long>(findings.streamValues.load()));
        std::fflush(stdout);
    }
    // Joining waits for each client's current exchange, up to kAnswerBound.
    stop = true;
    for (std::thread& t : threads)
        t.join();

    // A request lost while the module restarted (sent from kAnswerBound before the reset
    // until kRestartGrace after the share had it back) was meant to be lost.
    uint64_t lost = 0, lostInRestart = 0;
    {
        std::lock_guard lock(findings.mutex);
        for (Clock::time_point sent : findings.lostSent) {
            bool inRestart = false;
            for (size_t i = 0; i < findings.resets.size() && !inRestart; i++) {
                // A reset at 150 s that came back at 158 s covers sends from 140 s to 161 s; a
                // reset with no back yet covers everything after its start.
                auto from = findings.resets[i] - kAnswerBound;
                auto until = i < findings.backs.size() ? findings.backs[i] + kRestartGrace
                                                       : Clock::time_point::max();
                inRestart = sent >= from && sent <= until;
            }
            (inRestart ? lostInRestart : lost)++;
        }
    }
    std::sort(findings.roundTripsUs.begin(), findings.roundTripsUs.end());
    // parse guarantees at least one minute, so both samples have a first entry.
    long firstMemory = memory.front();
    long peakMemory = *std::max_element(memory.begin(), memory.end());
    int firstDescriptors = descriptors.front();
    int peakDescriptors = *std::max_element(descriptors.begin(), descriptors.end());
    bool memoryFlat = peakMemory <= firstMemory + firstMemory / 20 + kMemoryAllowanceKb;
    bool descriptorsFlat = peakDescriptors <= firstDescriptors + kDescriptorAllowance;

    std::printf("module restarts: %zu, back: %zu\n", findings.resets.size(), findings.backs.size());
    std::printf("requests: %llu sent, %llu answered, %llu abandoned by an abrupt disconnect\n",
                static_cast<unsigned long long>(findings.sent.load()),
                static_cast<unsigned long long>(findings.answered.load()),
                static_cast<unsigned long long>(findings.abandoned.load()));
    std::printf("lost outside restarts: %llu (must be 0); lost while the module restarted: %llu\n",
                static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(lostInRestart));
    std::printf("misrouted: %llu (must be 0)\n",
                static_cast<unsigned long long>(findings.misrouted.load()));
    std::printf("stream values received: %llu\n",
                static_cast<unsigned long long>(findings.streamValues.load()));
    std::printf("served round trip: p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us\n",
                percentile(findings.roundTripsUs, 0.50), percentile(findings.roundTripsUs, 0.90),
                percentile(findings.roundTripsUs, 0.99), percentile(findings.roundTripsUs, 1.0));
    std::printf("server resident memory: %ld kB after the first minute, at most %ld kB later: %s\n",
                firstMemory, peakMemory, memoryFlat ? "flat" : "GROWING");
    std::printf("server descriptors: %d after the first minute, at most %d later: %s\n",
                firstDescriptors, peakDescriptors, descriptorsFlat ? "flat" : "GROWING");
    // Passing also needs every reset to have come back.
    bool ok = lost == 0 && findings.misrouted.load() == 0 && memoryFlat && descriptorsFlat &&
              findings.backs.size() == findings.resets.size();
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
