// The pipeline file reader: one pass over the lines, each recognised by its indentation and text
// against the records created so far and the section that is open. No general YAML parsing and no
// backtracking; the hot path works on views of the input and allocates only for stored values.
#include <fmt/format.h>

#include "pipeline/reader_state.h"

namespace vrk::pipeline {

namespace reader_detail {

namespace {
// Longest accepted physical line, counting its line feed.
constexpr size_t kMaxLineBytes = 65536;
// Block scalar content lines are indented deeper than the step keys.
constexpr size_t kBlockMinIndent = 12;
}  // namespace

Result<Pipeline> Reader::read(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    bool hasLF = nl != std::string_view::npos;
    size_t end = hasLF ? nl : text.size();
    ++line_;
    size_t bytes = end - pos + (hasLF ? 1 : 0);
    if (bytes > kMaxLineBytes) {
      return Fail(fmt::format("line {}: line is too long ({} bytes; at most {} are allowed)",
                              line_, bytes, kMaxLineBytes));
    }
    std::string_view raw = text.substr(pos, end - pos);
    // A carriage return before the line feed (or at the very end of the text) is not content.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    pos = hasLF ? nl + 1 : text.size();

    handleLine(raw);
    if (err_) return Fail(std::move(*err_));
  }
  if (blockStep_ != nullptr) finishBlock();
  for (auto& stage : p_.Stages) {
    if (!stage.maxParallelDefined) stage.MaxParallel = 1;
  }
  return std::move(p_);
}

void Reader::handleLine(std::string_view raw) {
  if (blockStep_ != nullptr) {
    if (TrimSpace(raw).empty()) {
      blockLines_.emplace_back();
      return;
    }
    size_t n = leadingSpaces(raw);
    if (n > kBlockMinIndent) {
      if (blockIndent_ == 0) blockIndent_ = n;
      // Comments are script text inside a block; only the block's own indentation is removed.
      blockLines_.emplace_back(raw.substr(std::min(n, blockIndent_)));
      return;
    }
    finishBlock();
  }

  std::string_view cut = cutComment(raw);
  std::string_view text = TrimSpace(cut);
  if (text.empty()) return;
  size_t indent = leadingSpaces(cut);
  closeSections(indent, text);
  if (recognise(indent, text)) {
    warnSingleQuoted(indent, text);
  } else {
    unrecognised(indent, text);
  }
}

void Reader::finishBlock() {
  if (blockStyle_ == '>') {
    blockStep_->Run = foldBlockScalar(blockLines_);
  } else {
    std::string run;
    size_t total = 0;
    for (const auto& l : blockLines_) total += l.size() + 1;
    run.reserve(total);
    for (const auto& l : blockLines_) {
      run += l;
      run += '\n';
    }
    blockStep_->Run = std::move(run);
  }
  blockStep_ = nullptr;
  blockIndent_ = 0;
  blockLines_.clear();
}

void Reader::closeSections(size_t indent, std::string_view text) {
  if (indent <= 8) {
    variant_.clear();
    inMatrix_ = false;
    inNeeds_ = false;
    inArtifacts_ = false;
    docker_ = nullptr;
  }
  if (indent <= 12 && text != "artifacts:") inArtifacts_ = false;
  if (indent <= 14) {
    if (text != "files:") inDownloadFiles_ = false;
    if (text != "paths:") inCachePaths_ = false;
    if (text != "restoreKeys:") inCacheRestoreKeys_ = false;
  }
  if (indent == 0 && text != "envFiles:") inEnvFiles_ = false;
  if (indent == 0 && text != "parameters:") {
    inParameters_ = false;
    inParamAllowed_ = false;
    param_ = nullptr;
  }
  if (indent <= 2 && text != "allowed:") inParamAllowed_ = false;
  if (!isListItem(text) && text.find(':') == std::string_view::npos) env_ = nullptr;
}

void Reader::unrecognised(size_t indent, std::string_view text) {
  if (EndsWith(text, ":")) {
    // Structural keys ("stages:", "jobs:", "steps:") carry no meaning: the named items at their
    // fixed indentation make the records. At the top level only "stages" is such a key.
    std::string_view key = text.substr(0, text.size() - 1);
    if (indent == 0 && key != "stages") {
      fail(fmt::format("line {}: Field {} is not supported by Mirvek pipelines.", line_,
                       Quote(key)));
      return;
    }
    env_ = nullptr;
    return;
  }
  if (isListItem(text)) {
    // Kept as it always was read, but a job or step one indentation step off would otherwise
    // vanish without a word while its keys join the record before it.
    warn("list_item_ignored", fmt::format("line {}: list item ignored; check its indentation: {}",
                                          line_, Quote(text)));
    return;
  }
  fail(fmt::format("line {}: unsupported or misplaced YAML: {}", line_, text));
}

void Reader::warnSingleQuoted(size_t indent, std::string_view text) {
  if (err_ || (indent == 0 && StartsWith(text, "schema:"))) return;
  std::string_view value;
  if (isListItem(text) && !isNamedItem(text)) {
    value = TrimSpace(text.substr(1));
  } else {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return;
    value = TrimSpace(text.substr(colon + 1));
  }
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return;
  // Only a value the reader keeps with its quotes is worth a word: 'x' and '\n' are unquoted.
  if (unquoteValue(value) != value) return;
  warn("single_quoted_value",
       fmt::format("line {}: single-quoted value keeps its quotes; use double quotes: {}", line_,
                   Quote(text)));
}

void Reader::warn(std::string code, std::string message) {
  warnings_.push_back(Diagnostic{
      .Line = line_, .Column = 1, .Code = std::move(code), .Message = std::move(message)});
}

bool Reader::missingParent(std::string_view key, std::string_view level) {
  fail(fmt::format("line {}: {} defined before {}", line_, key, level));
  return true;
}

void Reader::fail(std::string message) {
  if (!err_) err_ = Error(std::move(message));
}

void Reader::setEnvValue(StringMap& env, std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    fail(fmt::format("line {}: expected env key/value", line_));
    return;
  }
  std::string_view key = TrimSpace(text.substr(0, colon));
  if (key.empty()) {
    fail(fmt::format("line {}: env key is required", line_));
    return;
  }
  env.insert_or_assign(std::string(key), unquoteValue(TrimSpace(text.substr(colon + 1))));
}

