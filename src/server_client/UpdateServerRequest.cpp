/*
 * Talks to the update server. Each public call builds a query and goes through sRequest, which
 * sends one GET, requires HTTP 200 and a first line starting with "ok", and hands back the
 * non-empty lines. The call then reads its fields from the lines after the first. Every failure,
 * whether transport, status, refusal or an unreadable field, comes back as false with a reason in
 * *why. Outputs are written only on success. SplitTandrilVersion and SortBuildsByVersion order a
 * build list by version, using three-byte keys and vVersion_IsAtLeastCompare.
 */
#include "server_client/UpdateServerRequest.h"

#include "Tandril2/common/vVersion.h"
#include "base/Log.h"
#include "server_client/HTTPRequest.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

// Used by sRequest whenever a caller passes a null url.
const char* const UpdateServerRequest::default_url = "http://update.vornic.example/cgi/u";

namespace {

using Tokens = std::vector<std::string>;

// The non-empty runs between newlines.
Tokens sSplitLines(const std::string& body) {
    // Blank lines are dropped, so "ok\n\nabc" gives ["ok", "abc"], and a field's index counts only
    // non-empty lines.
    Tokens tokens;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        if (end > start)
            tokens.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

// The text up to the first carriage return or newline.
std::string sUpToLineEnd(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

// Longest part of a refusing answer quoted in a reason.
constexpr size_t kQuotedAnswer = 80;

// Sends one request and splits an accepted answer into `tokens`, the "ok" line first. Logs,
// sets *why and returns false for a transport failure, a status other than 200 and an answer
// that does not begin with "ok".
bool sRequest(const char* name, const HTTPRequest::Query& query, const char* url, Tokens& tokens,
              Failure* why, HTTPRequest::Progress* progress = nullptr) {
    if (!url)
        url = UpdateServerRequest::default_url;
    try {
        const HTTPResponse response = HTTPRequest::GET(url, query, progress);
        if (response.get_status() != 200) {
            if (std::string(name) == "ping")
                Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n",
                         static_cast<int>(response.get_status()), response.get_response());
            else
                Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name,
                         static_cast<int>(response.get_status()), response.get_response());
            return Failure::Format("the server answered HTTP status %d",
                                   static_cast<int>(response.get_status()))
                .into(why);
        }
        Tokens lines = sSplitLines(response.body());
        // Only the first two characters are compared, so a first line of "okay" is accepted as
        // well.
        if (lines.empty() || lines[0].compare(0, 2, "ok") != 0) {
            Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name,
                     response.get_request());
            const std::string said = lines.empty() ? "nothing" : sUpToLineEnd(lines[0]);
            // The quoted text is cut at the line end and to 80 characters, so a long HTML error
            // page cannot flood the reason.
            return Failure("the server refused the request: " + said.substr(0, kQuotedAnswer))
                .into(why);
        }
        tokens = std::move(lines);
        return true;
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        // Every exception from HTTPRequest::GET becomes the reason: a timeout, a TLS failure or an
        // answer over the size limit.
        return Failure(e.what()).into(why);
    }
}

std::string sSerialText(unsigned int serial) {
    char text[9];
    // Eight uppercase hex digits with leading zeros, so serial 0x1A2B is sent as "00001A2B".
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// A whole 32-bit number in `base` (0: as strtoul reads it), trailing carriage return
// or blanks allowed.
std::optional<unsigned int> sParseWord(const std::string& text, int base) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // strtoul accepts a leading "-" and negates the value, so any minus sign is rejected outright.
    // Base 0 reads "0x10" as 16 and "010" as 8.
    const unsigned long value = strtoul(begin, &end, base);
    if (end == begin || errno == ERANGE || value > UINT_MAX || text.find('-') != std::string::npos)
        return std::nullopt;
    // Only carriage returns, spaces and tabs may follow the digits: "1A2B\r" in base 16 gives
    // 0x1A2B, but "1A2BZ" is refused.
    for (; *end; ++end)
        if (*end != '\r' && *end != ' ' && *end != '\t')
            return std::nullopt;
    return static_cast<unsigned int>(value);
}

using VersionKey = std::tuple<uint8_t, uint8_t, uint8_t>;

