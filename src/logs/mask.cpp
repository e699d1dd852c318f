#include "logs/mask.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "base/json_writer.h"
#include "base/unicode.h"
#include "logs/sanitize.h"

namespace vrk::logs {

namespace {

inline size_t blockHash(unsigned char a, unsigned char b) { return (size_t{a} << 8) | b; }

// Above this many table entries (states times byte classes) the automaton walks trie edges and
// failure links instead of keeping a full transition table.
constexpr size_t kDenseLimit = size_t{1} << 22;

size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// The characters of base64(`pad` zero bytes + s) that depend only on s: those whose six bits lie
// wholly inside s. `pad` is where s begins within a three-byte group of a longer encoded text.
std::string base64Inner(std::string_view s, size_t pad) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes(pad, '\0');
  bytes.append(s);
  const size_t first = (8 * pad + 5) / 6;
  const size_t end = 8 * bytes.size() / 6;
  std::string out;
  out.reserve(end > first ? end - first : 0);
  for (size_t i = first; i < end; ++i) {
    const size_t bit = 6 * i;
    const size_t at = bit / 8;
    const uint32_t hi = static_cast<unsigned char>(bytes[at]);
    const uint32_t lo = at + 1 < bytes.size() ? static_cast<unsigned char>(bytes[at + 1]) : 0;
    out.push_back(kAlphabet[(((hi << 8) | lo) >> (10 - bit % 8)) & 63]);
  }
  return out;
}

std::string urlEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string jsonEscaped(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out.substr(1, out.size() - 2);
}

// How a JSON writer escapes a text beyond `"`, `\` and control characters, which they all escape:
// some also write `<` `>` `&` as \u003c \u003e \u0026, `/` as `\/`, or every character beyond
// ASCII as \uXXXX (in lower or upper case hex, with surrogate pairs above U+FFFF).
struct JsonStyle {
  bool html = false;
  bool slash = false;
  enum { kRaw, kLowerHex, kUpperHex } nonAscii = kRaw;
};

std::string jsonEscapedAs(std::string_view s, JsonStyle style) {
  const char* hex = style.nonAscii == JsonStyle::kUpperHex ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  auto unit = [&](uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(u >> shift) & 15]);
  };
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {  // not UTF-8: writers differ too much to guess; keep the byte
      out.push_back(s[i++]);
      continue;
    }
    i += n;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '/': out += style.slash ? "\\/" : "/"; continue;
      case '<': case '>': case '&':
        if (style.html) unit(cp);
        else out.push_back(static_cast<char>(cp));
        continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7f) {
      if (cp < 0x20) unit(cp);
      else out.push_back(static_cast<char>(cp));
    } else if (cp < 0x80 || style.nonAscii == JsonStyle::kRaw) {
      out.append(s.substr(i - n, n));
    } else if (cp < 0x10000) {
      unit(cp);
    } else {
      const uint32_t v = cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> SecretForms(std::string_view secret, bool cleaned) {
  std::vector<std::string> out;
  auto add = [&](std::string form) {
    if (cleaned) form = Sanitize(form);
    if (form.empty() || std::find(out.begin(), out.end(), form) != out.end()) return;
    out.push_back(std::move(form));
  };
  add(std::string(secret));
  if (out.empty() || characters(secret) < kMinEncodedSecret) return out;
  for (size_t pad = 0; pad < 3; ++pad) add(base64Inner(secret, pad));
  add(urlEncoded(secret));
  add(jsonEscaped(secret));
  for (int nonAscii = JsonStyle::kRaw; nonAscii <= JsonStyle::kUpperHex; ++nonAscii) {
    for (bool html : {false, true}) {
      for (bool slash : {false, true}) {
        JsonStyle style;
        style.html = html;
        style.slash = slash;
        style.nonAscii = static_cast<decltype(style.nonAscii)>(nonAscii);
        add(jsonEscapedAs(secret, style));
      }
    }
  }
  const std::string whole = out.front();
  if (whole.find('\n') != std::string::npos) {
    size_t start = 0;
    while (start <= whole.size()) {
      size_t lf = whole.find('\n', start);
      if (lf == std::string::npos) lf = whole.size();
      std::string_view line(whole.data() + start, lf - start);
      if (!cleaned && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (characters(line) >= kMinEncodedSecret) add(std::string(line));
      start = lf + 1;
    }
  }
  return out;
}

SecretMasker::SecretMasker(const std::vector<std::string>& secrets, bool rawText) {
  std::vector<std::string> forms;
  std::unordered_set<std::string> seen;
  auto take = [&](std::vector<std::string> list) {
    for (std::string& f : list) {
      if (seen.insert(f).second) forms.push_back(std::move(f));
    }
  };
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    std::vector<std::string> cleaned = SecretForms(s, true);
    if (!cleaned.empty()) longestValue_ = std::max(longestValue_, cleaned.front().size());
    take(std::move(cleaned));
    if (rawText) take(SecretForms(s, false));
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  patterns_.reserve(forms.size());
  for (std::string& f : forms) {
    Pattern p;
    p.text = std::move(f);
    longest_ = std::max(longest_, p.text.size());
    if (p.text.find('\n') != std::string::npos) {
      longestMultiline_ = std::max(longestMultiline_, p.text.size());
    }
    inTurn_ = inTurn_ || p.text.find('*') != std::string::npos;
    patterns_.push_back(std::move(p));
  }
  if (inTurn_) {
    for (Pattern& p : patterns_) {
      const size_t m = p.text.size();
      p.skip.fill(static_cast<uint32_t>(m));
      for (size_t k = 0; k + 1 < m; ++k) {
        p.skip[static_cast<unsigned char>(p.text[k])] = static_cast<uint32_t>(m - 1 - k);
      }
    }
  }
  build();
}

void SecretMasker::build() {
  for (const Pattern& p : patterns_) {
    for (unsigned char c : p.text) {
      if (class_[c] == 0) class_[c] = static_cast<uint16_t>(classes_++);
    }
  }
  std::vector<std::vector<std::pair<uint16_t, uint32_t>>> kids(1);
  depth_.assign(1, 0);
  out_.assign(1, -1);
  holds_.assign(1, 0);
  for (size_t k = 0; k < patterns_.size(); ++k) {
    const std::string& text = patterns_[k].text;
    const bool multiline = text.find('\n') != std::string::npos;
    uint32_t node = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (multiline) holds_[node] = 1;
      const uint16_t x = class_[static_cast<unsigned char>(text[i])];
      uint32_t child = 0;
      for (const auto& [cx, cn] : kids[node]) {
        if (cx == x) {
          child = cn;
          break;
        }
      }
      if (child == 0) {
        child = static_cast<uint32_t>(kids.size());
        kids[node].emplace_back(x, child);
        kids.emplace_back();
        depth_.push_back(depth_[node] + 1);
        out_.push_back(-1);
        holds_.push_back(0);
      }
      node = child;
    }
    if (out_[node] < 0) out_[node] = static_cast<int32_t>(k);
  }
  const size_t states = kids.size();
  fail_.assign(states, 0);
  dict_.assign(states, 0);
  dense_ = states * classes_ <= kDenseLimit;
  for (auto& list : kids) std::sort(list.begin(), list.end());

  auto childOf = [&](uint32_t node, uint16_t x) -> uint32_t {
    auto it = std::lower_bound(kids[node].begin(), kids[node].end(),
                               std::pair<uint16_t, uint32_t>(x, 0));
    return it != kids[node].end() && it->first == x ? it->second : 0;
  };
  auto reports = [&](uint32_t node) { return out_[node] >= 0 || dict_[node] != 0; };

  // Breadth first, so a node's failure state (which is shallower) is complete before it.
  std::vector<uint32_t> order;
  order.reserve(states);
  order.push_back(0);
  for (size_t head = 0; head < order.size(); ++head) {
    const uint32_t u = order[head];
    for (const auto& [x, c] : kids[u]) {
      uint32_t f = 0;
      if (u != 0) {
        uint32_t v = fail_[u];
        for (;;) {
          if (uint32_t w = childOf(v, x); w != 0) {
            f = w;
            break;
          }
          if (v == 0) break;
          v = fail_[v];
        }
      }
      fail_[c] = f;
      dict_[c] = out_[f] >= 0 ? f : dict_[f];
      order.push_back(c);
    }
  }

  if (dense_) {
    // Entries hold the next state's row offset (state * classes_), flagged when a form ends there.
    delta_.assign(states * classes_, 0);
    for (uint32_t u : order) {
      uint32_t* row = delta_.data() + size_t{u} * classes_;
      if (u != 0) std::memcpy(row, delta_.data() + size_t{fail_[u]} * classes_,
                              classes_ * sizeof(uint32_t));
      else std::fill(row, row + classes_, 0u);
      for (const auto& [x, c] : kids[u]) {
        row[x] = static_cast<uint32_t>(c * classes_) | (reports(c) ? kReports : 0);
      }
    }
  } else {
    edgeBegin_.assign(states + 1, 0);
    for (size_t u = 0; u < states; ++u) {
      edgeBegin_[u + 1] = edgeBegin_[u] + static_cast<uint32_t>(kids[u].size());
    }
    edges_.reserve(edgeBegin_[states]);
    for (const auto& list : kids) edges_.insert(edges_.end(), list.begin(), list.end());
  }

  // The skip table: a window of the shortest form's length may move on by the distance from the
  // last place its final two bytes occur in the first `window_` bytes of any form to the
  // window's end. Not worth it for very short forms.
  size_t shortest = patterns_.empty() ? 0 : patterns_.back().text.size();
  window_ = shortest >= 4 ? shortest : 0;
  if (window_ != 0) {
    blockShift_.assign(65536, static_cast<uint8_t>(std::min<size_t>(window_ - 1, 255)));
    for (const Pattern& p : patterns_) {
      for (size_t j = 0; j + 1 < window_; ++j) {
        uint8_t& slot = blockShift_[blockHash(static_cast<unsigned char>(p.text[j]),
                                              static_cast<unsigned char>(p.text[j + 1]))];
        slot = static_cast<uint8_t>(std::min<size_t>({slot, window_ - 2 - j, 255}));
      }
    }
  }
}

uint32_t SecretMasker::next(uint32_t state, unsigned char byte) const {
  const uint16_t x = class_[byte];
  if (x == 0) return 0;
  for (;;) {
    const auto* begin = edges_.data() + edgeBegin_[state];
    const auto* end = edges_.data() + edgeBegin_[state + 1];
    const auto* it = std::lower_bound(begin, end, std::pair<uint16_t, uint32_t>(x, 0));
    if (it != end && it->first == x) return it->second;
    if (state == 0) return 0;
    state = fail_[state];
  }
}

template <class OnHit>
uint32_t SecretMasker::scan(std::string_view text, uint32_t state, OnHit&& onHit) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  auto report = [&](uint32_t node, size_t end) {
    if (out_[node] >= 0) onHit(end, static_cast<size_t>(out_[node]));
    for (uint32_t v = dict_[node]; v != 0; v = dict_[v]) onHit(end, static_cast<size_t>(out_[v]));
  };
  if (dense_) {
    const uint32_t* delta = delta_.data();
    const uint16_t* cls = class_.data();
    const uint8_t* blockShift = blockShift_.data();
    const size_t w = window_;
    uint32_t s = state * classes_;
    size_t i = 0;
    while (i < n) {
      if (s == 0 && w != 0) {
        // At the root no occurrence is under way; windows whose last two bytes begin no form
        // may be passed over whole.
        while (i + w <= n) {
          const uint8_t shift = blockShift[blockHash(t[i + w - 2], t[i + w - 1])];
          if (shift == 0) break;
          i += shift;
        }
      }
      // Byte by byte until the automaton is back at the root (or the text ends).
      for (; i < n; ++i) {
        s = delta[s + cls[t[i]]];
        if (s & kReports) [[unlikely]] {
          s &= ~kReports;
          report(s / classes_, i + 1);
        }
        if (s == 0 && w != 0 && i + 1 + w <= n) {
          ++i;
          break;
        }
      }
    }
    return s / classes_;
  }
  uint32_t s = state;
  for (size_t i = 0; i < n; ++i) {
    s = next(s, t[i]);
    if (out_[s] >= 0 || dict_[s] != 0) report(s, i + 1);
  }
  return s;
}

