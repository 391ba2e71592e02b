#include "server_client/HTTPRequest.h"

#include "base/Log.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <strings.h>

namespace {

std::atomic<long> sStallOverride{0};

bool sPassesUnescaped(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '%';
}

void sAppendEscaped(std::string& out, const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (sPassesUnescaped(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}

// What the receive callback needs: where the body goes and how much it may hold.
struct Receiver {
    HTTPResponse* response;
    size_t limit;
    bool tooLarge = false;
};

// Keeps the caller's progress up to date with what libcurl knows of the answer.
int sTransferInfo(void* userdata, curl_off_t announced, curl_off_t received, curl_off_t,
                  curl_off_t) {
    auto* progress = static_cast<HTTPRequest::Progress*>(userdata);
    progress->announced.store(announced > 0 ? static_cast<uint64_t>(announced) : 0);
    progress->received.store(received > 0 ? static_cast<uint64_t>(received) : 0);
    return 0;
}

size_t rcv_data(char* data, size_t size, size_t count, void* userdata) {
    auto* receiver = static_cast<Receiver*>(userdata);
    HTTPResponse* response = receiver->response;
    const size_t length = size * count;
    // The chunk is not zero-terminated: log a terminated copy of its head only.
    char head[101];
    const size_t headLength = length < 100 ? length : 100;
    memcpy(head, data, headLength);
    head[headLength] = 0;
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n",
             static_cast<int>(size), static_cast<int>(count),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)), head);
    // An answer without a length announced is refused as it grows, before it can
    // take the memory of a whole disk image.
    if (length > receiver->limit - response->body().size()) {
        receiver->tooLarge = true;
        Log::log(DEBUG_ServerComm, "rcv_data refuses an answer beyond %zu bytes\n",
                 receiver->limit);
        return 0;
    }
    response->process(data, length);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
    return length;
}

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// A positive whole number from the environment variable `name`, or `fallback`.
long long sPositiveFromEnvironment(const char* name, long long fallback) {
    const char* text = getenv(name);
    if (text == nullptr)
        return fallback;
    char* end = nullptr;
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    return end != text && *end == 0 && errno == 0 && value > 0 ? value : fallback;
}

bool sIsHttps(const std::string& url) {
    return strncasecmp(url.c_str(), "https:", 6) == 0;
}

// Verifying the server is the default; the escape hatch says so once per run.
bool sTlsInsecure() {
    const char* text = getenv("TANDRIL_TLS_INSECURE");
    return text != nullptr && strcmp(text, "1") == 0;
}

} // namespace

std::string HTTPRequest::BuildURL(const char* url, const Query& query) {
    std::string result = url ? url : "";
    if (query.empty())
        return result;
    result += '?';
    for (const auto& [key, value] : query) {
        sAppendEscaped(result, key);
        result += '=';
        sAppendEscaped(result, value);
        result += '&';
    }
    return result;
}

void HTTPRequest::SetStallTimeout(long seconds) {
    sStallOverride = seconds > 0 ? seconds : 0;
}

long HTTPRequest::StallTimeout() {
    if (long seconds = sStallOverride; seconds > 0)
        return seconds;
    return static_cast<long>(
        sPositiveFromEnvironment("TANDRIL_HTTP_STALL_SECONDS", kDefaultStallSeconds));
}

long HTTPRequest::ConnectTimeout() {
    return static_cast<long>(
        sPositiveFromEnvironment("TANDRIL_HTTP_CONNECT_SECONDS", kDefaultConnectSeconds));
}

long HTTPRequest::TotalTimeout() {
    return static_cast<long>(
        sPositiveFromEnvironment("TANDRIL_HTTP_TOTAL_SECONDS", kDefaultTotalSeconds));
}

long long HTTPRequest::MaxAnswerBytes() {
    return sPositiveFromEnvironment("TANDRIL_HTTP_MAX_BYTES", kDefaultMaxAnswerBytes);
}

HTTPResponse HTTPRequest::GET(const char* url, const Query& query, Progress* progress) {
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    const std::string request = BuildURL(url, query);
    HTTPResponse response(request.c_str());
    if (!curl)
        throw std::runtime_error("Could not create curl instance");

    const bool insecure = sIsHttps(request) && sTlsInsecure();
    if (insecure) {
        static std::once_flag warned;
        std::call_once(warned, [] {
            fputs("Warning: TANDRIL_TLS_INSECURE=1: the update server's certificate is not "
                  "verified\n",
                  stderr);
        });
    }
    const char* extraCa = getenv("TANDRIL_CA_FILE");
    const long long maxBytes = MaxAnswerBytes();
    Receiver receiver{&response, static_cast<size_t>(maxBytes)};

    CURL* handle = curl.get();
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, rcv_data);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_WRITEDATA, &receiver);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_URL, request.c_str());
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // The chain is checked against the system's CA store (the default bundle and
    // directory); TANDRIL_CA_FILE replaces only the bundle, so the directory keeps
    // the system's authorities trusted beside the extra ones.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
    if (rc == CURLE_OK && extraCa != nullptr && *extraCa != 0 && !insecure)
        rc = curl_easy_setopt(handle, CURLOPT_CAINFO, extraCa);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYSTATUS, 0L);
    // Every wait has a bound: a server that drops packets, one that accepts and goes
    // silent, one that trickles, and one that never finishes all end the request.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, ConnectTimeout());
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, StallTimeout());
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_TIMEOUT, TotalTimeout());
    // An announced length beyond the limit is refused before the body comes.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    // Downloads run on a worker thread, where signal-based resolver time-outs are unsafe.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (rc == CURLE_OK && progress != nullptr) {
        rc = curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, sTransferInfo);
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(handle, CURLOPT_XFERINFODATA, progress);
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    if (rc == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", request.c_str());
        rc = curl_easy_perform(handle);
    }
    long status = 0;
    if (rc == CURLE_OK)
        rc = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (receiver.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
        throw std::runtime_error(kTooLargeText);
    if (rc != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(rc));
    response.set_status(status);
    return response;
}
