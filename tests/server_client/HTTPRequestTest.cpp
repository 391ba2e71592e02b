/*
 * Tests the HTTP client layer: BuildURL's query text, how HTTPResponse gathers body chunks, and
 * GET against an in-process update server. The GET tests cover status codes, the exact target
 * sent, transport errors, stalls, size limits and https certificate checks. Most tests start a
 * ServerFixture, give its server a fault or canned answer, then call HTTPRequest::GET or an
 * UpdateServerRequest operation and check the response or the thrown runtime_error. The stall
 * time-out setter and the TANDRIL_HTTP_* and TLS environment variables belong to the whole
 * process, so each test that changes them puts them back through TearDown, ScopedEnv or explicit
 * resets before it ends.
 */
#include "server_client/HTTPRequest.h"
#include "server_client/UpdateServerRequest.h"

#include "ServerFixture.h"
#include "base/Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using tandril::test::ServerFixture;

// The expected URLs show the rule: keys come out in ascending order whatever order they were given
// in, each pair ends with '&', and an empty query adds no '?'. For example, {sn,1},{op,qu} becomes
// "?op=qu&sn=1&".
TEST(HTTPRequestURL, AppendsEveryPairInKeyOrderWithATrailingAmpersand) {
    const struct {
        HTTPRequest::Query query;
        const char* url;
    } cases[] = {
        {{}, "http://h/cgi/u"},
        {{{"sn", "1"}, {"op", "qu"}}, "http://h/cgi/u?op=qu&sn=1&"},
        {{{"op", "hi"}}, "http://h/cgi/u?op=hi&"},
        {{{"b", ""}, {"a", "x"}}, "http://h/cgi/u?a=x&b=&"},
        // Callers pass text that is already escaped; it goes in as it is.
        {{{"fp", "0A0B0C0D%2011111111"}}, "http://h/cgi/u?fp=0A0B0C0D%2011111111&"},
        {{{"fw", "A-b_c.d~9"}}, "http://h/cgi/u?fw=A-b_c.d~9&"},
        // Anything else could end or split the query and is escaped.
        {{{"fw", "TD X&op=evil#"}}, "http://h/cgi/u?fw=TD%20X%26op%3Devil%23&"},
        {{{"fw", "a+b/c?\r\n"}}, "http://h/cgi/u?fw=a%2Bb%2Fc%3F%0D%0A&"},
        {{{"fw", "\xC3\xA9"}}, "http://h/cgi/u?fw=%C3%A9&"},
    };
    // A failing case prints both URLs, so the wrong one can be found without a trace.
    for (const auto& c : cases)
        EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", c.query), c.url);
}

// Status is 0 before any answer arrives. process appends raw chunks, empty ones included, so
// body() keeps all 7 bytes. get_response() is read as a C string and stops at the first NUL, which
// leaves "ab".
TEST(HTTPResponse, KeepsBinaryBodiesWhole) {
    HTTPResponse response("http://h/x");
    EXPECT_STREQ(response.get_request(), "http://h/x");
    EXPECT_EQ(response.get_status(), 0);
    // The length is passed explicitly because the literal holds a NUL and strlen would stop after
    // 2 bytes.
    response.process("ab\0c", 4);
    response.process("", 0);
    response.process("\0de", 3);
    EXPECT_EQ(response.body(), std::string("ab\0c\0de", 7));
    EXPECT_STREQ(response.get_response(), "ab");
}

// Statuses other than 2xx come back as responses and are not thrown, and get_request reports the
// full URL with its built query.
TEST(HTTPRequestGet, ReturnsEveryStatusWithItsBody) {
    ServerFixture fixture;
    for (int status : {200, 204, 404, 500}) {
        // A 204 carries no body, so the fixture sends an empty one for it.
        fixture.answer(status, status == 204 ? "" : "body " + std::to_string(status));
        const HTTPResponse response = HTTPRequest::GET(fixture.url.c_str(), {{"op", "hi"}});
        EXPECT_EQ(response.get_status(), status);
        EXPECT_EQ(response.body(), status == 204 ? "" : "body " + std::to_string(status));
        EXPECT_EQ(std::string(response.get_request()), fixture.url + "?op=hi&");
    }
    // NUL and 0xFF bytes through the real transport check that nothing along the way treats the
    // body as a C string.
    fixture.answer(200, std::string("ok\n\0\x01\xFF", 6));
    EXPECT_EQ(HTTPRequest::GET(fixture.url.c_str(), {}).body(), std::string("ok\n\0\x01\xFF", 6));
}

