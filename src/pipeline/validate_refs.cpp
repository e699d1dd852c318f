/*
 * Finds references by searching forward for a literal prefix and returns each match as offsets
 * plus views into the caller's text, which must outlive the matches. One scan accepts a match when
 * a name and a closing brace follow at once, the other takes whatever stands before the next
 * brace. Replacement builds on the first scan, so malformed references are copied through as they
 * are.
 */
#include "pipeline/validate_refs.h"

namespace vrk::pipeline {

namespace {

bool isNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

bool isReferenceName(std::string_view s) {
  if (s.empty() || !isNameStart(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

std::vector<RefMatch> wellFormedReferences(std::string_view text, std::string_view prefix) {
  std::vector<RefMatch> out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(prefix, pos);
    if (at == std::string_view::npos) break;
    size_t nameBegin = at + prefix.size();
    size_t i = nameBegin;
    if (i < text.size() && isNameStart(text[i])) {
      ++i;
      while (i < text.size() && isNameChar(text[i])) ++i;
      // A name cut short by another character is no match: "${params.a-b}" stops at the dash.
      if (i < text.size() && text[i] == '}') {
        out.push_back({at, i + 1, text.substr(at, i + 1 - at), text.substr(nameBegin, i - nameBegin)});
        pos = i + 1;
        continue;
      }
    }
    // No match starting here; a later match may still start inside this prefix's tail.
    pos = at + 1;
  }
  return out;
}

std::vector<RefMatch> catchAllReferences(std::string_view text, std::string_view prefix) {
  std::vector<RefMatch> out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(prefix, pos);
    if (at == std::string_view::npos) break;
    size_t inner = at + prefix.size();
    size_t close = text.find('}', inner);
    // Without a closing brace here there is none for any later start either.
    if (close == std::string_view::npos) break;
    out.push_back({at, close + 1, text.substr(at, close + 1 - at), text.substr(inner, close - inner)});
    pos = close + 1;
  }
  return out;
}

// The result points into the passed vector, so it is valid only as long as that vector is
// unchanged.
const RefMatch* firstMalformed(const std::vector<RefMatch>& all) {
  for (const RefMatch& m : all) {
    if (!isReferenceName(m.inner)) return &m;
  }
  return nullptr;
}

std::string replaceReferences(std::string_view text, std::string_view prefix,
                              const std::function<std::string(std::string_view name)>& replace) {
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  // The scan finishes before the first replacement, so references inside inserted text are not
  // expanded. For "a${params.x}b" the match runs from 1 to 12: "a" is copied, the value goes in,
  // and the tail starts at 12.
  for (const RefMatch& m : wellFormedReferences(text, prefix)) {
    out.append(text.substr(last, m.begin - last));
    out.append(replace(m.inner));
    last = m.end;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace vrk::pipeline
