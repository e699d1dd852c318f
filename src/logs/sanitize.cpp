#include "logs/sanitize.h"

#include <array>
#include <cstring>

namespace vrk::logs {

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kBel = 0x07;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes that pass through untouched: printable ASCII, DEL, TAB and LF.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7f; ++c) t[c] = true;
  t['\t'] = true;
  t['\n'] = true;
  return t;
}();

// Length of the UTF-8 sequence a lead byte announces; 0 for bytes that cannot start one.
constexpr std::array<uint8_t, 256> kSeqLen = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0xc2; c <= 0xdf; ++c) t[c] = 2;
  for (int c = 0xe0; c <= 0xef; ++c) t[c] = 3;
  for (int c = 0xf0; c <= 0xf4; ++c) t[c] = 4;
  return t;
}();

// Whether `b` may stand at position `k` (1-based after the lead) of a sequence led by `lead`.
// The narrowed second-byte ranges exclude overlong forms, surrogates and values above U+10FFFF.
inline bool continues(unsigned char lead, size_t k, unsigned char b) {
  if (k == 1) {
    switch (lead) {
      case 0xe0: return b >= 0xa0 && b <= 0xbf;
      case 0xed: return b >= 0x80 && b <= 0x9f;
      case 0xf0: return b >= 0x90 && b <= 0xbf;
      case 0xf4: return b >= 0x80 && b <= 0x8f;
      default: break;
    }
  }
  return b >= 0x80 && b <= 0xbf;
}

// True when all eight bytes of `w` lie in 0x20..0x7f: no high bit set and none below 0x20.
inline bool allPrintableAscii(uint64_t w) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  constexpr uint64_t kSpaces = 0x2020202020202020ULL;
  return ((w | ((w - kSpaces) & ~w)) & kHigh) == 0;
}

// Length of the run of plain bytes starting at p[0] (p[0] itself is known to be plain).
inline size_t plainRun(const unsigned char* p, size_t n) {
  size_t j = 1;
  while (j < n) {
    if (j + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + j, 8);
      if (allPrintableAscii(w)) {
        j += 8;
        continue;
      }
    }
    size_t end = j + 8 < n ? j + 8 : n;
    while (j < end && kPlain[p[j]]) ++j;
    if (j < end) break;
  }
  return j;
}

}  // namespace

std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Sanitizer s;
  s.Feed(text, out);
  s.Finish(out);
  return out;
}

std::string SanitizeKeepingColour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Sanitizer s(0, true);
  s.Feed(text, out);
  s.Finish(out);
  return out;
}

namespace {

// The body of a CSI sequence after its ESC ("[" and the parameter bytes) is that of a colour or
// style sequence: only digits and separators, short.
bool colourBody(std::string_view body) {
  if (body.size() + 2 > kMaxSgr) return false;
  for (size_t i = 1; i < body.size(); ++i) {
    char c = body[i];
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return false;
  }
  return true;
}

}  // namespace