// The server records both the raw target, still escaped, and its own parsed parameters; "fw"
// decoding back to "a b&c" shows the escaping survives the round trip.
TEST(HTTPRequestGet, SendsTheQueryAsBuilt) {
    ServerFixture fixture;
    HTTPRequest::GET(fixture.url.c_str(), {{"sn", "0001ABCD"}, {"op", "qu"}, {"fw", "a b&c"}});
    const auto requests = fixture.server->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The keys appear sorted (fw, op, sn) even though they were passed as sn, op, fw.
    EXPECT_EQ(requests[0].target, "/cgi/u?fw=a%20b%26c&op=qu&sn=0001ABCD&");
    EXPECT_EQ(requests[0].params.at("fw"), "a b&c");
}

// Three kinds of failure are checked: an answer cut short, whose libcurl text mentions "partial";
// a refused connection after the server has gone; and an unsupported scheme.
TEST(HTTPRequestGet, TransportFailuresThrowWithLibcurlText) {
    std::string url;
    {
        // The fixture lives in an inner scope so that its destruction closes the port before the
        // second check runs.
        ServerFixture fixture;
        // The URL is copied out because fixture.url is destroyed along with the fixture.
        url = fixture.url;
        fixture.server->setFault(tandril::sim::Fault::Parse("truncated"));
        try {
            HTTPRequest::GET(url.c_str(), {{"op", "hi"}});
            ADD_FAILURE() << "a truncated answer was taken as complete";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("partial"), std::string::npos) << e.what();
        }
    }
    // The server is gone: nothing listens on its port any more.
    EXPECT_THROW(HTTPRequest::GET(url.c_str(), {{"op", "hi"}}), std::runtime_error);
    // This one fails before any connection is attempted, so no server is needed.
    EXPECT_THROW(HTTPRequest::GET("no-such-scheme://x/", {}), std::runtime_error);
}

// A firmware body of several megabytes arrives in many chunks, each logged, and is
// put back together in order.
TEST(HTTPRequestGet, AssemblesALargeBodyFromManyChunks) {
    // A 6 MiB build is large enough that the body cannot arrive in a single read.
    ServerFixture fixture(6 * 1024 * 1024);
    char* logText = nullptr;
    size_t logSize = 0;
    // open_memstream collects Log output in a malloc'd buffer; logText and logSize hold their
    // final values only after fclose.
    FILE* log = open_memstream(&logText, &logSize);
    ASSERT_NE(log, nullptr);
    Log::SetOutput(log);
    Log::ActivatePackage(DEBUG_ServerComm);

    std::string payload;
    const bool ok = UpdateServerRequest::GetBuild(tandril::test::kSerial, "TDX-100", "1205",
                                                  payload, fixture.url.c_str(), false);
    // The output is detached before fclose so that no later log call writes to a closed stream.
    Log::SetOutput(nullptr);
    Log::DeactivatePackage(DEBUG_ServerComm);
    fclose(log);
    const std::string logged(logText, logSize);
    // The buffer belongs to the caller after fclose and is copied before it is freed.
    free(logText);

    ASSERT_TRUE(ok);
    size_t size = 0;
    // The payload is base64 text; the decoded buffer is released with free through the unique_ptr
    // deleter.
    std::unique_ptr<unsigned char, decltype(&free)> bytes(
        base64_decode(payload.data(), payload.size(), &size), free);
    ASSERT_NE(bytes, nullptr);
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(bytes.get()), size) == fixture.newBuild)
        << "firmware differs";

    // Each "rcv_data called (" line marks one received chunk; more than 10 of them shows the body
    // really arrived in pieces and was joined.
    size_t chunks = 0;
    for (size_t at = logged.find("rcv_data called ("); at != std::string::npos;
         at = logged.find("rcv_data called (", at + 1))
        ++chunks;
    EXPECT_GT(chunks, 10u);
    // rfind with position 0 only matches at the start, so this checks that the log begins with the
    // GET line and its sorted query.
    EXPECT_EQ(logged.rfind("GET(" + fixture.url +
                               "?bld=1205&fw=TDX-100&no_cal=false&op=bird&sn=0001ABCD&)\n",
                           0),
              0u);
}

