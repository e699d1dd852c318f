#include "logs/mask.h"

#include <algorithm>
#include <cstring>

#include "logs/sanitize.h"

namespace vrk::logs {

namespace {

inline size_t blockHash(unsigned char a, unsigned char b) { return ((size_t{a} << 4) ^ b) & 4095; }

}  // namespace

SecretMasker::SecretMasker(const std::vector<std::string>& secrets) {
  std::vector<std::string> cleaned;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    std::string c = Sanitize(s);
    if (c.empty()) continue;
    if (std::find(cleaned.begin(), cleaned.end(), c) != cleaned.end()) continue;
    cleaned.push_back(std::move(c));
  }
  std::stable_sort(cleaned.begin(), cleaned.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  patterns_.reserve(cleaned.size());
  for (std::string& c : cleaned) {
    Pattern p;
    p.text = std::move(c);
    const size_t m = p.text.size();
    p.skip.fill(static_cast<uint32_t>(m));
    for (size_t k = 0; k + 1 < m; ++k) {
      p.skip[static_cast<unsigned char>(p.text[k])] = static_cast<uint32_t>(m - 1 - k);
    }
    longest_ = std::max(longest_, m);
    p.multiline = p.text.find('\n') != std::string::npos;
    anyMultiline_ = anyMultiline_ || p.multiline;
    patterns_.push_back(std::move(p));
  }

  size_t shortest = patterns_.empty() ? 0 : patterns_.back().text.size();
  bool star = false;
  for (const Pattern& p : patterns_) star = star || p.text.find('*') != std::string::npos;
  oneScan_ = shortest >= 3 && !star;
  if (oneScan_) {
    // A window may move by the distance from the last place its final two bytes occur in the
    // first `window_` bytes of any secret to the window's end (less where blocks collide).
    window_ = shortest;
    blockShift_.fill(static_cast<uint8_t>(std::min<size_t>(window_ - 1, 255)));
    for (const Pattern& p : patterns_) {
      for (size_t j = 0; j + 1 < window_; ++j) {
        uint8_t& slot = blockShift_[blockHash(static_cast<unsigned char>(p.text[j]),
                                              static_cast<unsigned char>(p.text[j + 1]))];
        slot = static_cast<uint8_t>(std::min<size_t>({slot, window_ - 2 - j, 255}));
      }
    }
  }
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

void SecretMasker::findAll(std::string_view text,
                           std::vector<std::pair<size_t, size_t>>& hits) const {
  hits.clear();
  const size_t n = text.size();
  const size_t w = window_;
  if (n < w) return;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i <= n - w) {
    const uint8_t shift = blockShift_[blockHash(t[i + w - 2], t[i + w - 1])];
    if (shift != 0) {
      i += shift;
      continue;
    }
    for (size_t k = 0; k < patterns_.size(); ++k) {
      const std::string& p = patterns_[k].text;
      if (p.size() <= n - i && std::memcmp(t + i, p.data(), p.size()) == 0) hits.emplace_back(i, k);
    }
    ++i;
  }
}

std::string_view SecretMasker::Mask(std::string_view text, Scratch& scratch) const {
  if (!oneScan_) return maskInTurn(text, scratch);
  findAll(text, scratch.hits);
  if (scratch.hits.empty()) return text;
  // When no two occurrences touch each other, replacing them all at once is the same as
  // replacing secret after secret; otherwise let the longer ones win in turn.
  size_t end = 0;
  for (const auto& [pos, k] : scratch.hits) {
    if (pos < end) return maskInTurn(text, scratch);
    end = pos + patterns_[k].text.size();
  }
  std::string& dst = scratch.a;
  dst.clear();
  size_t prev = 0;
  for (const auto& [pos, k] : scratch.hits) {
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
  bool moved = true;
  while (moved && cut > 0) {
    moved = false;
    for (const Pattern& p : patterns_) {
      const size_t m = p.text.size();
      if (m < 2) continue;  // a single byte cannot straddle a cut
      const size_t from = cut >= m - 1 ? cut - (m - 1) : 0;
      const size_t end = std::min(text.size(), cut + m - 1);
      if (end <= from) continue;
      size_t pos = p.find(text.substr(from, end - from), 0);
      if (pos != std::string_view::npos && from + pos < cut) {
        cut = from + pos;
        moved = true;
      }
    }
  }
  return cut;
}

size_t SecretMasker::HoldPartialMultiline(std::string_view text, size_t cut) const {
  const size_t n = text.size();
  for (const Pattern& p : patterns_) {
    if (!p.multiline) continue;
    const size_t m = p.text.size();
    // Only a start from which the secret would run past the end of the text matters.
    size_t s = n >= m ? n - m + 1 : 0;
    while (s < cut) {
      const void* hit = std::memchr(text.data() + s, p.text[0], cut - s);
      if (hit == nullptr) break;
      s = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      if (std::memcmp(text.data() + s, p.text.data(), n - s) == 0) {
        cut = s;
        break;
      }
      ++s;
    }
  }
  return cut;
}

}  // namespace vrk::logs