// The carriage-return, control-character and UTF-8 stage. It sees the text after escape
// sequences were removed; a failed escape reaches it with its ESC byte, which is dropped here but
// still separates a CR from a following LF and breaks a multi-byte character, as it would in the
// whole text.
void Sanitizer::text(const unsigned char* p, size_t n, std::string& out) {
  size_t i = 0;
  if (utf8Len_ > 0) {
    while (i < n && utf8Len_ < utf8Need_ && continues(utf8_[0], utf8Len_, p[i])) {
      utf8_[utf8Len_ & 3] = p[i++];  // a held sequence never exceeds four bytes
      ++utf8Len_;
    }
    if (utf8Len_ == utf8Need_) {
      out.append(reinterpret_cast<const char*>(utf8_), utf8Len_);
      utf8Len_ = 0;
    } else if (i == n) {
      return;  // still incomplete: wait for the next piece
    } else {
      // The lead and each continuation byte seen so far are invalid on their own.
      for (uint8_t k = 0; k < utf8Len_; ++k) out.append(kReplacement);
      utf8Len_ = 0;
    }
  }
  while (i < n) {
    unsigned char c = p[i];
    if (kPlain[c]) {
      if (c == '\n' && afterCR_) {  // the LF of a CR LF pair: the CR already became LF
        afterCR_ = false;
        ++i;
        continue;
      }
      afterCR_ = false;
      size_t run = plainRun(p + i, n - i);
      out.append(reinterpret_cast<const char*>(p + i), run);
      i += run;
      continue;
    }
    afterCR_ = false;
    if (c == '\r') {
      out.push_back('\n');
      afterCR_ = true;
      ++i;
      continue;
    }
    if (c < 0x80) {  // other control characters are dropped
      ++i;
      continue;
    }
    size_t need = kSeqLen[c];
    if (need == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t k = 1;
    while (k < need && i + k < n && continues(c, k, p[i + k])) ++k;
    if (k == need) {
      out.append(reinterpret_cast<const char*>(p + i), need);
      i += need;
      continue;
    }
    if (i + k == n) {  // a valid beginning cut off by the end of this piece
      std::memcpy(utf8_, p + i, k);
      utf8Len_ = static_cast<uint8_t>(k);
      utf8Need_ = static_cast<uint8_t>(need);
      return;
    }
    out.append(kReplacement);
    ++i;
  }
}

// The sequence in progress cannot match: only its ESC goes; the bytes after it are text.
void Sanitizer::failEscape(std::string& out) {
  escBody_.insert(escBody_.begin(), static_cast<char>(kEsc));
  text(reinterpret_cast<const unsigned char*>(escBody_.data()), escBody_.size(), out);
  escBody_.clear();
  esc_ = Esc::None;
}

void Sanitizer::Feed(std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    if (esc_ == Esc::None) {
      const void* e = std::memchr(p + i, kEsc, n - i);
      size_t end = e ? static_cast<size_t>(static_cast<const unsigned char*>(e) - p) : n;
      if (end > i) text(p + i, end - i, out);
      if (!e) return;
      esc_ = Esc::Start;
      i = end + 1;
      continue;
    }
    const unsigned char c = p[i];
    switch (esc_) {
      case Esc::None:
        break;
      case Esc::Start:
        if (c == '[') {
          esc_ = Esc::CsiParam;
        } else if (c == ']') {
          esc_ = Esc::Osc;
        } else {
          failEscape(out);
          continue;  // c starts afresh
        }
        escBody_.push_back(static_cast<char>(c));
        ++i;
        break;
      case Esc::CsiParam:
        if (c >= 0x30 && c <= 0x3f) {
          escBody_.push_back(static_cast<char>(c));
          ++i;
          break;
        }
        [[fallthrough]];
      case Esc::CsiInter:
        if (c >= 0x20 && c <= 0x2f) {
          esc_ = Esc::CsiInter;
          escBody_.push_back(static_cast<char>(c));
          ++i;
        } else if (c >= 0x40 && c <= 0x7e) {  // final byte: the whole sequence goes
          if (keepColour_ && c == 'm' && esc_ == Esc::CsiParam && colourBody(escBody_)) {
            // A character cut by the sequence stays broken, as any text of its own would.
            for (uint8_t k = 0; k < utf8Len_; ++k) out.append(kReplacement);
            utf8Len_ = 0;
            out.push_back(static_cast<char>(kEsc));
            out.append(escBody_);
            out.push_back('m');
          }
          esc_ = Esc::None;
          escBody_.clear();
          ++i;
        } else {
          failEscape(out);
        }
        break;
      case Esc::Osc: {
        size_t j = i;
        while (j < n && p[j] != kBel && p[j] != kEsc) ++j;
        escBody_.append(reinterpret_cast<const char*>(p + i), j - i);
        i = j;
        if (i < n) {
          if (p[i] == kBel) {
            esc_ = Esc::None;
            escBody_.clear();
          } else {
            esc_ = Esc::OscEsc;
          }
          ++i;
        }
        break;
      }
      case Esc::OscEsc:
        if (c == '\\') {
          esc_ = Esc::None;
          escBody_.clear();
          ++i;
        } else {
          // The command fails at its own ESC; the inner ESC may begin a sequence of its own.
          failEscape(out);
          esc_ = Esc::Start;
        }
        break;
    }
    if (maxEscape_ > 0 && esc_ != Esc::None && escBody_.size() > maxEscape_) {
      bool inner = esc_ == Esc::OscEsc;
      failEscape(out);
      if (inner) esc_ = Esc::Start;
    }
  }
}

void Sanitizer::Finish(std::string& out) {
  if (esc_ != Esc::None) {
    bool inner = esc_ == Esc::OscEsc;
    failEscape(out);
    if (inner) text(&kEsc, 1, out);
  }
  for (uint8_t k = 0; k < utf8Len_; ++k) out.append(kReplacement);
  utf8Len_ = 0;
  afterCR_ = false;
}

}  // namespace vrk::logs
