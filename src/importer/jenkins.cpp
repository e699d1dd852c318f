// Jenkins declarative pipelines. The text is tokenized as Groovy (strings, comments, nested
// blocks; see groovy.h), so a brace or quote inside a comment or a string never shifts a block.
// The stages of the first stages block become stages (one job each, or one job per parallel
// branch); sh, bat, powershell and pwsh calls become steps when their command is a literal, with
// environment and parameter references turned into ours; literal environment assignments become
// pipeline variables. Every call that cannot be carried over is reported with its line.
//
// The reader makes two passes over the tokens: the first finds the blocks, the statements and
// the shell calls; the second gives each block its context (folder, condition, Groovy logic)
// from its parent's. Both are linear, whatever the nesting.
#include "importer/jenkins.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "importer/groovy.h"
#include "importer/import.h"
#include "importer/readers.h"
#include "importer/script.h"
#include "pipeline/substitute_scan.h"

namespace vrk::importer {

using groovy::Kind;
using groovy::kNone;
using groovy::Token;

namespace {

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

// The closing brace of the "{" token at index open, as an offset; the text's last offset when
// the brace is not closed.
size_t closeOffset(std::string_view text, const groovy::Lexed& lx, size_t open) {
  size_t close = lx.match[open];
  if (close == kNone) return text.empty() ? 0 : text.size() - 1;
  return lx.tokens[close].begin;
}

groovyBlock blockOf(std::string_view text, const groovy::Lexed& lx, std::string_view name,
                    size_t start, size_t open) {
  size_t bodyStart = std::min(lx.tokens[open].end, text.size());
  size_t bodyEnd = std::max(closeOffset(text, lx, open), bodyStart);
  return groovyBlock{name, text.substr(bodyStart, bodyEnd - bodyStart), start};
}

// The text of a string token when it has no interpolation; nullopt otherwise.
std::optional<std::string> literalOf(std::string_view text, const Token& t) {
  if (t.kind != Kind::String) return std::nullopt;
  std::string out;
  for (const groovy::Piece& p : groovy::pieces(text, t)) {
    if (p.expression) return std::nullopt;
    out += p.text;
  }
  return out;
}

// "stage ( 'name' ) {" starting at token i: the index of the "{", or kNone.
size_t stageHeader(std::string_view text, const groovy::Lexed& lx, size_t i) {
  const auto& t = lx.tokens;
  if (i + 4 >= t.size() || !groovy::isWord(text, t[i], "stage")) return kNone;
  if (!groovy::isPunct(text, t[i + 1], '(') || t[i + 2].kind != Kind::String ||
      !groovy::isPunct(text, t[i + 3], ')') || !groovy::isPunct(text, t[i + 4], '{')) {
    return kNone;
  }
  return i + 4;
}

}  // namespace

size_t matchingBrace(std::string_view text, size_t open) {
  if (text.empty()) return 0;
  if (open >= text.size()) return text.size() - 1;
  groovy::Lexed lx = groovy::lex(text.substr(open));
  if (lx.tokens.empty() || !groovy::isPunct(text.substr(open), lx.tokens[0], '{') ||
      lx.match[0] == kNone) {
    return text.size() - 1;
  }
  return open + lx.tokens[lx.match[0]].begin;
}

std::vector<groovyBlock> namedBlocks(std::string_view text, std::string_view name) {
  groovy::Lexed lx = groovy::lex(text);
  std::vector<groovyBlock> out;
  size_t takenEnd = 0;  // token index past the block taken last
  for (size_t i = 0; i + 1 < lx.tokens.size(); ++i) {
    if (!groovy::isWord(text, lx.tokens[i], name) || !groovy::isPunct(text, lx.tokens[i + 1], '{')) {
      continue;
    }
    if (!out.empty() && i < takenEnd) continue;
    out.push_back(blockOf(text, lx, name, lx.tokens[i].begin, i + 1));
    takenEnd = lx.match[i + 1] == kNone ? lx.tokens.size() : lx.match[i + 1];
  }
  return out;
}

std::vector<groovyBlock> directStages(std::string_view text) {
  groovy::Lexed lx = groovy::lex(text);
  std::vector<groovyBlock> out;
  int64_t depth = 0;
  for (size_t i = 0; i < lx.tokens.size(); ++i) {
    const Token& t = lx.tokens[i];
    if (groovy::isPunct(text, t, '{')) {
      ++depth;
    } else if (groovy::isPunct(text, t, '}')) {
      depth = std::max<int64_t>(0, depth - 1);
    } else if (depth == 0) {
      size_t open = stageHeader(text, lx, i);
      if (open == kNone) continue;
      std::string_view raw = groovy::textOf(text, lx.tokens[i + 2]);
      std::string_view name = Trim(raw, "'\"");
      if (name.empty()) continue;
      out.push_back(blockOf(text, lx, name, t.begin, open));
    }
  }
  return out;
}

int64_t lineAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return static_cast<int64_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) + 1;
}