void Reader::setMatrixValue(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    fail(fmt::format("line {}: expected matrix key/value", line_));
    return;
  }
  std::string key(TrimSpace(text.substr(0, colon)));
  std::string_view raw = TrimSpace(text.substr(colon + 1));
  Strategy& s = *job_->Strategy;
  // Matrix values are texts; a bare boolean or number is recorded so validation can ask for quotes.
  if (isPlainNonStringYAMLValue(raw)) s.InvalidValues.push_back(variant_ + "." + key);
  s.Matrix[variant_].insert_or_assign(std::move(key), unquoteValue(raw));
}

void Reader::setDockerValue(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    fail(fmt::format("line {}: expected docker key/value", line_));
    return;
  }
  std::string_view key = TrimSpace(text.substr(0, colon));
  std::string v = unquoteValue(TrimSpace(text.substr(colon + 1)));
  if (key == "context") {
    docker_->Context = std::move(v);
  } else if (key == "dockerfile") {
    docker_->Dockerfile = std::move(v);
  } else if (key == "tag") {
    docker_->Tag = std::move(v);
  } else if (key == "args") {
    if (!v.empty() && v != "[]") docker_->Args.push_back(std::move(v));
  }
}

void Reader::setBool(bool& field, std::string& parseError, const std::string& v) {
  if (auto b = ParseBool(v)) {
    field = *b;
  } else {
    parseError = v;
  }
}

void Reader::setInt(int64_t& field, std::string& parseError, const std::string& v) {
  if (auto n = ParseInt64(v)) {
    field = *n;
  } else {
    parseError = v;
  }
}

}  // namespace reader_detail

Result<Pipeline> parseYAML(std::string_view text, std::vector<Diagnostic>* warnings) {
  reader_detail::Reader reader;
  auto parsed = reader.read(text);
  if (parsed && warnings != nullptr) {
    for (auto& w : reader.warnings()) warnings->push_back(std::move(w));
  }
  return parsed;
}

}  // namespace vrk::pipeline
