/*
 * Serves the update query protocol on one GET route. Each request goes through handle, which reads
 * the current fault under the mutex, lets answer build the normal reply from the read-only
 * catalogue by dispatching on the "op" parameter, then reshapes that reply and the way it is sent
 * according to the fault kind, and records it through finish. The mutex guards the live fault, its
 * generation counter, the stopping flag and the request records. The condition variable wakes
 * stalled requests and paused streams when setFault or the destructor changes that state. The
 * constructor binds and starts the listening thread, and the destructor releases held requests
 * before stopping and joining it.
 */
#include "update_server/UpdateServer.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tandril::sim {
namespace {

// Used both to register the handler and to build url(), so the two always agree.
constexpr const char* kPath = "/cgi/u";
// Slow bodies are cut into parts of ceil(size / kSlowParts) bytes, so there are at most this many
// writes per body.
constexpr size_t kSlowParts = 16;

// The reply before any fault reshapes it and before it is turned into a body.
struct Answer {
    int status = 200;
    std::vector<std::string> lines; // joined with the line end, one after each line
};

// Protocol-level refusals keep HTTP 200 and put the reason on the first line, unlike malformed
// requests, which get 400.
Answer refuse(const std::string& why) {
    return {200, {"error: " + why}};
}

// The buffer holds 4 characters per 3 input bytes, rounded up, plus one for the NUL that
// EVP_EncodeBlock writes. For example, 5 bytes need 8 characters plus 1. Resizing to the returned
// length drops the NUL. Empty input yields an empty string.
std::string base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

// At most 8 hex digits with no sign or prefix, so the value fits in uint32_t and stoul cannot
// throw. On false, `value` is left as it was.
bool parseHex(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 8 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    value = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
    return true;
}

// A backslash followed by n or r gives LF or CR, and any other character after it is kept
// literally, so a doubled backslash gives one backslash. A lone backslash at the end is kept. For
// example, the text a\nb becomes a, line feed, b.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

// stoll failures such as empty, non-numeric or out-of-range text leave value at -1, so they take
// the same error path as negatives. Comparing `used` with the length rejects trailing text such as
// "5ms".
long long parseNumber(const std::string& text, const char* what) {
    size_t used = 0;
    long long value = -1;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
    }
    if (text.empty() || used != text.size() || value < 0)
        throw std::invalid_argument(std::string("fault: ") + what + " \"" + text +
                                    "\" is not a number");
    return value;
}

// The same as parseNumber, narrowed to int for statuses and delays.
int parseSmall(const std::string& text, const char* what) {
    const long long value = parseNumber(text, what);
    if (value > std::numeric_limits<int>::max())
        throw std::invalid_argument(std::string("fault: ") + what + " \"" + text +
                                    "\" is too large");
    return static_cast<int>(value);
}

} // namespace

// The names match the spellings Parse accepts and appear in the request log.
const char* toString(Fault::Kind kind) {
    switch (kind) {
    case Fault::Kind::None:
        return "none";
    case Fault::Kind::Status:
        return "status";
    case Fault::Kind::NotOk:
        return "notok";
    case Fault::Kind::Empty:
        return "empty";
    case Fault::Kind::Truncated:
        return "truncated";
    case Fault::Kind::BadBase64:
        return "badbase64";
    case Fault::Kind::Slow:
        return "slow";
    case Fault::Kind::Stall:
        return "stall";
    case Fault::Kind::Canned:
        return "canned";
    case Fault::Kind::Drip:
        return "drip";
    case Fault::Kind::Huge:
        return "huge";
    }
    return "?";
}