std::string escapeReferences(std::string_view shell) {
  std::string out;
  out.reserve(shell.size());
  for (size_t i = 0; i < shell.size(); ++i) {
    if (shell[i] == '$') {
      if (auto m = pipeline::refscan::matchVariable(shell, i)) {
        // "${name}" would be ours to replace; "$name" means the same to the shell, and
        // "${name#}" (remove an empty prefix) where a name character follows.
        bool glued = m->end < shell.size() && pipeline::refscan::isNameChar(shell[m->end]);
        out += glued ? "${" + std::string(m->name) + "#}" : "$" + std::string(m->name);
        i = m->end - 1;
        continue;
      }
    }
    out.push_back(shell[i]);
  }
  return out;
}

std::string tidyTripleQuoted(std::string_view s) {
  std::vector<std::string_view> lines = splitLines(s);
  auto blank = [](std::string_view l) { return TrimSpace(l).empty(); };
  if (lines.size() > 1 && blank(lines.front())) lines.erase(lines.begin());
  bool finalFeed = false;
  if (lines.size() > 1 && blank(lines.back())) {
    lines.pop_back();
    finalFeed = true;
  }
  // The indentation every non-blank line shares, character for character.
  std::optional<std::string_view> common;
  for (std::string_view l : lines) {
    if (blank(l)) continue;
    size_t n = 0;
    while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
    std::string_view lead = l.substr(0, n);
    if (!common) {
      common = lead;
      continue;
    }
    size_t k = 0;
    while (k < common->size() && k < lead.size() && (*common)[k] == lead[k]) ++k;
    common = common->substr(0, k);
  }
  size_t cut = common ? common->size() : 0;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    out += blank(l) ? std::string_view() : l.substr(std::min(cut, l.size()));
    if (i + 1 < lines.size() || finalFeed) out += '\n';
  }
  return out;
}

namespace {

// Folders nested deeper than this (as text) are not followed.
constexpr size_t kMaxDir = 4096;

constexpr std::array<std::string_view, 11> kDirectives = {
    "script", "matrix", "withCredentials", "credentials", "post",  "when",
    "tools",  "parameters", "triggers",    "options",     "agent"};

// Blocks that only group steps: their steps run as if the block were not there.
bool transparent(std::string_view word) {
  static const std::set<std::string_view> kWords = {
      "pipeline", "stages",   "stage",   "steps",   "script",    "parallel", "matrix",
      "agent",    "options",  "tools",   "axes",    "axis",      "excludes", "exclude",
      "input",    "triggers", "libraries", "try",   "finally",   "timestamps", "ansiColor",
      "node",     "docker",   "dockerfile", "label", "kubernetes", "withCredentials",
      "parameters", "always", "success", "cleanup", "post"};
  return kWords.contains(word);
}

bool controlFlow(std::string_view word) {
  static const std::set<std::string_view> kWords = {"if",    "else", "for",  "while",
                                                    "switch", "catch", "do", "def"};
  return kWords.contains(word);
}

// Closures that Groovy may run any number of times, or not at all.
bool iterating(std::string_view word) {
  static const std::set<std::string_view> kWords = {"each", "eachWithIndex", "collect",
                                                    "forEach", "times", "findAll", "every",
                                                    "any", "with"};
  return kWords.contains(word);
}

// Jenkins variables that have a counterpart among ours.
std::string_view ourVariable(std::string_view jenkins) {
  if (jenkins == "WORKSPACE") return "VRK_PROJECT_DIR";
  if (jenkins == "BUILD_NUMBER" || jenkins == "BUILD_ID") return "VRK_BUILD_ID";
  if (jenkins == "STAGE_NAME") return "VRK_STAGE";
  return jenkins;
}

bool isName(std::string_view s) {
  if (s.empty() || !pipeline::refscan::isNameStart(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return pipeline::refscan::isNameChar(c); });
}

struct Block {
  size_t open = 0;    // token index of "{"
  size_t close = 0;   // token index of "}", or the token count when unclosed
  size_t head = 0;    // token index where the statement owning the block starts
  size_t parent = kNone;
  bool iterating = false;  // the statement calls .each, .collect and the like before the block
};

// What a block means for the shell calls inside it. Every block has one, so the texts live once
// in the reader (indexes here), whatever the number or nesting of blocks.
struct Context {
  size_t omit = kNone;        // why calls here are not carried over (kNone: they are)
  size_t dir = kNone;         // working folder from dir('...') blocks
  std::string_view wrapper;   // the innermost block around them that is not carried over
  bool post = false;    // this block is a post block: its children are conditions
  bool inPost = false;  // this block lies inside a post block
  bool inEnvironment = false;  // this block is, or lies inside, an environment block
};

struct Call {
  size_t token = 0;  // the sh / bat / powershell / pwsh word
  size_t block = kNone;
  bool statement = false;  // the call is a statement of its own
  bool handled = false;
};

class JenkinsReader {
 public:
  JenkinsReader(std::string_view text, Result& r)
      : text_(text), r_(r), lines_(text), lx_(groovy::lex(text)), t_(lx_.tokens) {}

