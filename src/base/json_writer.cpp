/*
 * Builds JSON by appending to one string, while a stack of open containers supplies commas and
 * indentation. Value and key methods first call beforeValue, which places the separator, then
 * append their own text. Key sets a flag that makes the next beforeValue add nothing, so the value
 * follows its colon. Nesting is not checked: the caller must balance Begin and End calls and give
 * each object value a key.
 */
#include "base/json_writer.h"

#include "base/unicode.h"

#include <array>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace vrk {

namespace {

// Bytes written as they are: printable ASCII other than the quote, the backslash and the three
// HTML-sensitive characters.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Most text is plain: copy each run of plain bytes in one go.
    const size_t runStart = i;
    while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + runStart, i - runStart);
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            // High half first: byte 0x1f gives hex[1] and hex[15], so the escape ends in 1f.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, &cp);
    // Zero means nothing could be decoded at i; stepping over one byte only lets the next byte
    // start a character of its own.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Valid raw in JSON, but older JavaScript takes these two as line ends inside a string
    // literal.
    if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void JsonWriter::newline() {
  if (!indent_) return;
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// In an array of 1 and 2, count 0 puts no comma before the first and count 1 puts one before the
// second. A key and its value count once. The count is kept in the frame, not read from the text,
// so it stays right after Take empties the output.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.count > 0) out_.push_back(',');
    f.count++;
    newline();
  }
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // Read the count before the pop discards it, and pop before newline so the bracket lines up with
  // the outer level.
  bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  beforeValue();
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) {
    out_ += "null";
  } else {
    out_ += fmt::format("{}", v);
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::StringMap(const std::map<std::string, std::string>& m) {
  BeginObject();
  for (const auto& [k, v] : m) Key(k).String(v);
  return EndObject();
}

JsonWriter& JsonWriter::StringList(const std::vector<std::string>& v) {
  BeginArray();
  for (const auto& s : v) String(s);
  return EndArray();
}

}  // namespace vrk