// The version as three 8-bit numbers, or nothing when it cannot be read.
std::optional<VersionKey> sVersionKey(const std::string& version) {
    // SplitTandrilVersion gives exactly three parts or none. A part can still be empty, as in
    // "1..3", and std::stoi then throws, which turns into nothing below.
    const auto parts = UpdateServerRequest::SplitTandrilVersion(version);
    if (parts.empty())
        return std::nullopt;
    try {
        // Versions are three bytes on the modules too, so 256 reads as 0.
        return VersionKey(static_cast<uint8_t>(std::stoi(parts[0])),
                          static_cast<uint8_t>(std::stoi(parts[1])),
                          static_cast<uint8_t>(std::stoi(parts[2])));
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion",
                 e.what());
        return std::nullopt;
    }
}

} // namespace

bool UpdateServerRequest::ping(const char* url, Failure* why) {
    Tokens tokens;
    return sRequest("ping", {{"op", "hi"}, {"rv", "2"}}, url, tokens, why);
}

bool UpdateServerRequest::QueryBuild(unsigned int serial, std::string& build, std::string& firmware,
                                     const char* url, Failure* why) {
    Tokens tokens;
    // tokens[1] is taken whole as the build. Only tokens[2] is cut at the line end. A missing line
    // leaves its output unchanged.
    if (!sRequest("QueryBuild", {{"op", "qu"}, {"sn", sSerialText(serial)}}, url, tokens, why))
        return false;
    if (tokens.size() > 1)
        build = tokens[1];
    if (tokens.size() > 2)
        firmware = sUpToLineEnd(tokens[2]);
    return true;
}

bool UpdateServerRequest::GetBuild(unsigned int serial, const char* firmware, const char* build,
                                   std::string& payload, const char* url, bool noCal, Failure* why,
                                   HTTPRequest::Progress* progress) {
    // Missing build or firmware names are sent as empty values.
    const HTTPRequest::Query query{{"bld", build ? build : ""},
                                   {"fw", firmware ? firmware : ""},
                                   {"no_cal", noCal ? "true" : "false"},
                                   {"op", "bird"},
                                   {"sn", sSerialText(serial)}};
    Tokens tokens;
    if (!sRequest("GetBuild", query, url, tokens, why, progress))
        return false;
    payload.clear();
    // A server that ends its lines with "\r\n" must not leave a stray character on
    // the payload, which would make the whole download undecodable.
    if (tokens.size() > 1)
        payload = sUpToLineEnd(tokens[1]);
    return true;
}