  document read() {
    scan();
    if (hasLibrary()) {
      add(r_, diag(kUnsupported, "jenkins_shared_library", "shared library",
                   "Jenkins shared libraries are unsupported.", 1));
    }
    if (!declarative()) {
      return documentFailure(r_, "jenkins_scripted",
                             "Scripted Pipeline automatic conversion is unavailable.");
    }
    if (lx_.problemAt != kNone) {
      add(r_, diag(kError, "jenkins_syntax", "pipeline",
                   lx_.problem + " at line " + std::to_string(lines_.lineOf(lx_.problemAt)) +
                       ": the Jenkinsfile is not valid Groovy.",
                   lines_.lineOf(lx_.problemAt)));
    }
    directives();
    contexts();
    environment();

    size_t stages = kNone;
    for (size_t b = 0; b < blocks_.size() && stages == kNone; ++b) {
      if (headWord(b) == "stages" && blocks_[b].head + 1 == blocks_[b].open) stages = b;
    }
    if (stages != kNone) {
      for (size_t b : childStages(stages)) stage(b);
    }
    leftovers();
    // A matrix outside every converted stage has no job to expand.
    for (size_t b = 0; b < blocks_.size(); ++b) {
      if (headWord(b) == "matrix" && blocks_[b].head + 1 == blocks_[b].open &&
          !matricesSeen_.contains(b)) {
        add(r_, diag(kUnsupported, "jenkins_matrix", "matrix",
                     "Jenkins matrix is unsupported and was omitted.", line(blocks_[b].head)));
        break;
      }
    }
    if (doc_.stages.empty()) {
      return documentFailure(r_, "jenkins_malformed", "No supported Declarative stages were found.");
    }
    return std::move(doc_);
  }

 private:
  static constexpr size_t kMaxVariants = 256;
  size_t lastExclude_ = kNone;  // the exclude block whose axes are being gathered
  std::set<size_t> matricesSeen_;  // matrix blocks a converted job has taken up

  std::string_view tok(size_t i) const { return groovy::textOf(text_, t_[i]); }
  bool punct(size_t i, char c) const { return i < t_.size() && groovy::isPunct(text_, t_[i], c); }
  bool word(size_t i, std::string_view w) const {
    return i < t_.size() && groovy::isWord(text_, t_[i], w);
  }
  int64_t line(size_t token) const {
    return lines_.lineOf(token < t_.size() ? t_[token].begin : text_.size());
  }
  std::string_view headWord(size_t b) const {
    size_t h = blocks_[b].head;
    return t_[h].kind == Kind::Word ? tok(h) : std::string_view();
  }

  // Whether the previous token leaves the expression open, so a line feed does not end it.
  bool continues(size_t prev) const {
    if (t_[prev].kind != Kind::Punct) return false;
    return std::string_view(",([=+-*/%&|?:.<>!~^").find(text_[t_[prev].begin]) !=
           std::string_view::npos;
  }

  // First pass: blocks, statement starts and shell calls.
  void scan() {
    struct Frame {
      size_t block;
      size_t stmt;
      int64_t parens;
      bool iterating;  // the current statement called an iterating method so far
    };
    std::vector<Frame> stack{{kNone, kNone, 0, false}};
    stmt_.assign(t_.size(), false);
    for (size_t i = 0; i < t_.size(); ++i) {
      Frame& f = stack.back();
      bool starts = f.stmt == kNone || punct(i - 1, ';') || punct(i - 1, '}') ||
                    (t_[i].lineStart && f.parens == 0 && !continues(i - 1) &&
                     !(t_[i].kind == Kind::Punct &&
                       std::string_view(".?:").find(text_[t_[i].begin]) != std::string_view::npos));
      if (starts) {
        f.stmt = i;
        f.iterating = false;
        stmt_[i] = true;
      }
      if (t_[i].kind == Kind::Word && punct(i - 1, '.') && iterating(tok(i))) f.iterating = true;
      if (punct(i, '(') || punct(i, '[')) {
        ++f.parens;
      } else if (punct(i, ')') || punct(i, ']')) {
        f.parens = std::max<int64_t>(0, f.parens - 1);
      } else if (punct(i, '{')) {
        blocks_.push_back(Block{i, lx_.match[i] == kNone ? t_.size() : lx_.match[i], f.stmt,
                                f.block, f.iterating});
        stack.push_back(Frame{blocks_.size() - 1, kNone, 0, false});
      } else if (punct(i, '}')) {
        if (stack.size() > 1 && lx_.match[i] == blocks_[stack.back().block].open) {
          stack.pop_back();
        }
      } else if (t_[i].kind == Kind::Word && isShellWord(tok(i)) && isCall(i)) {
        calls_.push_back(Call{i, f.block, f.stmt == i, false});
      }
    }
  }