// For example, "stall@bird" gives kind stall scoped to op "bird". In "canned:200:x@1" the text
// after "@" is not a plain word, so it stays in the body. A trailing "@" with nothing after it is
// stripped, and the fault then stays unscoped.
Fault Fault::Parse(const std::string& text) {
    Fault fault;
    std::string spec = text;
    // "@" may also appear in a canned body; the scope is the part after the last one
    // only when it is a plain word.
    if (const size_t at = spec.rfind('@');
        at != std::string::npos &&
        spec.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at + 1) == std::string::npos) {
        fault.op = spec.substr(at + 1);
        spec.resize(at);
    }
    // Only the first colon splits kind from argument, so canned keeps its own "CODE:TEXT" colon
    // inside arg.
    const size_t colon = spec.find(':');
    const std::string kind = spec.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : spec.substr(colon + 1);
    // Only the presence of a colon is checked. "status:" passes here and then fails in parseSmall
    // on the empty argument.
    auto needsArg = [&](bool wanted) {
        if (wanted != (colon != std::string::npos))
            throw std::invalid_argument("fault: \"" + kind + "\" " +
                                        (wanted ? "needs" : "takes no") + " argument");
    };
    if (kind == "none") {
        needsArg(false);
    } else if (kind == "status") {
        needsArg(true);
        fault.kind = Kind::Status;
        fault.status = parseSmall(arg, "status");
    } else if (kind == "notok" || kind == "empty" || kind == "truncated" || kind == "badbase64" ||
               kind == "stall") {
        needsArg(false);
        fault.kind = kind == "notok"       ? Kind::NotOk
                     : kind == "empty"     ? Kind::Empty
                     : kind == "truncated" ? Kind::Truncated
                     : kind == "badbase64" ? Kind::BadBase64
                                           : Kind::Stall;
    } else if (kind == "slow" || kind == "drip") {
        needsArg(true);
        fault.kind = kind == "slow" ? Kind::Slow : Kind::Drip;
        fault.delayMs = parseSmall(arg, "delay");
    } else if (kind == "huge") {
        needsArg(true);
        fault.kind = Kind::Huge;
        // parseNumber has already rejected negatives, so the cast cannot wrap.
        fault.bytes = static_cast<uint64_t>(parseNumber(arg, "size"));
    } else if (kind == "canned") {
        needsArg(true);
        // The split is at the first colon after the kind, so TEXT may itself contain colons.
        const size_t sep = arg.find(':');
        if (sep == std::string::npos)
            throw std::invalid_argument("fault: canned needs CODE:TEXT");
        fault.kind = Kind::Canned;
        fault.status = parseSmall(arg.substr(0, sep), "status");
        fault.body = unescape(arg.substr(sep + 1));
    } else {
        throw std::invalid_argument("fault: unknown kind \"" + kind + "\"");
    }
    // This runs for every kind. Kinds that set no status keep the default 500 and pass.
    if (fault.status < 100 || fault.status > 599)
        throw std::invalid_argument("fault: status " + std::to_string(fault.status) +
                                    " is not an HTTP status");
    return fault;
}

// `fault` is the live copy that setFault replaces, and it starts from options.fault. `streamed` is
// atomic because content providers add to it from connection threads without the mutex.
struct UpdateServer::Impl {
    Impl(Catalogue c, UpdateServerOptions o)
        : catalogue(std::move(c)), options(std::move(o)), fault(options.fault) {}

    Answer answer(const httplib::Request& req) const;
    Answer queryBuild(const CatalogueDevice& device) const;
    Answer getBuild(const httplib::Request& req, const CatalogueDevice& device) const;
    Answer recoveryInfo(const httplib::Request& req) const;
    void handle(const httplib::Request& req, httplib::Response& res);
    void finish(RequestRecord record, size_t bytes);
    // Waits `ms` unless the server stops first; false when it stops.
    bool pause(int ms);

    // Const and never changed after construction, so handler threads read it concurrently without
    // locking.
    const Catalogue catalogue;
    const UpdateServerOptions options;
    std::unique_ptr<httplib::Server> server;
    std::atomic<uint64_t> streamed{0};
    std::thread thread;
    std::atomic<bool> listenReturned{false};
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    Fault fault;
    // Bumped by every setFault, so a stalled request wakes even when the same fault is set again.
    unsigned faultGeneration = 0;
    bool stopping = false;
    std::vector<RequestRecord> records;
};

