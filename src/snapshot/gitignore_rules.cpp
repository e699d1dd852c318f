// Reading .gitignore patterns and matching paths against them.
#include "snapshot/gitignore_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/paths.h"
#include "base/text.h"

namespace vrk::snapshot {

namespace {

// Memoised matcher: each (pattern position, text position) pair is tried at most once, so a
// pattern full of stars costs at most |pattern| x |text| steps instead of growing exponentially
// with the number of stars (the patterns come from the captured tree, which may be anyone's).
class Matcher {
 public:
  Matcher(std::string_view p, std::string_view t)
      : p_(p), t_(t), failed_((p.size() + 1) * (t.size() + 1), false) {}

  bool match(size_t pi, size_t ti) {
    std::vector<bool>::reference seen = failed_[pi * (t_.size() + 1) + ti];
    if (seen) return false;
    bool ok = step(pi, ti);
    if (!ok) failed_[pi * (t_.size() + 1) + ti] = true;
    return ok;
  }

 private:
  bool step(size_t pi, size_t ti) {
    while (pi < p_.size()) {
      char c = p_[pi];
      if (c == '*') return star(pi, ti);
      if (ti >= t_.size()) return false;
      if (c == '?') {
        if (t_[ti] == '/') return false;
        ++pi, ++ti;
        continue;
      }
      if (c == '[') {
        if (auto end = classMatch(pi, t_[ti]); end) {
          if (!end->second) return false;
          pi = end->first, ++ti;
          continue;
        }
        // An unclosed "[" is an ordinary character.
      }
      if (c == '\\' && pi + 1 < p_.size()) c = p_[++pi];
      if (t_[ti] != c) return false;
      ++pi, ++ti;
    }
    return ti == t_.size();
  }

  bool star(size_t pi, size_t ti) {
    const bool segmentStart = pi == 0 || p_[pi - 1] == '/';
    if (segmentStart && pi + 1 < p_.size() && p_[pi + 1] == '*') {
      size_t after = pi + 2;
      // A trailing "**": everything from here on, across folders.
      if (after == p_.size()) return true;
      if (p_[after] == '/') {
        // "**/": the rest matches here or after any later "/".
        if (match(after + 1, ti)) return true;
        for (size_t k = ti; k < t_.size(); ++k) {
          if (t_[k] == '/' && match(after + 1, k + 1)) return true;
        }
        return false;
      }
    }
    // Any other run of stars: any characters up to the next "/".
    while (pi < p_.size() && p_[pi] == '*') ++pi;
    for (size_t k = ti;; ++k) {
      if (match(pi, k)) return true;
      if (k >= t_.size() || t_[k] == '/') return false;
    }
  }

  // A bracket class at `pi` tested against `ch`: the position after the class and whether it
  // matched, or nothing when the class is not closed.
  std::optional<std::pair<size_t, bool>> classMatch(size_t pi, char ch) const {
    size_t i = pi + 1;
    bool negate = i < p_.size() && (p_[i] == '!' || p_[i] == '^');
    if (negate) ++i;
    bool hit = false;
    bool first = true;
    while (i < p_.size() && (first || p_[i] != ']')) {
      first = false;
      char lo = p_[i];
      if (lo == '\\' && i + 1 < p_.size()) lo = p_[++i];
      char hi = lo;
      if (i + 2 < p_.size() && p_[i + 1] == '-' && p_[i + 2] != ']') {
        hi = p_[i + 2];
        if (hi == '\\' && i + 3 < p_.size()) hi = p_[++i + 2];
        i += 2;
      }
      if (lo <= ch && ch <= hi) hit = true;
      ++i;
    }
    if (i >= p_.size()) return std::nullopt;
    return std::pair{i + 1, ch != '/' && hit != negate};
  }

  std::string_view p_, t_;
  std::vector<bool> failed_;
};

// Trailing blanks are dropped unless the last one is quoted with "\".
std::string_view trimTrailingBlanks(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    size_t n = line.size();
    if (n >= 2 && line[n - 2] == '\\') break;
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

bool GitGlobMatch(std::string_view pattern, std::string_view text) {
  // The common shapes ("name", "*.ext") are checked directly, without the matcher's table.
  constexpr std::string_view kSpecial = "*?[\\";
  if (pattern.find_first_of(kSpecial) == std::string_view::npos) return pattern == text;
  if (pattern.size() > 1 && pattern[0] == '*' &&
      pattern.find_first_of(kSpecial, 1) == std::string_view::npos) {
    return text.ends_with(pattern.substr(1)) && text.find('/') == std::string_view::npos;
  }
  return Matcher(pattern, text).match(0, 0);
}

std::string ReadGitIgnoreFile(const std::string& dirPath) {
  constexpr size_t kMaxIgnoreFile = 1 << 20;
  std::string path = JoinPath(dirPath, ".gitignore");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[16384];
    while (text.size() < kMaxIgnoreFile) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (text.size() > kMaxIgnoreFile) text.resize(kMaxIgnoreFile);
  }
  ::close(fd);
  return text;
}

void GitIgnore::add(std::string_view dir, std::string_view text) {
  std::vector<Pattern> patterns;
  for (const std::string& whole : Split(text, "\n")) {
    std::string_view line = whole;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimTrailingBlanks(line);
    if (line.empty() || line.front() == '#') continue;
    Pattern p;
    if (line.front() == '!') {
      p.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      p.dirOnly = true;
      while (line.ends_with('/')) line.remove_suffix(1);
    }
    // A "/" at the start or in the middle anchors the pattern to this file's folder.
    p.basename = line.find('/') == std::string_view::npos;
    while (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;
    p.glob = std::string(line);
    patterns.push_back(std::move(p));
  }
  if (!patterns.empty()) byDir_[std::string(dir)] = std::move(patterns);
}

bool GitIgnore::ignored(std::string_view rel, bool isDir) const {
  if (byDir_.empty()) return false;
  std::string_view base = rel;
  if (size_t slash = rel.rfind('/'); slash != std::string_view::npos) base = rel.substr(slash + 1);
  bool ignore = false;
  // The ancestor folders from the root down, each file's patterns in order: the last match wins.
  size_t from = 0;
  for (;;) {
    size_t slash = rel.find('/', from);
    std::string_view dir = from == 0 ? std::string_view() : rel.substr(0, from - 1);
    if (auto it = byDir_.find(dir); it != byDir_.end()) {
      std::string_view below = rel.substr(from);
      for (const Pattern& p : it->second) {
        if (p.dirOnly && !isDir) continue;
        if (GitGlobMatch(p.glob, p.basename ? base : below)) ignore = !p.negated;
      }
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return ignore;
}

}  // namespace vrk::snapshot
