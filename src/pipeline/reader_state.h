// Internal state of the pipeline file reader, shared by its driver and its table of lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "pipeline/model.h"
#include "pipeline/reader.h"

namespace vrk::pipeline::reader_detail {

inline bool isListItem(std::string_view text) { return !text.empty() && text.front() == '-'; }
inline bool isNamedItem(std::string_view text) { return StartsWith(text, "- name:"); }
// The value of a list item: the text after its dash, trimmed and unquoted.
inline std::string itemValue(std::string_view text) {
  return unquoteValue(TrimSpace(text.substr(1)));
}
// The value of a "key: value" line whose key (colon included) is `keyColon`.
inline std::string valueOf(std::string_view text, std::string_view keyColon) {
  return unquoteValue(TrimSpace(text.substr(keyColon.size())));
}

class Reader {
 public:
  Result<Pipeline> read(std::string_view text);
  // Lines that were read but probably not as their author meant; filled by read().
  std::vector<Diagnostic>& warnings() { return warnings_; }

 private:
  void handleLine(std::string_view raw);
  void finishBlock();
  void closeSections(size_t indent, std::string_view text);
  bool recognise(size_t indent, std::string_view text);
  bool indent0(std::string_view text);
  bool indent2(std::string_view text);
  bool indent4(std::string_view text);
  bool indent6(std::string_view text);
  bool indent8(std::string_view text);
  bool indent10(std::string_view text);
  bool indent12(std::string_view text);
  bool indent14(std::string_view text);
  bool indent16(std::string_view text);
  void unrecognised(size_t indent, std::string_view text);
  void warnSingleQuoted(size_t indent, std::string_view text);
  void warn(std::string code, std::string message);

  // Records the "<key> defined before <level>" failure; returns true so a row can report the line
  // as handled.
  bool missingParent(std::string_view key, std::string_view level);
  void fail(std::string message);
  void setEnvValue(StringMap& env, std::string_view text);
  void setMatrixValue(std::string_view text);
  void setDockerValue(std::string_view text);
  void setBool(bool& field, std::string& parseError, const std::string& v);
  void setInt(int64_t& field, std::string& parseError, const std::string& v);

  Pipeline p_;
  Parameter* param_ = nullptr;
  Stage* stage_ = nullptr;
  Job* job_ = nullptr;
  Step* step_ = nullptr;
  StringMap* env_ = nullptr;
  DockerBuild* docker_ = nullptr;
  std::string variant_;
  bool inParameters_ = false;
  bool inParamAllowed_ = false;
  bool inEnvFiles_ = false;
  bool inNeeds_ = false;
  bool inMatrix_ = false;
  bool inArtifacts_ = false;
  bool inDownloadFiles_ = false;
  bool inCachePaths_ = false;
  bool inCacheRestoreKeys_ = false;

  Step* blockStep_ = nullptr;
  char blockStyle_ = '|';
  size_t blockIndent_ = 0;
  std::vector<std::string> blockLines_;

  int64_t line_ = 0;
  std::optional<Error> err_;
  std::vector<Diagnostic> warnings_;
};

}  // namespace vrk::pipeline::reader_detail