// Sets a 1-second stall window for each test. Setting 0 afterwards hands the choice back to the
// environment or the default, as StallTimeoutSetting shows.
class StallTimeout : public ::testing::Test {
protected:
    void SetUp() override { HTTPRequest::SetStallTimeout(1); }
    void TearDown() override { HTTPRequest::SetStallTimeout(0); }
};

// A server that takes the request and never answers: the request gives up by itself.
TEST_F(StallTimeout, SilentServerEndsTheRequest) {
    ServerFixture fixture;
    fixture.server->setFault(tandril::sim::Fault::Parse("stall"));
    // Running the request on another thread lets the test bound its wait at 30 s instead of
    // hanging if the time-out never fires.
    auto request = std::async(std::launch::async, [&] {
        try {
            HTTPRequest::GET(fixture.url.c_str(), {{"op", "hi"}});
            return std::string("answered");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    });
    // Thirty seconds is far beyond the 1-second window, so a timely give-up is easily told apart
    // from a hang.
    const bool ended = request.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    fixture.server->setFault({}); // releases the server's side either way
    ASSERT_TRUE(ended) << "the request did not give up on a silent server";
    // The text of libcurl's time-out error.
    EXPECT_EQ(request.get(), "Timeout was reached");
    // A ping that succeeds afterwards shows that clearing the fault let the server serve again.
    EXPECT_TRUE(UpdateServerRequest::ping(fixture.url.c_str())) << "the server stayed stuck";
}

// Slow but moving: the answer takes longer than the stall time-out in total, but no
// pause reaches it.
TEST_F(StallTimeout, SlowButMovingAnswerIsReceived) {
    // Pauses a tenth of the window, so a loaded machine (sanitizers, parallel tests)
    // cannot stretch one into a stall; 16 of them still outlast the window.
    HTTPRequest::SetStallTimeout(2);
    // A 3000-byte build is 4000 base64 characters, since 3000 / 3 * 4 = 4000 with no padding.
    ServerFixture fixture(3000);
    fixture.server->setFault(tandril::sim::Fault::Parse("slow:200@bird"));
    std::string payload;
    ASSERT_TRUE(UpdateServerRequest::GetBuild(tandril::test::kSerial, "TDX-100", "1205", payload,
                                              fixture.url.c_str(), false));
    EXPECT_EQ(payload.size(), 4000u);
}

// The precedence, case by case: a nonzero value from the setter wins. Otherwise the environment
// variable counts only if its whole text is a positive integer. "0", "-3", "5s" and "" all fall
// back to kDefaultStallSeconds.
TEST(StallTimeoutSetting, ComesFromSetterEnvironmentOrDefault) {
    const struct {
        const char* env; // null: unset
        long set;
        long expected;
    } cases[] = {
        {nullptr, 0, HTTPRequest::kDefaultStallSeconds},
        {"5", 0, 5},
        {"0", 0, HTTPRequest::kDefaultStallSeconds},
        {"-3", 0, HTTPRequest::kDefaultStallSeconds},
        {"5s", 0, HTTPRequest::kDefaultStallSeconds},
        {"", 0, HTTPRequest::kDefaultStallSeconds},
        {"5", 2, 2},
        {nullptr, 7, 7},
    };
    // Each case sets or removes the variable and the setter value before reading StallTimeout
    // back.
    for (const auto& c : cases) {
        if (c.env)
            setenv("TANDRIL_HTTP_STALL_SECONDS", c.env, 1);
        else
            unsetenv("TANDRIL_HTTP_STALL_SECONDS");
        HTTPRequest::SetStallTimeout(c.set);
        EXPECT_EQ(HTTPRequest::StallTimeout(), c.expected)
            << (c.env ? c.env : "(unset)") << " / " << c.set;
    }
    // Restores the process-wide state so that later tests see the default.
    HTTPRequest::SetStallTimeout(0);
    unsetenv("TANDRIL_HTTP_STALL_SECONDS");
}

// Sets an environment variable (or removes it, for null) until the end of the scope.
class ScopedEnv {
public:
    // The old value is copied into a string before setenv runs, because the pointer getenv
    // returned is not kept valid once the variable changes.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name))
            old_ = old;
        set(value);
    }
    // Restores the saved value, or removes the variable if it was not set before.
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
    // Copying is forbidden so that two destructors never restore the same variable twice.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const char* value) {
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
    }
    // Not owned; the name must outlive the object, which holds for the string literals used here.
    const char* name_;
    std::optional<std::string> old_;
};