  static bool isShellWord(std::string_view w) {
    return w == "sh" || w == "bat" || w == "powershell" || w == "pwsh";
  }

  // "sh '...'", "sh(...)", "sh script: ..." or "sh someValue" on one line; not a method, a
  // property, a map key or a variable of that name.
  bool isCall(size_t i) const {
    if (i > 0 && punct(i - 1, '.')) return false;
    if (i + 1 >= t_.size() || t_[i + 1].lineStart) return false;
    if (t_[i + 1].kind != Kind::Punct) return true;
    return punct(i + 1, '(') || punct(i + 1, '[');
  }

  bool hasLibrary() const {
    for (size_t i = 0; i + 1 < t_.size(); ++i) {
      if (punct(i, '@') && word(i + 1, "Library")) return true;
    }
    return false;
  }

  bool declarative() const {
    for (size_t i = 0; i + 1 < t_.size(); ++i) {
      if (word(i, "pipeline") && punct(i + 1, '{') && stmt_[i] && (i == 0 || t_[i].lineStart)) {
        return true;
      }
    }
    return false;
  }

  void directives() {
    for (std::string_view w : kDirectives) {
      // A matrix is expanded with the job that holds it, or reported there.
      if (w == "matrix") continue;
      for (size_t i = 0; i + 1 < t_.size(); ++i) {
        if (word(i, w) && (punct(i + 1, '(') || punct(i + 1, '{'))) {
          add(r_, diag(kUnsupported, "jenkins_" + ToLower(w), w,
                       "Jenkins " + std::string(w) + " is unsupported and was omitted.",
                       line(i)));
          break;
        }
      }
    }
  }

  // Second pass: each block's context from its parent's (parents come first in block order).
  void contexts() {
    ctx_.resize(blocks_.size());
    for (size_t b = 0; b < blocks_.size(); ++b) {
      Context c = blocks_[b].parent == kNone ? Context{} : ctx_[blocks_[b].parent];
      c.post = false;
      std::string_view w = headWord(b);
      bool parentPost = blocks_[b].parent != kNone && ctx_[blocks_[b].parent].post;
      if (w == "environment") c.inEnvironment = true;
      if (c.omit != kNone) {
        ctx_[b] = c;
        continue;
      }
      bool loop = blocks_[b].iterating;
      if (parentPost) {
        if (w != "always" && w != "success" && w != "cleanup") {
          c.omit = text("it runs only under the post condition " + std::string(w.empty() ? "?" : w));
        }
      } else if (controlFlow(w)) {
        c.omit = text("it runs under Groovy " + std::string(w) + " logic");
      } else if (loop) {
        c.omit = text("it runs inside a Groovy closure that may repeat or skip it");
      } else if (w == "when") {
        c.omit = text("it is part of a when condition");
      } else if (w == "environment") {
        c.omit = text("its output is assigned to an environment variable");
      } else if (w == "post") {
        c.post = true;
        c.inPost = true;
      } else if (w == "dir") {
        std::optional<std::string> path = dirArgument(blocks_[b].head, blocks_[b].open);
        if (!path) {
          c.omit = text("its folder is computed by Groovy code");
        } else {
          std::string dir = c.dir == kNone || path->starts_with('/')
                                ? *path
                                : texts_[c.dir] + "/" + *path;
          if (dir.size() > kMaxDir) {
            c.omit = text("its folder nesting is deeper than this reader follows");
          } else {
            c.dir = text(std::move(dir));
          }
        }
      } else if (!w.empty() && !transparent(w) && !isShellWord(w)) {
        c.wrapper = w;
      }
      ctx_[b] = c;
    }
  }

  // The index of a reason or folder text, each distinct text kept once.
  size_t text(std::string t) {
    auto [it, added] = textIndex_.try_emplace(t, texts_.size());
    if (added) texts_.push_back(std::move(t));
    return it->second;
  }

  // The folder of "dir('x') {" or "dir 'x' {".
  std::optional<std::string> dirArgument(size_t head, size_t open) const {
    size_t i = head + 1;
    if (punct(i, '(')) ++i;
    if (i >= open || t_[i].kind != Kind::String) return std::nullopt;
    std::optional<std::string> path = literalOf(text_, t_[i]);
    size_t after = i + 1;
    if (punct(after, ')')) ++after;
    if (after != open) return std::nullopt;
    return path;
  }

