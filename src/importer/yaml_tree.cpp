/*
 * Turns libyaml's flat event stream into a tree of nodes that own their children. parse pulls
 * events one at a time through Parser: a collection start pushes an open node onto a stack, a
 * scalar joins the innermost open node, and a collection end moves the finished node into its
 * parent or, with none left, into the root. Reading stops at the end of the first document. Errors
 * and aliases are reported beside the tree, so a caller has to look at error before using root.
 */
#include "importer/yaml_tree.h"

#include <yaml.h>

#include <utility>

namespace vrk::importer::yaml {

namespace {

// Real definitions nest a dozen levels; the readers walk the tree recursively.
constexpr size_t kMaxDepth = 200;

int64_t lineOf(const yaml_mark_t& mark) { return static_cast<int64_t>(mark.line) + 1; }

// The line of a node's last character: an end mark at the start of a line (after a block
// scalar's final line break) belongs to the line before.
int64_t endLineOf(const yaml_mark_t& start, const yaml_mark_t& end) {
  int64_t line = lineOf(end);
  if (end.column == 0 && end.line > start.line) --line;
  return line;
}

// Owns the parser and event so every exit path frees them.
struct Parser {
  yaml_parser_t parser{};
  yaml_event_t event{};
  bool haveEvent = false;
  Parser() { yaml_parser_initialize(&parser); }
  ~Parser() {
    if (haveEvent) yaml_event_delete(&event);
    yaml_parser_delete(&parser);
  }
  bool next() {
    if (haveEvent) yaml_event_delete(&event);
    // A failed parse leaves no event to free, so the flag turns false and the destructor skips the
    // delete.
    haveEvent = yaml_parser_parse(&parser, &event) != 0;
    return haveEvent;
  }
};

}  // namespace

bool Node::isNull() const {
  return kind == Kind::Scalar && plain && (text.empty() || text == "~" || text == "null");
}

const Node* Node::get(std::string_view key) const {
  if (!isMap()) return nullptr;
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].isScalar() && items[i].text == key) return &items[i + 1];
  }
  return nullptr;
}

Parsed parse(std::string_view text) {
  Parsed out;
  Parser p;
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  // Open collections, innermost last; a finished one moves into the one below it.
  std::vector<Node> stack;
  bool done = false;
  auto noteAlias = [&](const yaml_mark_t& mark) {
    // The line is stored before the flag is set, so later anchors and aliases leave it alone.
    if (!out.aliases) out.aliasLine = lineOf(mark);
    out.aliases = true;
  };
  auto attach = [&](Node n) {
    if (stack.empty()) {
      out.root = std::move(n);
    } else {
      stack.back().items.push_back(std::move(n));
    }
  };
  while (!done) {
    if (!p.next()) {
      out.error = p.parser.problem != nullptr ? p.parser.problem : "invalid YAML";
      if (p.parser.context != nullptr) out.error = std::string(p.parser.context) + ": " + out.error;
      out.errorLine = lineOf(p.parser.problem_mark);
      return out;
    }
    const yaml_event_t& e = p.event;
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_ALIAS_EVENT:
        noteAlias(e.start_mark);
        // An empty scalar takes the alias's place, so that keys and values in a map still
        // alternate.
        attach(Node{Kind::Scalar, lineOf(e.start_mark), lineOf(e.start_mark), "", true, {}});
        break;
      case YAML_SCALAR_EVENT: {
        if (e.data.scalar.anchor != nullptr) noteAlias(e.start_mark);
        Node n{
            Kind::Scalar,
            lineOf(e.start_mark),
            endLineOf(e.start_mark, e.end_mark),
            std::string(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length),
            e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE,
            {}};
        attach(std::move(n));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool map = e.type == YAML_MAPPING_START_EVENT;
        if ((map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor) != nullptr) {
          noteAlias(e.start_mark);
        }
        // Checked before the push: 200 open collections are accepted and the 201st is the error.
        if (stack.size() >= kMaxDepth) {
          out.error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
          out.errorLine = lineOf(e.start_mark);
          return out;
        }
        stack.push_back(Node{map ? Kind::Map : Kind::Seq, lineOf(e.start_mark), 0, "", false, {}});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // Popped before attaching, because attach takes the top of the stack as the parent.
        Node n = std::move(stack.back());
        stack.pop_back();
        n.endLine = lineOf(e.end_mark);
        attach(std::move(n));
        break;
      }
      default:
        break;
    }
  }
  return out;
}

}  // namespace vrk::importer::yaml
