// A small YAML node tree for the GitHub and Azure readers, built from libyaml's event stream.
// It keeps what the readers need and nothing else: maps, sequences and scalars with the source
// line of each node and the style of each scalar (plain values and quoted ones differ for
// expressions such as `true` or `1`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::importer::yaml {

enum class Kind { Scalar, Map, Seq };

struct Node {
  Kind kind = Kind::Scalar;
  int64_t line = 0;     // 1-based line of the node's first character
  int64_t endLine = 0;  // 1-based line of its last character
  std::string text;     // a scalar's value (decoded: quotes, escapes and block indicators applied)
  bool plain = true;    // a scalar written without quotes or block indicator
  // A map holds its keys and values alternately (key, value, key, value, ...); a sequence holds
  // its items. Keys are whatever node the source wrote; readers only look at scalar keys.
  std::vector<Node> items;

  bool isMap() const { return kind == Kind::Map; }
  bool isSeq() const { return kind == Kind::Seq; }
  bool isScalar() const { return kind == Kind::Scalar; }
  // A plain empty scalar, "~" or "null": the value of `key:` with nothing after it.
  bool isNull() const;
  // The value of the first entry whose key is the scalar `key`, or nullptr (also for non-maps).
  const Node* get(std::string_view key) const;
  size_t entries() const { return isMap() ? items.size() / 2 : 0; }
  const Node& keyAt(size_t i) const { return items[2 * i]; }
  const Node& valueAt(size_t i) const { return items[2 * i + 1]; }
};

struct Parsed {
  Node root;              // the first document; an empty plain scalar for an empty stream
  bool aliases = false;   // an anchor or an alias was seen anywhere in the first document
  int64_t aliasLine = 0;  // the line of the first one
  std::string error;      // the library's complaint, empty when the text is well-formed YAML
  int64_t errorLine = 0;
};

// Reads the first document of `text`. Nesting deeper than a fixed bound is an error, so a
// hostile input cannot exhaust the stack of anyone walking the tree recursively.
Parsed parse(std::string_view text);

}  // namespace vrk::importer::yaml