  // Literal environment assignments of every environment block.
  void environment() {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      if (headWord(b) != "environment" || blocks_[b].head + 1 != blocks_[b].open) continue;
      // A block inside another environment block belongs to that one's assignments; walking it
      // again would make nested blocks cost quadratic time.
      if (blocks_[b].parent != kNone && ctx_[blocks_[b].parent].inEnvironment) continue;
      int64_t blockLine = line(blocks_[b].head);
      for (size_t i = blocks_[b].open + 1; i + 1 < blocks_[b].close; ++i) {
        if (!stmt_[i] || t_[i].kind != Kind::Word || !punct(i + 1, '=')) continue;
        size_t end = i + 2;
        while (end < blocks_[b].close && !stmt_[end]) ++end;
        assign(std::string(tok(i)), i + 2, end, blockLine);
      }
    }
  }

  void assign(const std::string& name, size_t from, size_t to, int64_t blockLine) {
    std::optional<std::string> value;
    std::string why;
    if (to == from + 1 && t_[from].kind == Kind::String && t_[from].closed) {
      value = convert(t_[from], why, false);
    } else if (to == from + 1 && (t_[from].kind == Kind::Number || word(from, "true") ||
                                  word(from, "false"))) {
      value = std::string(tok(from));
    } else if (word(from, "credentials")) {
      return;  // reported once as a directive
    }
    if (!value) {
      add(r_, diag(kUnsupported, "jenkins_environment_expression", "environment",
                   "Jenkins environment variable " + name +
                       " is computed by Groovy code and was not carried over.",
                   line(from)));
      return;
    }
    auto it = doc_.env.find(name);
    if (it == doc_.env.end() || it->second == *value) {
      doc_.env[name] = *value;
      add(r_, diag(kInfo, "jenkins_literal_environment", "environment",
                   "Literal Jenkins environment variable " + name + " was mapped to Mirvek env.",
                   blockLine));
    } else {
      add(r_, diag(kUnsupported, "jenkins_environment_conflict", "environment",
                   "Conflicting values for Jenkins environment variable " + name +
                       " require manual mapping.",
                   blockLine));
    }
  }

  // A Groovy interpolation as one of our references, or nullopt with the reason.
  std::optional<std::string> reference(std::string_view expr, std::string& why) {
    expr = TrimSpace(expr);
    std::string_view name;
    if (expr.starts_with("env.") && isName(expr.substr(4))) {
      name = expr.substr(4);
    } else if (expr.starts_with("params.") && isName(expr.substr(7))) {
      name = expr.substr(7);
      if (parameters_.insert(std::string(name)).second) {
        add(r_, diag(kWarning, "jenkins_parameter", "parameter",
                     "Jenkins parameter " + std::string(name) +
                         " is read from the environment variable of the same name; set it "
                         "before running.",
                     0));
      }
    } else if (isName(expr) && !groovyVariable(expr)) {
      name = expr;
    } else {
      why = "it uses the Groovy expression ${" + std::string(expr) + "}";
      return std::nullopt;
    }
    return "${" + std::string(ourVariable(name)) + "}";
  }

  bool groovyVariable(std::string_view name) {
    if (!defsScanned_) {
      defsScanned_ = true;
      for (size_t i = 0; i + 1 < t_.size(); ++i) {
        if (word(i, "def") && t_[i + 1].kind == Kind::Word) defs_.insert(std::string(tok(i + 1)));
      }
    }
    return defs_.contains(std::string(name));
  }

  // A string literal with its interpolations turned into references to environment variables.
  // For a command (shell true) the result is shell text: a literal "${name}" keeps its meaning
  // for the shell instead of becoming one of our references.
  std::optional<std::string> convert(const Token& t, std::string& why, bool shell = true) {
    std::string out;
    for (const groovy::Piece& p : groovy::pieces(text_, t)) {
      if (!p.expression) {
        out += p.text;
        continue;
      }
      std::optional<std::string> ref = reference(p.text, why);
      if (!ref) return std::nullopt;
      out += *ref;
    }
    // In a command every reference is left to the shell, which reads the variable from the
    // step's environment as Jenkins' interpolation would have; ours would also refuse names
    // the pipeline does not declare.
    if (shell) out = escapeReferences(out);
    if (t.quote == groovy::Quote::TripleSingle || t.quote == groovy::Quote::TripleDouble) {
      out = tidyTripleQuoted(out);
    }
    return ReplaceAll(out, "\r\n", "\n");
  }

  struct Arguments {
    size_t script = kNone;  // the command's string token
    std::string label;
    bool resultUsed = false;
    size_t end = 0;  // one past the call
  };

  // Named arguments "key: value, ..." between from and to.
  bool named(size_t from, size_t to, Arguments& a) const {
    size_t i = from;
    while (i < to) {
      if (t_[i].kind != Kind::Word || !punct(i + 1, ':') || i + 2 >= to) return false;
      std::string_view key = tok(i);
      size_t v = i + 2;
      if (key == "script" && t_[v].kind == Kind::String) {
        a.script = v;
      } else if (key == "label" && t_[v].kind == Kind::String) {
        a.label = literalOf(text_, t_[v]).value_or("");
      } else if (key == "returnStdout" || key == "returnStatus") {
        if (word(v, "true")) a.resultUsed = true;
      } else if (key != "encoding") {
        return false;
      }
      i = v + 1;
      if (i < to && !punct(i, ',')) return false;
      if (i < to) ++i;
    }
    return a.script != kNone;
  }