// Horspool search: compare the last byte of the window first and shift by the table otherwise.
size_t SecretMasker::Pattern::find(std::string_view hay, size_t from) const {
  const size_t m = text.size();
  const size_t n = hay.size();
  if (from >= n || n - from < m) return std::string_view::npos;
  const auto* h = reinterpret_cast<const unsigned char*>(hay.data());
  if (m == 1) {
    const void* hit = std::memchr(h + from, text[0], n - from);
    return hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - h)
               : std::string_view::npos;
  }
  const auto last = static_cast<unsigned char>(text[m - 1]);
  size_t i = from;
  while (i <= n - m) {
    const unsigned char c = h[i + m - 1];
    if (c == last && std::memcmp(h + i, text.data(), m - 1) == 0) return i;
    i += skip[c];
  }
  return std::string_view::npos;
}

std::string_view SecretMasker::Mask(std::string_view text, Scratch& scratch) const {
  if (patterns_.empty()) return text;
  if (inTurn_) return maskInTurn(text, scratch);
  auto& hits = scratch.hits;
  hits.clear();
  scan(text, 0, [&](size_t end, size_t k) { hits.emplace_back(end - patterns_[k].text.size(), k); });
  if (hits.empty()) return text;

  // Occurrences come in order of their ends. When each begins at or after the end of the one
  // before, none touch and all are replaced. Otherwise the forms take turns, longest first, each
  // taking its occurrences left to right that no earlier choice covers. Every earlier choice is
  // at least as long as the form at hand, so an occurrence is free exactly when its first and
  // last bytes are.
  bool apart = true;
  size_t prevEnd = 0;
  for (const auto& [pos, k] : hits) {
    if (pos < prevEnd) {
      apart = false;
      break;
    }
    prevEnd = pos + patterns_[k].text.size();
  }
  if (!apart) {
    size_t lo = text.size(), hi = 0;
    for (const auto& [pos, k] : hits) {
      lo = std::min(lo, pos);
      hi = std::max(hi, pos + patterns_[k].text.size());
    }
    auto& counts = scratch.counts;
    counts.assign(patterns_.size() + 1, 0);
    for (const auto& h : hits) ++counts[h.second + 1];
    for (size_t k = 1; k < counts.size(); ++k) counts[k] += counts[k - 1];
    auto& byPattern = scratch.byPattern;
    byPattern.resize(hits.size());
    for (const auto& h : hits) byPattern[counts[h.second]++] = h;

    auto& covered = scratch.covered;
    auto& chosen = scratch.chosen;
    covered.assign(hi - lo, 0);
    chosen.assign(hi - lo, 0);
    for (const auto& [pos, k] : byPattern) {
      const size_t m = patterns_[k].text.size();
      if (covered[pos - lo] || covered[pos + m - 1 - lo]) continue;
      std::memset(covered.data() + (pos - lo), 1, m);
      chosen[pos - lo] = static_cast<uint32_t>(k + 1);
    }
    hits.clear();
    for (size_t p = lo; p < hi;) {
      if (uint32_t c = chosen[p - lo]; c != 0) {
        hits.emplace_back(p, c - 1);
        p += patterns_[c - 1].text.size();
      } else {
        ++p;
      }
    }
  }

  std::string& dst = scratch.a;
  dst.clear();
  size_t prev = 0;
  for (const auto& [pos, k] : hits) {
    dst.append(text.substr(prev, pos - prev));
    dst.append(kSecretMask);
    prev = pos + patterns_[k].text.size();
  }
  dst.append(text.substr(prev));
  return dst;
}

