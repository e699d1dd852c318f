// Small scanners shared by the readers: key lines, unquoting, name normalisation, inline lists
// and block scalars. All of them are single passes over their input.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "importer/import.h"
#include "pipeline/reader.h"

namespace vrk::importer {

// Gives the readers stateless helpers that cut source text into lines and turn its values into
// names, lists, timeouts and diagnostics. splitLines() and indentation() supply the lines and
// columns that yamlScalar() works with, and kv() and parseList() both pass their values through
// unquote(). The lines are views into the input, so the text must outlive them; the other results
// own their strings.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The rest after the last line feed is a line even when empty: "a\n" gives "a" and "", and
      // empty text gives one empty line.
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Counts spaces only; a tab ends the indentation.
size_t indentation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

std::string unquote(std::string_view s) {
  s = TrimSpace(s);
  // The length test keeps a lone quote character from counting as both its own opening and closing
  // quote.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    std::string decoded = pipeline::unquoteValue(s);
    // A successful decode always drops the quotes, so an unchanged text means it failed.
    if (decoded != s) return decoded;
    return std::string(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

// Splits at the first colon, so "image: repo:1" has the key "image" and the value "repo:1". A line
// without a colon comes back with isKey not set here.
KeyValue kv(std::string_view line) {
  KeyValue out;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return out;
  out.isKey = true;
  out.key = std::string(TrimSpace(line.substr(0, colon)));
  out.value = unquote(line.substr(colon + 1));
  return out;
}

// Makes a plain ASCII name: "My App (v2)" becomes "My-App--v2-" and, once trimmed, "My-App--v2".
// Different inputs can give the same name, as "a b" and "a/b" do.
std::string norm(std::string_view s) {
  s = TrimSpace(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
      out += keep ? static_cast<char>(c) : '-';
      ++i;
      continue;
    }
    // One dash per character beyond ASCII, and one per invalid byte.
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, &cp);
    out += '-';
    // A decode length of 0 still moves one byte, or the loop would not end.
    i += n == 0 ? 1 : n;
  }
  std::string_view t = Trim(out, "-._");
  if (t.empty()) return "item";
  return std::string(t);
}

// Items come back as names, not raw text: "[a, 'b c']" gives "a" and "b-c". An empty item between
// two commas becomes "item", while an empty list gives no items.
std::vector<std::string> parseList(std::string_view s) {
  std::vector<std::string> out;
  s = Trim(s, "[] ");
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view part =
        comma == std::string_view::npos ? s.substr(start) : s.substr(start, comma - start);
    out.push_back(norm(unquote(part)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {
std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
}  // namespace

// On entry index is the line that holds the key. A value that does not begin with "|" or ">" is
// returned as it is and index stays put.
std::string yamlScalar(const std::vector<std::string_view>& lines, size_t& index,
                       size_t keyIndent, std::string_view value) {
  std::string_view indicator = TrimSpace(value);
  if (indicator.empty() || (indicator.front() != '|' && indicator.front() != '>')) {
    return std::string(value);
  }
  bool folded = indicator.front() == '>';
  bool strip = indicator.find('-') != std::string_view::npos;
  size_t explicitIndent = 0;
  for (size_t i = 1; i < indicator.size(); ++i) {
    if (indicator[i] >= '1' && indicator[i] <= '9') {
      explicitIndent = static_cast<size_t>(indicator[i] - '0');
    }
  }
  // A digit in the indicator is relative to the key: "|2" under a key at column 4 puts the content
  // at column 6.
  size_t contentIndent = keyIndent + explicitIndent;
  if (explicitIndent == 0) {
    for (size_t j = index + 1; j < lines.size(); ++j) {
      std::string_view l = withoutCR(lines[j]);
      if (!TrimSpace(l).empty()) {
        // Without a digit, the first line that is not blank sets the content column.
        contentIndent = indentation(l);
        break;
      }
    }
  }
  std::vector<std::string_view> pieces;
  size_t last = index;
  for (size_t j = index + 1; j < lines.size(); ++j) {
    std::string_view l = withoutCR(lines[j]);
    bool blank = TrimSpace(l).empty();
    // Blank lines are exempt, since an empty line inside the block has no indentation of its own.
    if (!blank && indentation(l) <= keyIndent) break;
    if (blank) {
      pieces.push_back({});
    } else {
      // Only the shared indentation is removed: with content at column 4, a line indented by six
      // keeps two spaces.
      pieces.push_back(l.size() <= contentIndent ? std::string_view{} : l.substr(contentIndent));
    }
    last = j;
  }
  std::string out;
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0) {
      bool space = folded && !pieces[k - 1].empty() && !pieces[k].empty();
      out += space ? ' ' : '\n';
    }
    out += pieces[k];
  }
  if (!strip && !pieces.empty()) out += '\n';
  // Left on the last line used, not the one after it; with no content lines it does not change.
  index = last;
  return out;
}

std::string minutesTimeout(std::string_view minutes) {
  // Five digits at most keeps std::stoi within range, so it cannot throw here. Signs, spaces and
  // expressions are refused as well.
  if (minutes.empty() || minutes.size() > 5 ||
      minutes.find_first_not_of("0123456789") != std::string_view::npos) {
    return "";
  }
  int value = std::stoi(std::string(minutes));
  // The upper bound of 43200 minutes is 30 days. "" means no usable timeout, and leading zeros
  // vanish: "007" gives "7m".
  if (value < 1 || value > 43200) return "";
  return std::to_string(value) + "m";
}

// The suggested action says the step was left out, so a caller reporting this must really drop the
// step.
Diagnostic conditionLeftOut(std::string_view code, int64_t line) {
  Diagnostic d = diag(kUnsupported, code, "condition", "Step condition requires manual review.", line);
  d.SuggestedAction =
      "The step was left out so that it never runs where the source would not; add it back with "
      "a condition of your own.";
  return d;
}

// Joins the values with dashes and replaces what is not a letter, digit, "_" or "-":
// "ubuntu-22.04" and "18" give "ubuntu-22_04-18".
std::string matrixVariantName(const Pairs& combo, size_t index) {
  std::string name;
  for (const auto& [k, v] : combo) {
    if (!name.empty()) name += "-";
    name += v;
  }
  for (char& ch : name) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '_' || ch == '-')) {
      ch = '_';
    }
  }
  if (name.size() > 40) name.resize(40);
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
    // A name must start with a letter or "_", so "18" at index 0 becomes "v1_18" and an empty one
    // "v1".
    name = "v" + std::to_string(index + 1) + (name.empty() ? "" : "_" + name);
  }
  return name;
}

}  // namespace vrk::importer
