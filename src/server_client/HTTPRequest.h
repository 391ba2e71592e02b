// One HTTP GET with the parameters in the query string and the whole answer body
// collected in memory. The status code is not judged here.
#pragma once

#include "server_client/HTTPResponse.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class HTTPRequest {
public:
    using Query = std::map<std::string, std::string>;

    // How much of an answer body has arrived, and how much was announced (0 while not
    // known); written by the request's thread as the answer comes, read from any thread.
    struct Progress {
        std::atomic<uint64_t> received{0};
        std::atomic<uint64_t> announced{0};
    };

    // Requests `url` with `query` appended (see BuildURL) and returns the answer,
    // whatever its status. Throws std::runtime_error with "Could not create curl
    // instance", with kTooLargeText when the answer grows beyond MaxAnswerBytes(), or
    // with libcurl's text when the transfer fails: no connection within
    // ConnectTimeout(), name resolution, TLS (an https server whose certificate chain
    // the system's CA store and TANDRIL_CA_FILE do not vouch for, unless
    // TANDRIL_TLS_INSECURE is 1), a truncated answer, an answer averaging under
    // kLowSpeedBytesPerSecond for StallTimeout() seconds, or a request still running
    // after TotalTimeout(). Safe to call from several threads at once. `progress`, when
    // given, follows the answer body as it arrives.
    static HTTPResponse GET(const char* url, const Query& query, Progress* progress = nullptr);

    // `url`, then, when `query` is not empty, "?" and every pair in key order as
    // key "=" value "&" (the last pair too). Words, digits, "%" escapes and the
    // characters "-._~" go in as they are; any other byte is sent as a "%XX" escape
    // so that a value can never split or end the query.
    static std::string BuildURL(const char* url, const Query& query);

    // Seconds a transfer may average under kLowSpeedBytesPerSecond before it is
    // abandoned (a silent server included). The default is kDefaultStallSeconds, or
    // the environment variable TANDRIL_HTTP_STALL_SECONDS when it holds a positive
    // number; a positive value set here overrides both, 0 restores them.
    static void SetStallTimeout(long seconds);
    static long StallTimeout();
    static constexpr long kDefaultStallSeconds = 60;
    static constexpr long kLowSpeedBytesPerSecond = 512;

    // The other bounds of a request, each the environment variable's positive number
    // or the default: seconds to connect (name resolution and TLS included,
    // TANDRIL_HTTP_CONNECT_SECONDS), seconds for the whole request
    // (TANDRIL_HTTP_TOTAL_SECONDS), and the largest answer body taken, in bytes
    // (TANDRIL_HTTP_MAX_BYTES).
    static long ConnectTimeout();
    static long TotalTimeout();
    static long long MaxAnswerBytes();
    static constexpr long kDefaultConnectSeconds = 15;
    static constexpr long kDefaultTotalSeconds = 600;
    static constexpr long long kDefaultMaxAnswerBytes = 64LL * 1024 * 1024;
    static constexpr const char* kTooLargeText =
        "Answer refused: larger than the answer size limit";
};
