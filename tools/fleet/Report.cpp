/*
 * Turns update outcomes into report text and writes it to disk. reportText converts each Outcome
 * to a record through outcomeJson and emits either a JSON array or CSV, whose columns come from
 * kColumns and whose cells csvField quotes. writeReport passes that text to ReplaceFileContents
 * and turns a failure into a message.
 */
#include "Report.h"

#include <cstring>

#include "store/AtomicFile.h"

namespace tandril::fleet {
namespace {

// The CSV columns, in the order of the JSON records' keys.
constexpr const char* kColumns[] = {
    "serial",        "model",       "transport",    "place",  "version_before", "build_before",
    "version_after", "build_after", "target_build", "result", "reason",         "seconds"};

// A field quoted as RFC 4180 wants whenever it holds a separator, a quote or a line break.
std::string csvField(const nlohmann::json& value) {
    // Strings go in bare; other values appear as their JSON text, e.g. 12 or true.
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        // An inner quote is doubled, so say "hi" is written as "say ""hi""".
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

std::string reportText(const std::string& path, const std::vector<Outcome>& outcomes) {
    // Any other name, whether it ends in .csv or in nothing, gets CSV.
    if (path.ends_with(".json")) {
        nlohmann::json records = nlohmann::json::array();
        for (const Outcome& outcome : outcomes)
            records.push_back(outcomeJson(outcome));
        return records.dump(2) + "\n";
    }
    std::string text;
    for (const char* column : kColumns)
        text += std::string(column == kColumns[0] ? "" : ",") + column;
    text += "\n";
    for (const Outcome& outcome : outcomes) {
        const nlohmann::json record = outcomeJson(outcome);
        for (const char* column : kColumns)
            text += (column == kColumns[0] ? "" : ",") + csvField(record[column]);
        text += "\n";
    }
    return text;
}

bool writeReport(const std::string& path, const std::vector<Outcome>& outcomes,
                 std::string& error) {
    const std::string text = reportText(path, outcomes);
    int osError = 0;
    const vErr err = ReplaceFileContents(path.c_str(), text.data(), text.size(), &osError);
    if (err == vErrNone)
        return true;
    // E.g. a missing directory gives "report out/r.csv: No such file or directory".
    error = "report " + path + ": " + (osError != 0 ? std::strerror(osError) : "not written");
    return false;
}

} // namespace tandril::fleet
