// Value forms of the pipeline dialect: unquoting, values after a colon, block folding, and the
// test for matrix values written as plain booleans or numbers.
#include <cstdint>

#include "base/text.h"
#include "base/unicode.h"
#include "pipeline/reader.h"

namespace vrk::pipeline {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `count` hex digits at s[at...]; false when there are fewer or one is not a hex digit.
bool readHex(std::string_view s, size_t at, size_t count, uint32_t& out) {
  if (at + count > s.size()) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    int d = hexDigit(s[at + i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// A code point that can be written as UTF-8: at most U+10FFFF and not a surrogate half.
bool isValidCodePoint(uint32_t cp) {
  return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// Decodes the escape that starts at s[i] (a backslash) inside a string quoted with `quote`,
// appends its value and advances i past it. Only the quote character of the string itself may be
// escaped. False for an unknown or incomplete escape.
bool decodeEscape(std::string_view s, size_t& i, char quote, std::string& out) {
  if (i + 1 >= s.size()) return false;
  char c = s[i + 1];
  switch (c) {
    case 'a': out += '\a'; i += 2; return true;
    case 'b': out += '\b'; i += 2; return true;
    case 'f': out += '\f'; i += 2; return true;
    case 'n': out += '\n'; i += 2; return true;
    case 'r': out += '\r'; i += 2; return true;
    case 't': out += '\t'; i += 2; return true;
    case 'v': out += '\v'; i += 2; return true;
    case '\\': out += '\\'; i += 2; return true;
    case '"':
    case '\'':
      if (c != quote) return false;
      out += c;
      i += 2;
      return true;
    case 'x': {
      uint32_t v = 0;
      if (!readHex(s, i + 2, 2, v)) return false;
      out += static_cast<char>(v);
      i += 4;
      return true;
    }
    case 'u':
    case 'U': {
      size_t count = c == 'u' ? 4 : 8;
      uint32_t v = 0;
      if (!readHex(s, i + 2, count, v) || !isValidCodePoint(v)) return false;
      AppendRune(out, v);
      i += 2 + count;
      return true;
    }
    default:
      break;
  }
  if (c >= '0' && c <= '7') {
    // Exactly three octal digits naming one byte.
    if (i + 4 > s.size()) return false;
    uint32_t v = 0;
    for (size_t k = 1; k <= 3; ++k) {
      char d = s[i + k];
      if (d < '0' || d > '7') return false;
      v = v * 8 + static_cast<uint32_t>(d - '0');
    }
    if (v > 0xFF) return false;
    out += static_cast<char>(v);
    i += 4;
    return true;
  }
  return false;
}

// Length of the UTF-8 sequence announced by a lead byte (0 for a continuation or invalid byte).
size_t utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool unquoteDouble(std::string_view inner, std::string& out) {
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size();) {
    char c = inner[i];
    if (c == '"') return false;
    if (c == '\\') {
      if (!decodeEscape(inner, i, '"', out)) return false;
      continue;
    }
    out += c;
    ++i;
  }
  return true;
}

bool unquoteSingle(std::string_view inner, std::string& out) {
  if (inner.empty()) return false;
  if (inner[0] == '\\') {
    size_t i = 0;
    return decodeEscape(inner, i, '\'', out) && i == inner.size();
  }
  size_t n = utf8SequenceLength(static_cast<unsigned char>(inner[0]));
  if (n == 0 || n != inner.size() || !IsValidUtf8(inner)) return false;
  out.assign(inner);
  return true;
}

}  // namespace

std::string unquoteValue(std::string_view value) {
  if (value.size() >= 2) {
    char q = value.front();
    if (value.back() == q) {
      std::string_view inner = value.substr(1, value.size() - 2);
      std::string out;
      switch (q) {
        case '"':
          if (unquoteDouble(inner, out)) return out;
          break;
        case '`':
          if (inner.find('`') == std::string_view::npos) return std::string(inner);
          break;
        case '\'':
          if (unquoteSingle(inner, out)) return out;
          break;
        default:
          break;
      }
    }
  }
  return std::string(value);
}

std::string valueAfterColon(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  return unquoteValue(TrimSpace(text.substr(colon + 1)));
}

std::string foldBlockScalar(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::string out;
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  out.reserve(total);
  bool prevBlank = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool blank = TrimSpace(lines[i]).empty();
    if (i > 0) out += (blank || prevBlank) ? '\n' : ' ';
    out += lines[i];
    prevBlank = blank;
  }
  out += '\n';
  return out;
}

bool isPlainNonStringYAMLValue(std::string_view value) {
  if (value.empty() || value.front() == '"' || value.front() == '\'') return false;
  return ParseBool(value).has_value() || ParseFloat(value).has_value();
}

std::string_view cutComment(std::string_view line) {
  bool inSingle = false;
  bool inDouble = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
    } else if (c == '"' && !inSingle) {
      inDouble = !inDouble;
    } else if (c == '#' && !inSingle && !inDouble) {
      return line.substr(0, i);
    }
  }
  return line;
}

size_t leadingSpaces(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

}  // namespace vrk::pipeline