  // The arguments of the call at token i, or nullopt when they are not a literal command.
  std::optional<Arguments> arguments(size_t i) const {
    Arguments a;
    size_t next = i + 1;
    if (t_[next].kind == Kind::String) {
      a.script = next;
      a.end = next + 1;
    } else if (punct(next, '(')) {
      size_t close = lx_.match[next];
      if (close == kNone) return std::nullopt;
      if (close == next + 2 && t_[next + 1].kind == Kind::String) {
        a.script = next + 1;
      } else if (!named(next + 1, close, a)) {
        return std::nullopt;
      }
      a.end = close + 1;
    } else {
      size_t end = next;
      while (end < t_.size() && !stmt_[end] && !punct(end, '}') && !punct(end, ';')) ++end;
      if (!named(next, end, a)) return std::nullopt;
      a.end = end;
    }
    // sh """...""".stripIndent() and .trim() leave the command as it is for the shell.
    while (punct(a.end, '.') && (word(a.end + 1, "stripIndent") || word(a.end + 1, "trim")) &&
           punct(a.end + 2, '(') && punct(a.end + 3, ')')) {
      a.end += 4;
    }
    if (!t_[a.script].closed) return std::nullopt;
    return a;
  }

  bool statementEnds(size_t end) const {
    return end >= t_.size() || stmt_[end] || punct(end, '}') || punct(end, ';');
  }

  void omit(Call& c, std::string_view why) {
    c.handled = true;
    add(r_, diag(kUnsupported, "jenkins_step_omitted", "step",
                 "Jenkins " + std::string(tok(c.token)) + " step was omitted: " +
                     std::string(why) + ".",
                 line(c.token)));
  }

  // The step of one shell call, or its report.
  void convertCall(Call& c, njob& job) {
    const Context ctx = c.block == kNone ? Context{} : ctx_[c.block];
    if (ctx.omit != kNone) return omit(c, texts_[ctx.omit]);
    if (!c.statement) return omit(c, "its result is used by Groovy code");
    std::optional<Arguments> a = arguments(c.token);
    if (!a || !statementEnds(a->end)) return omit(c, "its command is built by Groovy code");
    if (a->resultUsed) return omit(c, "its output or status is used by Groovy code");
    std::string why;
    std::optional<std::string> run = convert(t_[a->script], why);
    if (!run) return omit(c, why);

    std::string_view w = tok(c.token);
    std::string shell = w == "bat" ? "cmd" : std::string(w);
    if (w == "sh" && (run->starts_with("#!/bin/bash") || run->starts_with("#!/usr/bin/env bash"))) {
      shell = "bash";
    }
    job.steps.push_back(nstep{a->label, std::move(*run), std::move(shell),
                              ctx.dir == kNone ? std::string() : texts_[ctx.dir]});
    add(r_, diag(kInfo, "jenkins_step", "step", "Jenkins " + std::string(w) + " step converted.", 0));
    c.handled = true;
    if (!ctx.wrapper.empty() && wrappers_.insert(std::string(ctx.wrapper)).second) {
      add(r_, diag(kUnsupported, "jenkins_wrapper", ctx.wrapper,
                   "Jenkins " + std::string(ctx.wrapper) +
                       " around steps was not carried over; the steps inside it run without it.",
                   line(c.token)));
    }
  }

  // The calls whose tokens lie inside the block, in order.
  std::pair<size_t, size_t> callsIn(size_t open, size_t close) const {
    auto lo = std::lower_bound(calls_.begin(), calls_.end(), open,
                               [](const Call& c, size_t v) { return c.token < v; });
    auto hi = std::lower_bound(calls_.begin(), calls_.end(), close,
                               [](const Call& c, size_t v) { return c.token < v; });
    return {static_cast<size_t>(lo - calls_.begin()), static_cast<size_t>(hi - calls_.begin())};
  }

  njob job(std::string_view name, size_t b) {
    njob out{norm(name), {}, {}};
    auto [lo, hi] = callsIn(blocks_[b].open, blocks_[b].close);
    for (size_t k = lo; k < hi; ++k) {
      if (!calls_[k].handled) convertCall(calls_[k], out);
    }
    for (size_t m : blocksNamed("matrix", b)) matrix(out, m);
    return out;
  }

  // The blocks `word { ... }` inside block b, outermost first.
  std::vector<size_t> blocksNamed(std::string_view w, size_t b) const {
    std::vector<size_t> out;
    for (size_t k = b + 1; k < blocks_.size() && blocks_[k].open < blocks_[b].close; ++k) {
      if (headWord(k) == w && blocks_[k].head + 1 == blocks_[k].open) out.push_back(k);
    }
    return out;
  }

