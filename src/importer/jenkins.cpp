// Jenkins declarative pipelines. Groovy is not parsed: named brace blocks are found with patterns
// and a brace matcher that knows quoted strings; the stages of the first stages block become
// stages (one job each, or one job per parallel branch), literal sh/bat/powershell calls become
// steps and literal environment assignments become pipeline variables.
//
// Every pattern runs on RE2 (linear in the text), in Latin-1 mode so that bytes of invalid UTF-8
// are plain characters like any other; all patterns are ASCII. Blocks are walked at most once:
// the blocks taken from one search never overlap, so the whole scan stays linear.
#include "importer/jenkins.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "importer/import.h"
#include "importer/readers.h"

namespace vrk::importer {

namespace {

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// Calls fn(groups) for every non-overlapping match of re in text, left to right; groups[0] is the
// whole match. An empty match moves the search on by one character.
template <typename Fn>
void forEachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  re2::StringPiece whole = piece(text);
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) break;
    fn(groups);
    size_t begin = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = begin + groups[0].size();
    pos = end > begin ? end : end + 1;
  }
}

size_t offsetIn(std::string_view text, const re2::StringPiece& p) {
  return static_cast<size_t>(p.data() - text.data());
}

// Offsets of the line feeds, so that the line of any offset is a binary search away.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : size_(text.size()) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') feeds_.push_back(i);
    }
  }
  int64_t lineOf(size_t offset) const {
    offset = std::min(offset, size_);
    auto it = std::lower_bound(feeds_.begin(), feeds_.end(), offset);
    return static_cast<int64_t>(it - feeds_.begin()) + 1;
  }

 private:
  size_t size_;
  std::vector<size_t> feeds_;
};

groovyBlock blockAt(std::string_view text, std::string_view name, size_t start, size_t open) {
  size_t close = matchingBrace(text, open);
  size_t bodyStart = std::min(open + 1, text.size());
  size_t bodyEnd = std::max(close, bodyStart);
  return groovyBlock{name, text.substr(bodyStart, bodyEnd - bodyStart), start};
}

// The end (one past the body) of a block, as an offset into text.
size_t bodyEnd(std::string_view text, const groovyBlock& b) {
  return static_cast<size_t>(b.body.data() - text.data()) + b.body.size();
}

}  // namespace

size_t matchingBrace(std::string_view text, size_t open) {
  if (text.empty()) return 0;
  char quoteChar = 0;
  int64_t depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (quoteChar != 0) {
      if (c == quoteChar && !(i > 0 && text[i - 1] == '\\')) quoteChar = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quoteChar = c;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return i;
      --depth;
    }
  }
  return text.size() - 1;
}

namespace {

std::unique_ptr<RE2> blockPattern(std::string_view name) {
  return std::make_unique<RE2>("\\b" + RE2::QuoteMeta(piece(name)) + "\\s*\\{", latin1());
}

// The reader's own block names are compiled once; any other name when asked.
const RE2& blockPatternFor(std::string_view name, std::unique_ptr<RE2>& other) {
  static const std::unique_ptr<RE2> stages = blockPattern("stages");
  static const std::unique_ptr<RE2> parallel = blockPattern("parallel");
  static const std::unique_ptr<RE2> environment = blockPattern("environment");
  if (name == "stages") return *stages;
  if (name == "parallel") return *parallel;
  if (name == "environment") return *environment;
  other = blockPattern(name);
  return *other;
}

}  // namespace

std::vector<groovyBlock> namedBlocks(std::string_view text, std::string_view name) {
  std::unique_ptr<RE2> other;
  const RE2& re = blockPatternFor(name, other);
  std::vector<groovyBlock> out;
  size_t takenEnd = 0;
  forEachMatch(re, text, [&](const std::vector<re2::StringPiece>& g) {
    size_t start = offsetIn(text, g[0]);
    if (!out.empty() && start < takenEnd) return;
    size_t open = start + g[0].size() - 1;
    out.push_back(blockAt(text, name, start, open));
    takenEnd = bodyEnd(text, out.back());
  });
  return out;
}

std::vector<groovyBlock> directStages(std::string_view text) {
  // Offsets where the brace depth after the character is 0, outside quoted stretches.
  std::vector<bool> topLevel(text.size(), false);
  char quoteChar = 0;
  int64_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoteChar != 0) {
      if (c == quoteChar && !(i > 0 && text[i - 1] == '\\')) quoteChar = 0;
    } else if (c == '\'' || c == '"') {
      quoteChar = c;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    }
    topLevel[i] = quoteChar == 0 && depth == 0;
  }
  static const RE2 stageRe("stage\\s*\\(\\s*['\"]([^'\"]+)['\"]\\s*\\)\\s*\\{", latin1());
  std::vector<groovyBlock> out;
  size_t takenEnd = 0;
  forEachMatch(stageRe, text, [&](const std::vector<re2::StringPiece>& g) {
    size_t start = offsetIn(text, g[0]);
    if (!topLevel[start]) return;
    // A stage header with mismatched quotes can leave the brace walk out of step with the
    // depth marks; a stage starting inside the one taken before it is then passed over.
    if (!out.empty() && start < takenEnd) return;
    size_t open = start + g[0].size() - 1;
    out.push_back(blockAt(text, view(g[1]), start, open));
    takenEnd = bodyEnd(text, out.back());
  });
  return out;
}

int64_t lineAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return static_cast<int64_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) + 1;
}

namespace {

constexpr std::array<std::string_view, 11> kDirectives = {
    "script", "matrix", "withCredentials", "credentials", "post",  "when",
    "tools",  "parameters", "triggers",    "options",     "agent"};

class JenkinsReader {
 public:
  JenkinsReader(std::string_view text, Result& r) : text_(text), r_(r), lines_(text) {}

