#include "base/paths.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/unicode.h"

namespace vrk {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // `floor` is where ".." may no longer remove anything: after the root, or after the leading
  // ".." elements of a relative path.
  size_t floor = out.size();
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // Drop the last element (and its separator).
        size_t cut = out.rfind('/');
        if (cut == std::string::npos || cut < floor) cut = floor;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string DirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(p.substr(0, slash + 1));
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

namespace {

// One compiled pattern item. A class holds inclusive code point ranges.
struct GlobItem {
  enum Kind { Literal, Any, Star, Class };
  GlobItem(Kind k) : kind(k) {}  // implicit: items.push_back({GlobItem::Star})
  Kind kind;
  uint32_t rune = 0;
  bool negate = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

// Reads one character of the pattern (UTF-8; an invalid byte stands for itself).
uint32_t nextRune(std::string_view s, size_t* i) {
  uint32_t cp = 0;
  size_t n = DecodeRune(s, *i, &cp);
  if (n == 0) {
    cp = static_cast<unsigned char>(s[*i]);
    n = 1;
  }
  *i += n;
  return cp;
}

// Reads a class member character, honouring '\' escapes. Fails at the end of the pattern, and on
// an unescaped '-' or ']' where a character is required.
bool classChar(std::string_view p, size_t* i, uint32_t* out) {
  if (*i >= p.size() || p[*i] == '-' || p[*i] == ']') return false;
  if (p[*i] == '\\') {
    ++*i;
    if (*i >= p.size()) return false;
  }
  *out = nextRune(p, i);
  return true;
}

std::optional<std::vector<GlobItem>> compileGlob(std::string_view p) {
  std::vector<GlobItem> items;
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      ++i;
      if (items.empty() || items.back().kind != GlobItem::Star) items.push_back({GlobItem::Star});
    } else if (c == '?') {
      ++i;
      items.push_back({GlobItem::Any});
    } else if (c == '\\') {
      ++i;
      if (i >= p.size()) return std::nullopt;
      GlobItem it{GlobItem::Literal};
      it.rune = nextRune(p, &i);
      items.push_back(std::move(it));
    } else if (c == '[') {
      ++i;
      GlobItem it{GlobItem::Class};
      if (i < p.size() && p[i] == '^') {
        it.negate = true;
        ++i;
      }
      while (true) {
        if (i >= p.size()) return std::nullopt;  // unclosed
        if (p[i] == ']' && !it.ranges.empty()) {
          ++i;
          break;
        }
        uint32_t lo = 0;
        uint32_t hi = 0;
        if (!classChar(p, &i, &lo)) return std::nullopt;  // also rejects an empty class
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!classChar(p, &i, &hi)) return std::nullopt;
        }
        it.ranges.emplace_back(lo, hi);
      }
      items.push_back(std::move(it));
    } else {
      GlobItem it{GlobItem::Literal};
      it.rune = nextRune(p, &i);
      items.push_back(std::move(it));
    }
  }
  return items;
}

bool itemMatches(const GlobItem& it, uint32_t r) {
  switch (it.kind) {
    case GlobItem::Literal: return it.rune == r;
    case GlobItem::Any: return r != '/';
    case GlobItem::Class: {
      // Matching works on one path element at a time, so a class never matches the separator.
      if (r == '/') return false;
      bool in = false;
      for (const auto& [lo, hi] : it.ranges) {
        if (lo <= r && r <= hi) {
          in = true;
          break;
        }
      }
      return in != it.negate;
    }
    case GlobItem::Star: return false;
  }
  return false;
}

}  // namespace

Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  auto compiled = compileGlob(pattern);
  if (!compiled) return Fail("syntax error in pattern");
  const auto& items = *compiled;
  const size_t n = items.size();
  // Simulates the pattern as an automaton over the name's characters: `cur[k]` says that the first
  // k items can match the text read so far. Linear in the name, whatever the number of stars.
  std::vector<char> cur(n + 1, 0);
  std::vector<char> next(n + 1, 0);
  auto closeStars = [&](std::vector<char>& st) {
    for (size_t k = 0; k < n; ++k) {
      if (st[k] && items[k].kind == GlobItem::Star) st[k + 1] = 1;
    }
  };
  cur[0] = 1;
  closeStars(cur);
  size_t i = 0;
  while (i < name.size()) {
    uint32_t r = nextRune(name, &i);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t k = 0; k < n; ++k) {
      if (!cur[k]) continue;
      if (items[k].kind == GlobItem::Star) {
        if (r != '/') next[k] = 1, any = true;
      } else if (itemMatches(items[k], r)) {
        next[k + 1] = 1;
        any = true;
      }
    }
    if (!any) return false;
    closeStars(next);
    cur.swap(next);
  }
  return cur[n] != 0;
}

}  // namespace vrk
