#include "pipeline/issue_lines.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace vrk::pipeline {
namespace {

struct Line {
  int indent = 0;         // leading spaces
  std::string_view text;  // without them and without a trailing CR
  bool blank = false;     // empty or a comment: never ends a block
};

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Line l;
    while (static_cast<size_t>(l.indent) < raw.size() && raw[l.indent] == ' ') ++l.indent;
    l.text = raw.substr(l.indent);
    l.blank = TrimSpace(l.text).empty() || l.text.front() == '#';
    out.push_back(l);
    if (end == text.size()) break;
    pos = end + 1;
  }
  return out;
}

bool isItem(const Line& l) { return l.text == "-" || StartsWith(l.text, "- "); }

// A quoted name as the validation messages write it ("a \"b\""), read back; nothing when the
// text at `pos` is not a complete quoted text.
std::optional<std::string> readQuoted(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      pos = i + 1;
      return out;
    } else {
      out += s[i];
    }
  }
  return std::nullopt;
}

// The number in "<word>[N]" at the start of s (after `word`), moving pos past it.
std::optional<size_t> readIndex(std::string_view s, size_t& pos, std::string_view word) {
  if (s.substr(pos, word.size()) != word || s.substr(pos + word.size(), 1) != "[") return std::nullopt;
  size_t n = 0;
  const char* begin = s.data() + pos + word.size() + 1;
  const auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), n);
  if (ec != std::errc() || ptr == begin || ptr == s.data() + s.size() || *ptr != ']') return std::nullopt;
  pos = static_cast<size_t>(ptr - s.data()) + 1;
  return n;
}

class Finder {
 public:
  explicit Finder(std::string_view text) : lines_(splitLines(text)) {}

  // A top-level key's line, or -1.
  int topKey(std::string_view key) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].indent == 0 && !lines_[i].blank && keyIs(lines_[i].text, key)) return int(i);
    }
    return -1;
  }

  // The item lines of the list below the key at line k.
  std::vector<int> items(int k) const {
    std::vector<int> out;
    if (k < 0) return out;
    const int keyIndent = lines_[k].indent;
    int itemIndent = -1;
    for (size_t i = k + 1; i < lines_.size(); ++i) {
      const Line& l = lines_[i];
      if (l.blank) continue;
      if (l.indent < keyIndent || (l.indent == keyIndent && !isItem(l))) break;
      if (itemIndent < 0 && isItem(l)) itemIndent = l.indent;
      if (l.indent == itemIndent && isItem(l)) out.push_back(int(i));
      if (l.indent < itemIndent) break;
    }
    return out;
  }

  // The line of `key` inside the list item starting at line i (its first key may stand on the
  // item's own line), or -1.
  int itemKey(int i, std::string_view key) const {
    if (i < 0) return -1;
    const Line& item = lines_[i];
    std::string_view first = item.text.substr(1);
    const size_t skipped = first.size() - TrimLeft(first, " ").size();
    if (keyIs(TrimLeft(first, " "), key)) return i;
    const int keyIndent = item.indent + 1 + int(skipped);
    for (size_t j = i + 1; j < lines_.size(); ++j) {
      const Line& l = lines_[j];
      if (l.blank) continue;
      if (l.indent <= item.indent) break;
      if (l.indent == keyIndent && keyIs(l.text, key)) return int(j);
    }
    return -1;
  }

  // The item among `list` whose name is `name`, or -1.
  int named(const std::vector<int>& list, std::string_view name) const {
    for (int i : list) {
      const int k = itemKey(i, "name");
      if (k >= 0 && valueOf(k) == name) return i;
    }
    return -1;
  }

  int at(const std::vector<int>& list, size_t n) const { return n < list.size() ? list[n] : -1; }

  // The first line inside the block of key line k whose text holds `needle`, else k.
  int within(int k, std::string_view needle) const {
    if (k < 0 || needle.empty()) return k;
    if (Contains(lines_[k].text, needle)) return k;
    for (size_t i = k + 1; i < lines_.size(); ++i) {
      const Line& l = lines_[i];
      if (l.blank) continue;
      if (l.indent < lines_[k].indent || (l.indent == lines_[k].indent && !isItem(l))) break;
      if (Contains(l.text, needle)) return int(i);
    }
    return k;
  }

 private:
  static bool keyIs(std::string_view text, std::string_view key) {
    return StartsWith(text, key) && text.substr(key.size(), 1) == ":";
  }
  // The value of the key on line k, unquoted.
  std::string valueOf(int k) const {
    std::string_view t = lines_[k].text;
    if (isItem(lines_[k])) t = TrimLeft(t.substr(1), " ");
    std::string_view v = TrimSpace(t.substr(t.find(':') + 1));
    if (const size_t hash = v.find(" #"); hash != std::string_view::npos) v = TrimSpace(v.substr(0, hash));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
  }

  std::vector<Line> lines_;
};