  // One axis (or an exclude's axis): its name and values; `negated` for notValues.
  struct Axis {
    std::string name;
    std::vector<std::string> values;
    bool negated = false;
  };

  // `axis { name 'X'  values 'a', 'b' }`; nullopt when a part is not a plain literal.
  std::optional<Axis> axisOf(size_t b) const {
    Axis a;
    bool named = false, valued = false;
    for (size_t i = blocks_[b].open + 1; i < blocks_[b].close; ++i) {
      if (word(i, "name") && i + 1 < t_.size() && t_[i + 1].kind == Kind::String) {
        auto n = literalOf(text_, t_[i + 1]);
        if (!n) return std::nullopt;
        a.name = *n;
        named = true;
      } else if (word(i, "values") || word(i, "notValues")) {
        a.negated = word(i, "notValues");
        for (size_t v = i + 1; v < blocks_[b].close && t_[v].kind == Kind::String; v += 2) {
          auto value = literalOf(text_, t_[v]);
          if (!value) return std::nullopt;
          a.values.push_back(*value);
          i = v;
          if (!punct(v + 1, ',')) break;
        }
        valued = !a.values.empty();
      }
    }
    if (!named || !valued) return std::nullopt;
    return a;
  }

  // A matrix block: its axes become the job's variants, each axis an environment variable of
  // the job (as the steps see them in Jenkins); excludes remove variants.
  void matrix(njob& out, size_t m) {
    matricesSeen_.insert(m);
    int64_t at = line(blocks_[m].head);
    auto fail = [&](const std::string& why) {
      Diagnostic d = diag(kUnsupported, "jenkins_matrix", "matrix",
                          "Jenkins matrix is unsupported and was omitted.", at);
      d.SuggestedAction = "The axes were not expanded: " + why + "; the steps run once.";
      add(r_, std::move(d));
    };
    if (!out.matrix.empty()) return fail("the job already has a matrix");
    std::vector<Axis> axes;
    std::vector<std::vector<Axis>> excludes;
    for (size_t k : blocksNamed("axis", m)) {
      size_t parent = blocks_[k].parent;
      bool excluded = parent != kNone && headWord(parent) == "exclude";
      std::optional<Axis> a = axisOf(k);
      if (!a) return fail("an axis is not a plain name with literal values");
      if (!excluded && (a->negated || !isIdentifier(a->name))) {
        return fail("axis " + Quote(a->name) + " cannot be a variable here");
      }
      if (excluded) {
        if (excludes.empty() || lastExclude_ != parent) {
          excludes.emplace_back();
          lastExclude_ = parent;
        }
        excludes.back().push_back(std::move(*a));
      } else {
        axes.push_back(std::move(*a));
      }
    }
    if (axes.empty()) return fail("it has no axes");
    std::vector<Pairs> combos{Pairs{}};
    for (const Axis& a : axes) {
      std::vector<Pairs> next;
      for (const Pairs& c : combos) {
        for (const std::string& v : a.values) {
          if (next.size() >= kMaxVariants) return fail("it has more than 256 combinations");
          Pairs n = c;
          n.emplace_back(a.name, v);
          next.push_back(std::move(n));
        }
      }
      combos = std::move(next);
    }
    auto excludedBy = [](const Pairs& c, const std::vector<Axis>& rule) {
      for (const Axis& a : rule) {
        auto it = std::find_if(c.begin(), c.end(), [&](const auto& kv) { return kv.first == a.name; });
        if (it == c.end()) return false;
        bool listed = std::find(a.values.begin(), a.values.end(), it->second) != a.values.end();
        if (listed == a.negated) return false;
      }
      return !rule.empty();
    };
    std::erase_if(combos, [&](const Pairs& c) {
      return std::any_of(excludes.begin(), excludes.end(),
                         [&](const std::vector<Axis>& rule) { return excludedBy(c, rule); });
    });
    if (combos.empty()) return fail("every combination is excluded");
    std::set<std::string> used;
    for (size_t i = 0; i < combos.size(); ++i) {
      std::string name = matrixVariantName(combos[i], i);
      while (!used.insert(name).second) name += "_" + std::to_string(i + 1);
      out.matrix.push_back(nvariant{name, combos[i]});
    }
    std::vector<std::string> names;
    for (const Axis& a : axes) {
      names.push_back(a.name);
      out.env.emplace_back(a.name, "${matrix." + a.name + "}");
    }
    add(r_, diag(kInfo, "jenkins_matrix_converted", "matrix",
                 "Matrix axes " + Join(names, ", ") + " expanded to " +
                     std::to_string(out.matrix.size()) +
                     " variants; each axis is an environment variable of the job.",
                 at));
  }