std::string_view SecretMasker::maskInTurn(std::string_view text, Scratch& scratch) const {
  std::string_view cur = text;
  bool inA = false;
  for (const Pattern& p : patterns_) {
    size_t pos = p.find(cur, 0);
    if (pos == std::string_view::npos) continue;
    std::string& dst = inA ? scratch.b : scratch.a;
    dst.clear();
    size_t prev = 0;
    while (pos != std::string_view::npos) {
      dst.append(cur.substr(prev, pos - prev));
      dst.append(kSecretMask);
      prev = pos + p.text.size();
      pos = p.find(cur, prev);
    }
    dst.append(cur.substr(prev));
    cur = dst;
    inA = !inA;
  }
  return cur;
}

size_t SecretMasker::SafeCut(std::string_view text, size_t cut) const {
  if (longest_ < 2) return cut;  // a single byte cannot straddle a cut
  cut = std::min(cut, text.size());
  while (cut > 0) {
    // Only an occurrence within longest-1 bytes either side of the cut can straddle it.
    const size_t from = cut >= longest_ - 1 ? cut - (longest_ - 1) : 0;
    const size_t end = std::min(text.size(), cut + longest_ - 1);
    size_t earliest = cut;
    scan(text.substr(from, end - from), 0, [&](size_t e, size_t k) {
      const size_t stop = from + e;
      const size_t start = stop - patterns_[k].text.size();
      if (start < cut && stop > cut) earliest = std::min(earliest, start);
    });
    if (earliest == cut) break;
    cut = earliest;
  }
  return cut;
}

size_t SecretMasker::HoldPartial(std::string_view text, size_t cut) const {
  if (longest_ < 2) return cut;
  // The state after the last longest-1 bytes is the longest suffix that begins some form.
  const size_t n = text.size();
  const size_t tail = std::min(n, longest_ - 1);
  const uint32_t state = scan(text.substr(n - tail), 0, [](size_t, size_t) {});
  return std::min(cut, n - depth_[state]);
}

size_t SecretMasker::HoldPartialMultiline(std::string_view text, size_t cut) const {
  if (longestMultiline_ == 0) return cut;
  // Only a beginning from which the form would run past the end of the text matters, so the
  // last longest-1 bytes hold all candidates; the state after them names the longest suffix
  // that begins some form, and its failure chain every shorter one.
  const size_t n = text.size();
  const size_t tail = std::min(n, longestMultiline_ - 1);
  uint32_t state = scan(text.substr(n - tail), 0, [](size_t, size_t) {});
  for (; state != 0; state = fail_[state]) {
    if (holds_[state]) return std::min(cut, n - depth_[state]);
  }
  return cut;
}

}  // namespace vrk::logs