// Each of the three bounds is read from its own variable. Any positive integer that fits a long
// long is taken, including 4294967296, which is past 32 bits. Zero, negative values, suffixes,
// empty text and numbers too large to fit all fall back to the default.
TEST(RequestBounds, ComeFromEnvironmentOrDefault) {
    const struct {
        const char* variable;
        // A captureless lambda converts to this plain function pointer.
        long long (*value)();
        long long byDefault;
    } bounds[] = {
        {"TANDRIL_HTTP_CONNECT_SECONDS",
         [] { return static_cast<long long>(HTTPRequest::ConnectTimeout()); },
         HTTPRequest::kDefaultConnectSeconds},
        {"TANDRIL_HTTP_TOTAL_SECONDS",
         [] { return static_cast<long long>(HTTPRequest::TotalTimeout()); },
         HTTPRequest::kDefaultTotalSeconds},
        {"TANDRIL_HTTP_MAX_BYTES", [] { return HTTPRequest::MaxAnswerBytes(); },
         HTTPRequest::kDefaultMaxAnswerBytes},
    };
    const struct {
        const char* text;   // null: unset
        long long expected; // 0: the default
    } settings[] = {{nullptr, 0}, {"7", 7}, {"4294967296", 4294967296LL}, {"0", 0}, {"-3", 0},
                    {"5s", 0},    {"", 0},  {"99999999999999999999", 0}};
    for (const auto& bound : bounds) {
        for (const auto& setting : settings) {
            // A fresh ScopedEnv on each pass restores the variable before the next setting is
            // tried.
            ScopedEnv env(bound.variable, setting.text);
            EXPECT_EQ(bound.value(), setting.expected ? setting.expected : bound.byDefault)
                << bound.variable << "=" << (setting.text ? setting.text : "(unset)");
        }
    }
}

// The answer size limit holds whether or not the server announces the length, and
// an answer of exactly the limit is still taken.
TEST(AnswerSizeLimit, RefusesWhatGrowsBeyondIt) {
    // A 1000-byte body is taken at a limit of 1000 and refused at 999. This holds both for an
    // announced length (canned) and for a chunked answer without one (huge).
    const struct {
        const char* name;
        const char* limit;
        std::string fault; // canned: length announced; huge: sent in chunks without one
        bool taken;
    } cases[] = {
        {"announced, at the limit", "1000", "canned:200:" + std::string(1000, 'x'), true},
        {"announced, one over", "999", "canned:200:" + std::string(1000, 'x'), false},
        {"unannounced, at the limit", "1000", "huge:1000", true},
        {"unannounced, one over", "999", "huge:1000", false},
    };
    // One server is reused for every case; each pass replaces its fault and the limit.
    ServerFixture fixture;
    for (const auto& c : cases) {
        ScopedEnv limit("TANDRIL_HTTP_MAX_BYTES", c.limit);
        fixture.server->setFault(tandril::sim::Fault::Parse(c.fault));
        try {
            const HTTPResponse response = HTTPRequest::GET(fixture.url.c_str(), {{"op", "hi"}});
            EXPECT_TRUE(c.taken) << c.name;
            EXPECT_EQ(response.body().size(), 1000u) << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.taken) << c.name << ": " << e.what();
            // Refusals must use exactly kTooLargeText, not some other transport error.
            EXPECT_STREQ(e.what(), HTTPRequest::kTooLargeText) << c.name;
        }
    }
}