int locate(const Finder& f, std::string_view s) {
  size_t pos = 0;
  // stage[N] "name" [job[N] "name" [step[N] "name"]] or stage[N] "name", job "name"
  if (auto stage = readIndex(s, pos, "stage")) {
    const int stageLine = f.at(f.items(f.topKey("stages")), *stage);
    if (pos < s.size() && s[pos] == ' ') {
      size_t q = pos + 1;
      if (readQuoted(s, q)) pos = q;
    }
    int jobLine = -1;
    const std::vector<int> jobs = f.items(f.itemKey(stageLine, "jobs"));
    if (s.substr(pos, 1) == " ") {
      size_t p = pos + 1;
      if (auto job = readIndex(s, p, "job")) {
        jobLine = f.at(jobs, *job);
        pos = p;
        if (s.substr(pos, 1) == " ") {
          size_t q = pos + 1;
          if (readQuoted(s, q)) pos = q;
        }
      }
    } else if (s.substr(pos, 6) == ", job ") {
      size_t q = pos + 6;
      if (auto name = readQuoted(s, q)) {
        jobLine = f.named(jobs, *name);
        pos = q;
      }
    }
    if (jobLine < 0) return stageLine;
    if (s.substr(pos, 1) == " ") {
      size_t p = pos + 1;
      if (auto step = readIndex(s, p, "step")) {
        const int stepLine = f.at(f.items(f.itemKey(jobLine, "steps")), *step);
        if (stepLine >= 0) return stepLine;
      }
    }
    return jobLine;
  }
  for (std::string_view lead : {"parameter ", "duplicate parameter name "}) {
    if (!StartsWith(s, lead)) continue;
    size_t q = lead.size();
    if (auto name = readQuoted(s, q)) {
      const std::vector<int> params = f.items(f.topKey("parameters"));
      // A duplicate is reported where it is declared again.
      int found = -1;
      for (int i : params) {
        if (f.named({i}, *name) >= 0) {
          found = i;
          if (lead == "parameter ") break;
        }
      }
      return found;
    }
  }
  if (StartsWith(s, "job ")) {
    size_t q = 4;
    if (auto name = readQuoted(s, q)) {
      for (int stage : f.items(f.topKey("stages"))) {
        if (int job = f.named(f.items(f.itemKey(stage, "jobs")), *name); job >= 0) return job;
      }
    }
    return -1;
  }
  if (StartsWith(s, "env file ")) {
    size_t q = 9;
    auto name = readQuoted(s, q);
    return f.within(f.topKey("envFiles"), name ? std::string_view(*name) : std::string_view());
  }
  if (StartsWith(s, "pipeline must contain at least one stage")) return f.topKey("stages");
  return -1;
}

int64_t issueLine(const Finder& f, const validationOutputIssue& issue) {
  const std::string whole = issue.Path.empty() ? issue.Message : issue.Path + ": " + issue.Message;
  const int found = locate(f, whole);
  return found < 0 ? 0 : found + 1;
}

}  // namespace

int64_t IssueLine(std::string_view text, const validationOutputIssue& issue) {
  return issueLine(Finder(text), issue);
}

void LocateIssueLines(std::string_view text, validationOutput& out) {
  const Finder f(text);
  for (validationOutputIssue& issue : out.Errors) {
    if (issue.Line != 0) continue;
    issue.Line = issueLine(f, issue);
    if (issue.Line != 0) issue.Column = 1;
  }
}

}  // namespace vrk::pipeline