bool UpdateServerRequest::GetBuildList(unsigned int serial,
                                       std::map<std::string, std::string>& builds, const char* url,
                                       Failure* why) {
    static const char* const kName = "GetBuildList";
    Tokens tokens;
    if (!sRequest(kName, {{"op", "builds"}, {"sn", sSerialText(serial)}}, url, tokens, why))
        return false;
    builds.clear();
    // tokens[0] is the "ok" line, so entries start at 1. Lines under three characters are skipped.
    for (size_t i = 1; i < tokens.size(); ++i) {
        const std::string& entry = tokens[i];
        if (entry.size() < 3)
            continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", kName, entry.c_str());
        // Fields are the non-empty runs between ";", carriage returns and newlines.
        std::vector<std::string> fields;
        size_t start = 0;
        // At most two fields are taken: "name;1.2.3\r" gives ["name", "1.2.3"], and anything after
        // the second field is ignored.
        while (fields.size() < 2 && start < entry.size()) {
            size_t end = entry.find_first_of(";\r\n", start);
            if (end == std::string::npos)
                end = entry.size();
            if (end > start)
                fields.push_back(entry.substr(start, end - start));
            start = end + 1;
        }
        if (fields.empty())
            continue;
        const std::string version = fields.size() > 1 ? fields[1] : std::string();
        // emplace keeps the first entry for a name the server repeats.
        builds.emplace(fields[0], version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", kName, fields[0].c_str(),
                 version.c_str());
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const unsigned int* fingerprint, unsigned int* serial,
                                          unsigned int* build, const char* url, Failure* why) {
    static const char* const kName = "GetRecoveryInfo";
    char fp[64];
    // "%%20" writes a literal "%20" between the four words. BuildURL passes "%" through, so the
    // server receives space-separated words and not an escaped percent sign.
    snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
             fingerprint[2], fingerprint[3]);
    Tokens tokens;
    if (!sRequest(kName, {{"brief", "true"}, {"fp", fp}, {"op", "fix"}}, url, tokens, why))
        return false;
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", kName, tokens[0].c_str(),
             tokens.size() > 1 ? tokens[1].c_str() : "",
             tokens.size() > 2 ? tokens[2].c_str() : "");
    // A garbled answer must not turn into serial number 0 or a cut-off build.
    std::optional<unsigned int> newSerial, newBuild;
    // Both fields are parsed before either output is written, so a bad build leaves the serial
    // untouched too. A missing field leaves its output as it was.
    if (tokens.size() > 1 && !(newSerial = sParseWord(tokens[1], 16))) {
        Log::log(DEBUG_ServerComm, "%s: serial number [%s] is not a number\n", kName,
                 tokens[1].c_str());
        return Failure("the server's serial number is not a number: " + tokens[1]).into(why);
    }
    if (tokens.size() > 2 && !(newBuild = sParseWord(tokens[2], 0))) {
        Log::log(DEBUG_ServerComm, "%s: build [%s] is not a number\n", kName, tokens[2].c_str());
        return Failure("the server's build is not a number: " + tokens[2]).into(why);
    }
    if (newSerial)
        *serial = *newSerial;
    if (newBuild)
        *build = *newBuild;
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(unsigned int serial, std::string& token, const char* url,
                                       Failure* why) {
    static const char* const kName = "GetDeviceJWT";
    Tokens tokens;
    if (!sRequest(kName, {{"json", "false"}, {"op", "ent_jwt"}, {"sn", sSerialText(serial)}}, url,
                  tokens, why))
        return false;
    const Failure noToken("the server's answer holds no token");
    // The token is at least three characters. It is split at its first two dots, so every later
    // dot stays in the signature part.
    if (tokens.size() < 2 || tokens[1].size() <= 2)
        return noToken.into(why);
    const std::string& entry = tokens[1];
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", kName, entry.c_str());
    const size_t dot1 = entry.find('.');
    const size_t dot2 = dot1 == std::string::npos ? std::string::npos : entry.find('.', dot1 + 1);
    if (dot2 == std::string::npos)
        return noToken.into(why);
    const std::string header = entry.substr(0, dot1);
    const std::string body = entry.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string signature = sUpToLineEnd(entry.substr(dot2 + 1));
    // Each of the three parts must be at least two characters. Only the signature is cut at a line
    // end before the token is put back together.
    if (header.size() < 2 || body.size() < 2 || signature.size() < 2)
        return noToken.into(why);
    token = header + "." + body + "." + signature;
    return true;
}

std::vector<std::string> UpdateServerRequest::SplitTandrilVersion(std::string version) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        parts.push_back(
            version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() != 3)
        parts.clear();
    return parts;
}

std::vector<std::pair<std::string, std::string>>
UpdateServerRequest::SortBuildsByVersion(const std::map<std::string, std::string>& builds) {
    struct Entry {
        std::pair<std::string, std::string> build;
        std::optional<VersionKey> key;
    };
    std::vector<Entry> entries;
    entries.reserve(builds.size());
    for (const auto& build : builds)
        entries.push_back({build, sVersionKey(build.second)});

    // Readable versions newest first, then the unreadable ones; all unreadable
    // versions are equivalent, which keeps this a strict weak ordering, and the stable
    // sort keeps the build order among equivalents.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // When either key is missing, a comes first only if it is readable and b is not. Two
        // unreadable keys therefore compare equal.
        if (!a.key || !b.key)
            return a.key.has_value() && !b.key.has_value();
        const auto& [aMajor, aMinor, aPatch] = *a.key;
        const auto& [bMajor, bMinor, bPatch] = *b.key;
        // a is placed before b exactly when b is not at least a according to
        // vVersion_IsAtLeastCompare.
        return !vVersion_IsAtLeastCompare(bMajor, bMinor, bPatch, aMajor, aMinor, aPatch);
    });
    std::vector<std::pair<std::string, std::string>> sorted;
    sorted.reserve(entries.size());
    for (auto& entry : entries)
        sorted.push_back(std::move(entry.build));
    return sorted;
}