// A gigabyte answer is cut off as it arrives: the server gets to send little more
// than the limit before the client hangs up.
TEST(AnswerSizeLimit, EndsAnEndlessAnswerEarly) {
    // A 1 MiB limit against a 1 GiB answer, so the client must hang up long before the answer
    // ends.
    ScopedEnv limit("TANDRIL_HTTP_MAX_BYTES", "1048576");
    ServerFixture fixture;
    fixture.server->setFault(tandril::sim::Fault::Parse("huge:1073741824"));
    EXPECT_THROW(HTTPRequest::GET(fixture.url.c_str(), {{"op", "hi"}}), std::runtime_error);
    // Socket buffers on both sides hold a few megabytes at most.
    EXPECT_LT(fixture.server->bytesStreamed(), 64u * 1024 * 1024);
}

// https: the server's chain must lead to the system's authorities or to the extra
// file named by TANDRIL_CA_FILE, for the host asked for; TANDRIL_TLS_INSECURE=1
// takes any certificate.
class Https : public ::testing::Test {
protected:
    // The certificates are created once for the whole suite and deleted after its last test.
    static void SetUpTestSuite() { certs = new tandril::test::TestCertificates; }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    static tandril::test::TestCertificates* certs;
};
// Out-of-class definition of the static member, starting as null until SetUpTestSuite runs.
tandril::test::TestCertificates* Https::certs = nullptr;

// Only two cases are accepted: a chain to the CA given in TANDRIL_CA_FILE for the right host, and
// any certificate when TANDRIL_TLS_INSECURE is exactly "1". A self-signed certificate, a different
// host, an untrusted authority or an insecure value other than "1" all fail.
TEST_F(Https, VerifiesTheServerUnlessToldNotTo) {
    const struct {
        const char* name;
        std::string cert, key;
        std::string caFile; // empty: unset
        const char* insecure;
        bool accepted;
    } cases[] = {
        {"signed by the extra authority", certs->serverCert, certs->serverKey, certs->caCert,
         nullptr, true},
        {"self-signed", certs->selfCert, certs->selfKey, "", nullptr, false},
        {"self-signed, another authority trusted", certs->selfCert, certs->selfKey, certs->caCert,
         nullptr, false},
        {"trusted authority, another host", certs->otherHostCert, certs->otherHostKey,
         certs->caCert, nullptr, false},
        {"signed, authority not trusted", certs->serverCert, certs->serverKey, "", nullptr, false},
        {"self-signed, insecure allowed", certs->selfCert, certs->selfKey, "", "1", true},
        {"self-signed, insecure other than 1", certs->selfCert, certs->selfKey, "", "yes", false},
    };
    for (const auto& c : cases) {
        tandril::sim::UpdateServerOptions options;
        options.tlsCert = c.cert;
        options.tlsKey = c.key;
        // Each case gets its own server with its own certificate and key.
        ServerFixture fixture(1000, options);
        // The URL must be https on loopback; otherwise no certificate check would run at all.
        ASSERT_EQ(fixture.url.rfind("https://127.0.0.1:", 0), 0u) << fixture.url;
        // An empty caFile means the variable is removed, not set to empty text.
        ScopedEnv ca("TANDRIL_CA_FILE", c.caFile.empty() ? nullptr : c.caFile.c_str());
        ScopedEnv insecure("TANDRIL_TLS_INSECURE", c.insecure);
        try {
            const HTTPResponse response = HTTPRequest::GET(fixture.url.c_str(), {{"op", "hi"}});
            EXPECT_TRUE(c.accepted) << c.name;
            EXPECT_EQ(response.body(), "ok\n") << c.name;
        } catch (const std::runtime_error& e) {
            // Any runtime_error counts as a rejection; its text is printed only to help explain an
            // unexpected failure.
            EXPECT_FALSE(c.accepted) << c.name << ": " << e.what();
        }
    }
}

} // namespace
