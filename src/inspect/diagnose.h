// Failure diagnosis: where a failed build broke, how, what it took down, the end of its log, what
// changed in the source since the last good build, and hints picked from the log. The server's
// diagnosis endpoint returns this same text, so its lines are a wire format.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace vrk::inspect {

// Diagnoses the build `ref` names. Snapshots are compared in the store's data folder. Lookup
// errors come back before anything is written; an error of the comparison with the previous
// successful build comes back after the lines before it have been written.
Status WriteDiagnosis(const store::Store& st, std::string_view ref, std::ostream& out);

// The step's own error first ("Step error: ..."), then every distinct error-looking log line that
// does not merely repeat it ("Detected error: ..."), or the one fallback hint.
std::vector<std::string> diagnoseHints(std::string_view stepError, std::string_view logText);
// The distinct error-looking lines of a log, trimmed, in order.
std::vector<std::string> detectedErrorLines(std::string_view logText);
// Whether a lower-cased, trimmed log line names a concrete failure.
bool isSpecificErrorLine(std::string_view lower);
// Trimmed, with every inner run of white space made one space.
std::string normalizeHintText(std::string_view s);
// The first text of each distinct normalized form, in order and trimmed; blank texts dropped.
std::vector<std::string> uniqueNormalizedStrings(const std::vector<std::string>& texts);

// The log path of a build as it may be read: inside the data folder. A record edited to point
// anywhere else is refused rather than followed.
Status checkLogPathInDataFolder(const std::string& logPath, const std::string& dataDir);

}  // namespace vrk::inspect
