// The build record's file format: writing in the system's JSON style with the record's member
// order and omit-when-empty rules, and tolerant reading of records written by earlier versions or
// edited by hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/build.h"

namespace vrk::store {

// The record as it is stored: two-space indentation, members in declared order, map keys in byte
// order, no line end after the closing brace. The record is written as given (callers that save
// normalise first).
std::string EncodeBuild(const Build& build);

// What EncodeBuild made of each step at its last call with this cache. A record saved after every
// event changes one step at a time; with the cache an encoding re-encodes only the steps that
// differ from the ones their kept text was made from, and the text is the same as without it.
// Not shared between threads.
class EncodeCache {
 private:
  friend class RecordWriter;
  struct Entry {
    BuildStep step;
    std::string text;
  };
  std::vector<Entry> steps_;  // in record order: stages, jobs, steps
  size_t lastSize_ = 0;       // of the text last made, to size the next one's buffer at once
};
std::string EncodeBuild(const Build& build, EncodeCache& cache);

// Reads a record. Missing keys and null values give empty fields, unknown keys are ignored, keys
// that match a member only when letter case is ignored are accepted, and invalid UTF-8 is read as
// U+FFFD. Text that is not JSON, or a member of the wrong type, is an error naming `name` (usually
// the build id) and the member, for example
//   invalid build record "x": stages[0].jobs[1].needs: expected a list, found a number
// The legacy "id"/"log_path" keys are not looked at here; see ReadLegacyBuildKeys.
Result<Build> DecodeBuild(std::string_view text, std::string_view name);

// Earlier versions wrote the build id as "id" and the run log path as "log_path". Returns them
// when the text is a JSON object whose "id" and "log_path" (when present) are texts; nullopt when
// the text cannot be read that way.
struct LegacyBuildKeys {
  std::string ID;
  std::string LogPath;
};
std::optional<LegacyBuildKeys> ReadLegacyBuildKeys(std::string_view text);

}  // namespace vrk::store
