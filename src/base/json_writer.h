// Writes JSON in the system's style: two-space indentation, "key": value, members in the order
// they are written, empty list "[]", empty object "{}", and the HTML-safe escapes \u003c \u003e
// \u0026, \u2028 \u2029; invalid UTF-8 bytes become \ufffd.
//
//   JsonWriter w;
//   w.BeginObject();
//   w.Key("name").String("x");
//   w.Key("items").BeginArray().Int(1).EndArray();
//   w.EndObject();
//   std::string text = w.Take();  // no trailing newline
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vrk {

class JsonWriter {
 public:
  // indent = false writes compact JSON (no spaces at all).
  explicit JsonWriter(bool indent = true) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // Shortest form that reads back to the same double (integers without a fraction).
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts already-formatted compact JSON as a value (re-indented is not attempted).
  JsonWriter& Raw(std::string_view json);

  // Convenience: an object of text values with keys in byte order; "{}" when empty.
  JsonWriter& StringMap(const std::map<std::string, std::string>& m);
  // Convenience: a list of texts; "[]" when empty.
  JsonWriter& StringList(const std::vector<std::string>& v);

  const std::string& str() const { return out_; }
  // Makes room for n bytes of text, for a caller that knows roughly how long it will be.
  void Reserve(size_t n) { out_.reserve(n); }
  // The text written so far. Writing may go on afterwards and the next Take() returns what
  // follows, so a long document can be passed on in pieces instead of being held whole.
  std::string Take() {
    std::string text = std::move(out_);
    out_.clear();
    return text;
  }

 private:
  void beforeValue();
  void newline();
  struct Frame {
    bool isObject;
    int count;
  };
  bool indent_;
  bool afterKey_ = false;
  std::vector<Frame> stack_;
  std::string out_;
};

// Appends a JSON string literal (with quotes) for `s` to `out`.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace vrk