  // The stage blocks directly inside a stages or parallel block.
  std::vector<size_t> childStages(size_t parent) const {
    std::vector<size_t> out;
    for (size_t b = parent + 1; b < blocks_.size() && blocks_[b].open < blocks_[parent].close; ++b) {
      if (blocks_[b].parent != parent) continue;
      size_t h = blocks_[b].head;
      if (stageHeader(text_, lx_, h) != blocks_[b].open) continue;
      std::string_view raw = tok(h + 2);
      if (Trim(raw, "'\"").empty()) continue;
      out.push_back(b);
    }
    return out;
  }

  std::string stageName(size_t b) const {
    const Token& s = t_[blocks_[b].head + 2];
    std::optional<std::string> name = literalOf(text_, s);
    return name ? *name : std::string(Trim(groovy::textOf(text_, s), "'\""));
  }

  void stage(size_t b) {
    std::string name = norm(stageName(b));
    nstage out{name, {}};
    int64_t at = line(blocks_[b].head);

    size_t parallel = kNone;
    for (size_t k = b + 1; k < blocks_.size() && blocks_[k].open < blocks_[b].close; ++k) {
      if (headWord(k) == "parallel" && blocks_[k].head + 1 == blocks_[k].open) {
        parallel = k;
        break;
      }
    }
    whenWarnings(b);
    if (parallel != kNone && !bodyEmpty(parallel)) {
      for (size_t branch : childStages(parallel)) {
        out.jobs.push_back(job(stageName(branch), branch));
      }
      auto [lo, hi] = callsIn(blocks_[b].open, blocks_[b].close);
      for (size_t k = lo; k < hi; ++k) {
        if (!calls_[k].handled) omit(calls_[k], "it lies outside the parallel branches of stage " + Quote(name));
      }
      add(r_, diag(kWarning, "jenkins_parallel", "parallel",
                   "Parallel child stages were converted to independent jobs in stage " +
                       Quote(name) + ".",
                   at));
    } else {
      out.jobs.push_back(job(name + "-job", b));
    }

    bool input = false;
    for (size_t i = blocks_[b].open; i < blocks_[b].close && !input; ++i) input = word(i, "input");
    if (input) {
      bool hasSteps = std::any_of(out.jobs.begin(), out.jobs.end(),
                                  [](const njob& j) { return !j.steps.empty(); });
      if (hasSteps) {
        add(r_, diag(kWarning, "jenkins_input_removed", "input",
                     "Manual approval in stage " + Quote(name) +
                         " was omitted; approval protection was removed.",
                     at));
      } else {
        add(r_, diag(kUnsupported, "jenkins_input_stage", "input",
                     "Manual approval stage " + Quote(name) +
                         " was omitted because Mirvek has no native approval gate yet. Review "
                         "the pipeline ordering before running.",
                     at));
      }
    }
    doc_.stages.push_back(std::move(out));
  }

  bool bodyEmpty(size_t b) const {
    size_t to = blocks_[b].close < t_.size() ? t_[blocks_[b].close].begin : text_.size();
    return to <= t_[blocks_[b].open].end;
  }

  // One warning for every when condition of the stage and of the stages inside it.
  void whenWarnings(size_t b) {
    for (size_t k = b + 1; k < blocks_.size() && blocks_[k].open < blocks_[b].close; ++k) {
      if (headWord(k) != "when" || blocks_[k].parent == kNone) continue;
      size_t owner = blocks_[k].parent;
      if (stageHeader(text_, lx_, blocks_[owner].head) != blocks_[owner].open) continue;
      size_t from = t_[blocks_[k].open].end;
      size_t to = blocks_[k].close < t_.size() ? t_[blocks_[k].close].begin : text_.size();
      std::string condition = Join(Fields(text_.substr(from, to - from)), " ");
      if (condition.size() > 120) condition = condition.substr(0, 117) + "...";
      add(r_, diag(kWarning, "jenkins_when_condition", "when",
                   "Stage " + Quote(norm(stageName(owner))) + " runs in Jenkins only when " +
                       condition + "; the condition was not carried over and its steps always run.",
                   line(blocks_[k].head)));
    }
  }

  // Calls outside every converted stage.
  void leftovers() {
    for (Call& c : calls_) {
      if (c.handled) continue;
      bool post = c.block != kNone && ctx_[c.block].inPost;
      omit(c, post ? "it is in the pipeline's post section, which has no counterpart here"
                   : "it lies outside the stages that were converted");
    }
  }

  std::string_view text_;
  Result& r_;
  LineIndex lines_;
  groovy::Lexed lx_;
  const std::vector<Token>& t_;
  std::vector<bool> stmt_;
  std::vector<Block> blocks_;
  std::vector<Context> ctx_;
  std::vector<std::string> texts_;
  std::map<std::string, size_t> textIndex_;
  std::vector<Call> calls_;
  std::set<std::string> wrappers_;
  std::set<std::string> parameters_;
  std::set<std::string> defs_;
  bool defsScanned_ = false;
  document doc_;
};

}  // namespace

document parseJenkins(std::string_view text, Result& result) {
  return JenkinsReader(text, result).read();
}

}  // namespace vrk::importer