// "hi" and "fix" need no serial number. The other known ops require a parsable serial (400
// otherwise) and a catalogued device (a 200 refusal otherwise). Every reply returned here has at
// least one line.
Answer UpdateServer::Impl::answer(const httplib::Request& req) const {
    const std::string op = req.get_param_value("op");
    if (op == "hi")
        return {200, {"ok"}};
    if (op == "fix")
        return recoveryInfo(req);
    if (op != "qu" && op != "builds" && op != "bird" && op != "ent_jwt")
        return {400, {"error: unknown operation \"" + op + "\""}};

    uint32_t serial = 0;
    if (!parseHex(req.get_param_value("sn"), serial))
        return {400, {"error: bad serial number"}};
    const auto device = catalogue.devices.find(serial);
    if (device == catalogue.devices.end())
        return refuse("unknown device");

    if (op == "qu")
        return queryBuild(device->second);
    if (op == "bird")
        return getBuild(req, device->second);
    if (op == "builds") {
        // The lines are NUMBER;VERSION in ascending build number, following std::map order.
        Answer a{200, {"ok"}};
        for (const auto& [number, build] : device->second.builds)
            a.lines.push_back(std::to_string(number) + ";" + build.version);
        return a;
    }
    // Only "ent_jwt" reaches this point.
    if (device->second.token.empty())
        return refuse("no token for this device");
    return {200, {"ok", device->second.token}};
}

// A device without builds answers a bare "ok". Otherwise `current` is sent even when it is 0.
Answer UpdateServer::Impl::queryBuild(const CatalogueDevice& device) const {
    if (device.builds.empty())
        return {200, {"ok"}};
    return {200, {"ok", std::to_string(device.current), device.firmware}};
}

Answer UpdateServer::Impl::getBuild(const httplib::Request& req,
                                    const CatalogueDevice& device) const {
    if (req.get_param_value("fw") != device.firmware)
        return refuse("wrong firmware for this device");
    const std::string bld = req.get_param_value("bld");
    // Digits only, so stoul sees no sign or spaces.
    if (bld.empty() || bld.find_first_not_of("0123456789") != std::string::npos)
        return refuse("bad build number");
    const auto build = device.builds.find(std::stoul(bld));
    if (build == device.builds.end())
        return refuse("no such build for this device");
    // The BIRD file is read from disk on each request, so changes to it on disk show up in later
    // answers.
    std::ifstream in(catalogue.dir / build->second.file, std::ios::binary);
    if (!in)
        return {500, {"error: cannot read " + build->second.file}};
    // The whole file is loaded and sent as a single base64 line after "ok".
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {200, {"ok", base64(bytes)}};
}

// Exactly four whitespace-separated hex words are required. Fewer, non-hex words or a fifth word
// are all rejected with 400.
Answer UpdateServer::Impl::recoveryInfo(const httplib::Request& req) const {
    std::istringstream in(req.get_param_value("fp"));
    FingerprintWords fp{};
    std::string word;
    for (auto& w : fp)
        if (!(in >> word) || !parseHex(word, w))
            return {400, {"error: bad fingerprint"}};
    if (in >> word)
        return {400, {"error: bad fingerprint"}};
    const auto found = catalogue.fingerprints.find(fp);
    if (found == catalogue.fingerprints.end())
        return refuse("unknown fingerprint");
    // Eight zero-padded upper-case hex digits, for example 0xAB gives "000000AB". The ninth byte
    // holds the NUL.
    char serial[9];
    snprintf(serial, sizeof serial, "%08X", found->second.serial);
    return {200, {"ok", serial, std::to_string(found->second.build)}};
}

// wait_for with a predicate returns the predicate, so the result is false only when `stopping` is
// set. Other notifications, such as setFault, go back to waiting. pause(0) only checks the flag.
bool UpdateServer::Impl::pause(int ms) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
}

// Holding the mutex while logging keeps log lines whole and in the same order as `records`. A
// status of 0 is logged as "held".
void UpdateServer::Impl::finish(RequestRecord record, size_t bytes) {
    std::lock_guard lock(mutex);
    if (options.log) {
        std::string line = "update-server: GET " + record.target + " -> ";
        line += record.status
                    ? std::to_string(record.status) + ", " + std::to_string(bytes) + " bytes"
                    : "held";
        if (record.fault != Fault::Kind::None)
            line += std::string(" [fault ") + toString(record.fault) + "]";
        fprintf(options.log, "%s\n", line.c_str());
        fflush(options.log);
    }
    records.push_back(std::move(record));
}

void UpdateServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    RequestRecord record;
    record.target = req.target;
    for (const auto& [key, value] : req.params)
        record.params.emplace(key, value);

    // The fault is copied under the lock so that a concurrent setFault cannot change it
    // mid-request. A fault scoped to an op applies only when the request's op matches. The
    // generation is kept for the Stall wait.
    Fault active;
    unsigned generation = 0;
    {
        std::lock_guard lock(mutex);
        if (fault.kind != Fault::Kind::None &&
            (fault.op.empty() || fault.op == req.get_param_value("op")))
            active = fault;
        generation = faultGeneration;
    }
    record.fault = active.kind;

    // The request is recorded as held with status 0 before blocking. It is released by server stop
    // or by any setFault, and then answers 503 with no body.
    if (active.kind == Fault::Kind::Stall) {
        finish(record, 0);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || faultGeneration != generation; });
        res.status = 503;
        return;
    }
    // When the server stops during this first wait, the handler returns without building an
    // answer.
    if (active.kind == Fault::Kind::Slow && !pause(active.delayMs))
        return;

    Answer a = answer(req);
    switch (active.kind) {
    case Fault::Kind::Status:
        a.status = active.status;
        break;
    case Fault::Kind::NotOk:
        // Safe because every Answer from answer() has at least one line.
        a.lines.front() = "error: refused";
        break;
    case Fault::Kind::Empty:
        a = {200, {}};
        break;
    case Fault::Kind::Huge:
        // 200 is forced even over a refusal, because the body is replaced below by the generated
        // stream.
        a.status = 200;
        break;
    case Fault::Kind::BadBase64:
        // This only touches successful bird replies, whose second line is the base64 payload. The
        // middle character is replaced, for example index 4 of an 8-character payload.
        if (req.get_param_value("op") == "bird" && a.lines.size() > 1 && !a.lines[1].empty())
            a.lines[1][a.lines[1].size() / 2] = '*';
        break;
    default:
        break;
    }
    std::string body;
    // The computed answer is discarded, and the body is sent exactly as given, with no line end
    // added.
    if (active.kind == Fault::Kind::Canned) {
        a.status = active.status;
        body = active.body;
    } else {
        for (const auto& line : a.lines)
            body += line + (options.crlf ? "\r\n" : "\n");
    }
    res.status = a.status;
    record.status = a.status;
    finish(record, body.size());

    // Content-Length announces the whole body, but the provider writes half and returns false,
    // which aborts the connection. For example, a 10-byte body is announced as 10 and only 5 bytes
    // are sent.
    if (active.kind == Fault::Kind::Truncated) {
        // The body moves into a shared_ptr because the provider lambda is copied and runs after
        // handle has returned.
        auto shared = std::make_shared<std::string>(std::move(body));
        res.set_content_provider(shared->size(), "text/plain",
                                 [shared](size_t, size_t, httplib::DataSink& sink) {
                                     sink.write(shared->data(), shared->size() / 2);
                                     return false; // the connection is dropped with the rest unsent
                                 });
    } else if (active.kind == Fault::Kind::Slow || active.kind == Fault::Kind::Drip) {
        auto shared = std::make_shared<std::string>(std::move(body));
        // Drip writes 1 byte at a time. For Slow, a 100-byte body gives parts of (100+15)/16 = 7
        // bytes, so there are 15 writes. max keeps the part size at 1 for an empty body.
        const size_t part =
            active.kind == Fault::Kind::Drip
                ? 1
                : std::max<size_t>(1, (shared->size() + kSlowParts - 1) / kSlowParts);
        const int delay = active.delayMs;
        res.set_content_provider(
            shared->size(), "text/plain",
            [this, shared, part, delay](size_t offset, size_t length, httplib::DataSink& sink) {
                // The first part goes out at once, because Slow already waited before answering. A
                // stop during a later pause drops the connection.
                if (offset > 0 && !pause(delay))
                    return false;
                // httplib passes the remaining length, so min keeps the last part inside the body.
                const size_t n = std::min(part, length);
                streamed += n;
                return sink.write(shared->data() + offset, n);
            });
    } else if (active.kind == Fault::Kind::Huge) {
        // Made as it is sent, in chunks, with no length announced: the client learns
        // the size only by receiving it.
        const uint64_t total = std::max<uint64_t>(active.bytes, 4);
        auto sent = std::make_shared<uint64_t>(0);
        res.set_chunked_content_provider("text/plain", [this, total,
                                                        sent](size_t, httplib::DataSink& sink) {
            // One static 64 KiB block shared by all huge responses. Each chunk copies at most this
            // much.
            static const std::string filler(64 * 1024, 'A');
            // done() ends the chunked body once exactly `total` bytes are out.
            if (*sent == total) {
                sink.done();
                return true;
            }
            std::string chunk = *sent == 0 ? "ok\n" : "";
            // The "ok\n" prefix is counted against the room, so no chunk overshoots `total`.
            const uint64_t room = total - *sent - chunk.size();
            chunk.append(filler, 0, static_cast<size_t>(std::min<uint64_t>(room, filler.size())));
            // The final byte becomes the newline that ends the payload line.
            if (*sent + chunk.size() == total)
                chunk.back() = '\n';
            // pause(0): only whether the server is stopping.
            if (!pause(0) || !sink.write(chunk.data(), chunk.size()))
                return false;
            *sent += chunk.size();
            // Counted only after a successful write, so bytesStreamed reflects bytes handed to the
            // connection.
            streamed += chunk.size();
            return true;
        });
    } else {
        res.set_content(body, "text/plain");
    }
}

