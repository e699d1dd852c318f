// Quoting, trimming, splitting and UTF-8 helpers.
#include "base/text.h"

#include <cstring>

#include "base/unicode.h"

namespace vrk {

namespace {

// Index n holds the lowercase digit for the value n, so masking with 0xF always stays inside the
// table.
constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, padding with zeros and dropping higher bits
// of v. For v = 0x7F and digits = 2 the shifts are 4 and 0, giving "7f". The shift is signed so
// that the loop can end below zero.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Whether s[i] starts a white-space character; sets *n to its length.
inline bool spaceAt(std::string_view s, size_t i, size_t* n) {
  // The caller must ensure i < s.size(). *n is set on both outcomes because Fields also steps over
  // characters that are not white space.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *n = 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  uint32_t cp = 0;
  size_t len = DecodeRune(s, i, &cp);
  if (len == 0) {
    *n = 1;
    return false;
  }
  *n = len;
  return IsSpaceRune(cp);
}

// Whether the text ending at `end` finishes with a white-space character; sets *n to its length.
inline bool spaceBefore(std::string_view s, size_t end, size_t* n) {
  // Needs end > 0, which TrimSpace ensures by testing e > b first.
  auto c = static_cast<unsigned char>(s[end - 1]);
  if (c < 0x80) {
    *n = 1;
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  // Step back to the lead byte of a possible multi-byte sequence (at most 4 bytes).
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  uint32_t cp = 0;
  size_t len = DecodeRune(s, start, &cp);
  // The decoded character must end exactly at `end`. For the bytes C2 A0 80 the step back reaches
  // C2, which decodes as a two-byte space, but 0 + 2 is not 3, so the last byte counts as one
  // invalid byte and nothing is trimmed.
  if (len == 0 || start + len != end) {
    *n = 1;
    return false;
  }
  *n = len;
  return IsSpaceRune(cp);
}

// Compares single bytes, so a multi-byte character in the cutset acts as a set of separate bytes.
// An empty cutset matches nothing.
inline bool inCutset(unsigned char c, std::string_view cutset) {
  return cutset.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// The result is valid UTF-8 even when the input is not: valid characters are copied or escaped,
// and each invalid byte becomes \x with two digits, so 0xFF turns into \xff.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Control bytes without a short escape, and DEL, take the two-digit form: 0x1B becomes
          // \x1b.
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      // Advance by one byte only, so that a valid character right after the bad byte is still
      // decoded as such.
      ++i;
      continue;
    }
    if (IsPrintableRune(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Returns a view into the caller's storage, so it must not outlive that text. When all of it is
// white space, b reaches e and the view is empty.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  size_t n = 0;
  while (b < e && spaceAt(s, b, &n)) b += n;
  while (e > b && spaceBefore(s, e, &n)) e -= n;
  return s.substr(b, e - b);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t b = 0;
  while (b < s.size() && inCutset(static_cast<unsigned char>(s[b]), cutset)) ++b;
  return s.substr(b);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t e = s.size();
  while (e > 0 && inCutset(static_cast<unsigned char>(s[e - 1]), cutset)) --e;
  return s.substr(0, e);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// UTF-8 stays intact because the bytes of multi-byte characters lie outside 'A' to 'Z'.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// With a separator the result has one element more than there are matches: "a,,b" gives "a", "",
// "b", and empty input gives one empty string. With an empty separator, empty input gives no
// elements.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // One element per UTF-8 character; an invalid byte is an element of its own.
    size_t i = 0;
    while (i < s.size()) {
      uint32_t cp = 0;
      size_t n = DecodeRune(s, i, &cp);
      if (n == 0) n = 1;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // start is at most s.size() here, so a separator at the very end still yields a final empty
    // element through substr.
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  size_t n = 0;
  while (i < s.size()) {
    while (i < s.size() && spaceAt(s, i, &n)) i += n;
    // Trailing white space ends the loop here, before an empty field could be added.
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && !spaceAt(s, i, &n)) i += n;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  size_t total = 0;
  // Counts one separator too many, which only reserves slightly more than needed.
  for (const auto& p : parts) total += p.size() + sep.size();
  out.reserve(total);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would match at start without moving it, and the loop below would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search resumes after the match in the source, so inserted text is never searched again:
    // replacing "aa" by "b" in "aaa" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, &cp);
    // A truncated sequence is replaced byte by byte: E2 82 at the end of the text yields two
    // replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace vrk

namespace vrk {

std::string JsonParseMessage(std::string_view what) {
  constexpr size_t kExcerpt = 40;
  if (StartsWith(what, "[json.exception.")) {
    if (size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  constexpr std::string_view kRead = "last read: '";
  const size_t at = what.find(kRead);
  // Without an excerpt the message is capped at 160 bytes. The cut can split a character, and
  // ToValidUtf8 replaces the leftover bytes.
  if (at == std::string_view::npos) return ToValidUtf8(what.substr(0, 4 * kExcerpt));
  const size_t from = at + kRead.size();
  // The excerpt is the end of what was read, where the parser stopped; the rest of the message
  // (the reason after the quote) is kept.
  const size_t quoteEnd = what.rfind("'");
  // If the closing quote is absent, rfind finds the opening one at from - 1, and the excerpt then
  // runs to the end of the message.
  const size_t end = quoteEnd != std::string_view::npos && quoteEnd >= from ? quoteEnd : what.size();
  std::string_view read = what.substr(from, end - from);
  std::string out(what.substr(0, from));
  if (read.size() > kExcerpt) {
    // Keeps the last 40 bytes: a 100-byte excerpt loses its first 60.
    read.remove_prefix(read.size() - kExcerpt);
    // Start at a character boundary, not inside a multi-byte sequence.
    while (!read.empty() && (static_cast<unsigned char>(read.front()) & 0xC0) == 0x80) {
      read.remove_prefix(1);
    }
    out += "...";
  }
  out.append(read);
  std::string_view tail = what.substr(end);
  if (tail.size() > 4 * kExcerpt) tail = tail.substr(0, 4 * kExcerpt);
  out.append(tail);
  return ToValidUtf8(out);
}

}  // namespace vrk