  document read() {
    if (Contains(text_, "@Library")) {
      add(r_, diag(kUnsupported, "jenkins_shared_library", "shared library",
                   "Jenkins shared libraries are unsupported.", 1));
    }
    static const RE2 pipelineRe("(?m)^\\s*pipeline\\s*\\{", latin1());
    if (!RE2::PartialMatch(piece(text_), pipelineRe)) {
      return documentFailure(r_, "jenkins_scripted",
                             "Scripted Pipeline automatic conversion is unavailable.");
    }
    directives();
    environment();

    std::vector<groovyBlock> stagesBlocks = namedBlocks(text_, "stages");
    std::string_view stagesBody = stagesBlocks.empty() ? std::string_view() : stagesBlocks[0].body;
    for (const groovyBlock& s : directStages(stagesBody)) stage(s, stagesBody);
    if (doc_.stages.empty()) {
      return documentFailure(r_, "jenkins_malformed", "No supported Declarative stages were found.");
    }
    return std::move(doc_);
  }

 private:
  void directives() {
    static const std::vector<std::unique_ptr<RE2>> patterns = [] {
      std::vector<std::unique_ptr<RE2>> out;
      for (std::string_view word : kDirectives) {
        out.push_back(std::make_unique<RE2>("\\b" + std::string(word) + "\\s*[({]", latin1()));
      }
      return out;
    }();
    for (size_t i = 0; i < kDirectives.size(); ++i) {
      std::string_view word = kDirectives[i];
      if (!RE2::PartialMatch(piece(text_), *patterns[i])) continue;
      add(r_, diag(kUnsupported, "jenkins_" + ToLower(word), word,
                   "Jenkins " + std::string(word) + " is unsupported and was omitted.", 0));
    }
  }

  void environment() {
    static const RE2 assignRe(
        "(?m)^\\s*([A-Za-z_][A-Za-z0-9_]*)\\s*=\\s*(?:'([^']*)'|\"([^\"]*)\")\\s*$", latin1());
    for (const groovyBlock& block : namedBlocks(text_, "environment")) {
      int64_t line = lines_.lineOf(block.start);
      forEachMatch(assignRe, block.body, [&](const std::vector<re2::StringPiece>& g) {
        std::string name(view(g[1]));
        std::string value(g[2].empty() ? view(g[3]) : view(g[2]));
        auto it = doc_.env.find(name);
        if (it == doc_.env.end() || it->second == value) {
          doc_.env[name] = value;
          add(r_, diag(kInfo, "jenkins_literal_environment", "environment",
                       "Literal Jenkins environment variable " + name + " was mapped to Mirvek env.",
                       line));
        } else {
          add(r_, diag(kUnsupported, "jenkins_environment_conflict", "environment",
                       "Conflicting values for Jenkins environment variable " + name +
                           " require manual mapping.",
                       line));
        }
      });
    }
  }

  // The job for one stage or parallel branch: every literal sh/bat/powershell call of the body.
  njob convertSteps(std::string_view name, std::string_view body) {
    static const RE2 stepRe(
        "(?m)\\b(sh|bat|powershell)\\s+('(?:[^'\\\\]|\\\\.)*'|\"(?:[^\"\\\\]|\\\\.)*\")", latin1());
    njob job{norm(name), {}, {}};
    forEachMatch(stepRe, body, [&](const std::vector<re2::StringPiece>& g) {
      std::string_view word = view(g[1]);
      std::string shell = word == "sh" ? "sh" : (word == "bat" ? "cmd" : "powershell");
      job.steps.push_back(nstep{"", unquote(view(g[2])), std::move(shell), ""});
      add(r_, diag(kInfo, "jenkins_step", "step",
                   "Jenkins " + std::string(word) + " step converted.", 0));
    });
    return job;
  }

  void stage(const groovyBlock& s, std::string_view stagesBody) {
    nstage out{norm(s.name), {}};
    size_t absolute = static_cast<size_t>(stagesBody.data() - text_.data()) + s.start;
    int64_t line = lines_.lineOf(absolute);

    std::vector<groovyBlock> parallel = namedBlocks(s.body, "parallel");
    if (!parallel.empty() && !parallel[0].body.empty()) {
      for (const groovyBlock& branch : directStages(parallel[0].body)) {
        out.jobs.push_back(convertSteps(branch.name, branch.body));
      }
      add(r_, diag(kWarning, "jenkins_parallel", "parallel",
                   "Parallel child stages were converted to independent jobs in stage " +
                       Quote(out.name) + ".",
                   line));
    } else {
      out.jobs.push_back(convertSteps(out.name + "-job", s.body));
    }

    static const RE2 inputRe("\\binput\\b", latin1());
    if (RE2::PartialMatch(piece(s.body), inputRe)) {
      bool hasSteps = std::any_of(out.jobs.begin(), out.jobs.end(),
                                  [](const njob& j) { return !j.steps.empty(); });
      if (hasSteps) {
        add(r_, diag(kWarning, "jenkins_input_removed", "input",
                     "Manual approval in stage " + Quote(out.name) +
                         " was omitted; approval protection was removed.",
                     line));
      } else {
        add(r_, diag(kUnsupported, "jenkins_input_stage", "input",
                     "Manual approval stage " + Quote(out.name) +
                         " was omitted because Mirvek has no native approval gate yet. Review "
                         "the pipeline ordering before running.",
                     line));
      }
    }
    doc_.stages.push_back(std::move(out));
  }

  std::string_view text_;
  Result& r_;
  LineIndex lines_;
  document doc_;
};

}  // namespace

document parseJenkins(std::string_view text, Result& result) {
  return JenkinsReader(text, result).read();
}

}  // namespace vrk::importer