UpdateServer::UpdateServer(Catalogue catalogue, UpdateServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(catalogue), std::move(options))) {
    Impl& impl = *impl_;
    // The same pairing rule that main checks, enforced here too for in-process users.
    if (impl.options.tlsCert.empty() != impl.options.tlsKey.empty())
        throw std::runtime_error(
            "update server: a TLS certificate needs its key and the key its certificate");
    if (impl.options.tlsCert.empty()) {
        impl.server = std::make_unique<httplib::Server>();
    } else {
        auto tls = std::make_unique<httplib::SSLServer>(impl.options.tlsCert.c_str(),
                                                        impl.options.tlsKey.c_str());
        if (!tls->is_valid())
            throw std::runtime_error("update server: cannot use the certificate " +
                                     impl.options.tlsCert + " with the key " + impl.options.tlsKey);
        impl.server = std::move(tls);
    }
    // One request per connection: nothing lingers in keep-alive waits at shutdown.
    impl.server->set_keep_alive_max_count(1);
    // The handler holds a reference to the Impl owned by impl_. The destructor stops and joins the
    // server before impl_ is destroyed.
    impl.server->Get(kPath, [&impl](const httplib::Request& req, httplib::Response& res) {
        impl.handle(req, res);
    });
    if (impl.options.port == 0) {
        impl.port = impl.server->bind_to_any_port(impl.options.host);
    } else if (impl.server->bind_to_port(impl.options.host, impl.options.port)) {
        impl.port = impl.options.port;
    } else {
        impl.port = -1;
    }
    // This covers both bind_to_any_port failing and the -1 set above.
    if (impl.port <= 0)
        throw std::runtime_error(
            "update server: cannot listen on " + impl.options.host +
            (impl.options.port ? ":" + std::to_string(impl.options.port) : ""));
    // listenReturned lets the wait loop below end when listen_after_bind fails at once instead of
    // running.
    impl.thread = std::thread([&impl] {
        impl.server->listen_after_bind();
        impl.listenReturned = true;
    });
    // stop() does nothing before the listening loop runs, so wait for it.
    while (!impl.server->is_running() && !impl.listenReturned)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!impl.server->is_running()) {
        // The thread is joined before throwing. Otherwise, destroying a joinable std::thread
        // inside Impl would call std::terminate.
        impl.thread.join();
        throw std::runtime_error("update server: cannot serve on " + url());
    }
}

UpdateServer::~UpdateServer() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set before stopping the server, so that requests held in Stall or pause return instead
        // of keeping worker threads busy.
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server->stop();
    impl_->thread.join();
}

std::string UpdateServer::url() const {
    return (impl_->options.tlsCert.empty() ? "http://" : "https://") + impl_->options.host + ":" +
           std::to_string(impl_->port) + kPath;
}

int UpdateServer::port() const {
    return impl_->port;
}

// The generation is bumped under the lock, then everyone is notified. Stalled requests wake on the
// change, while pauses check only `stopping` and keep waiting.
void UpdateServer::setFault(const Fault& fault) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->fault = fault;
        ++impl_->faultGeneration;
    }
    impl_->changed.notify_all();
}

uint64_t UpdateServer::bytesStreamed() const {
    // An atomic read, so no lock is needed.
    return impl_->streamed;
}

std::vector<RequestRecord> UpdateServer::requests() const {
    // A copy taken under the lock, so callers never see a record half appended.
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

} // namespace tandril::sim
