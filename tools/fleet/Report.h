// The --report file: one record per module of an update, as JSON or CSV.
#pragma once

#include <string>
#include <vector>

#include "Events.h"

namespace tandril::fleet {

// The report's text in the format its name's extension asks for (.json: an array of
// records; .csv: a heading line and one line per module).
std::string reportText(const std::string& path, const std::vector<Outcome>& outcomes);

// Writes the report through a synced temporary file and a rename, so an earlier report
// stays whole when this one cannot be written. False with `error` saying why.
bool writeReport(const std::string& path, const std::vector<Outcome>& outcomes, std::string& error);

} // namespace tandril::fleet
