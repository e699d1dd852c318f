#include "importer/script.h"

#include "pipeline/substitute_scan.h"

namespace vrk::importer {

namespace refscan = vrk::pipeline::refscan;

ScriptShell scriptShellOf(std::string_view shell) {
  if (shell == "pwsh" || shell == "powershell") return ScriptShell::PowerShell;
  if (shell == "cmd") return ScriptShell::Cmd;
  return ScriptShell::Posix;
}

bool isIdentifier(std::string_view name) {
  return !name.empty() && refscan::scanName(name, 0) == name.size();
}

namespace {

// A `${NAME}` our dialect would replace, written as the shell reads it without our help.
// Returns the characters consumed, or 0 when no such reference starts at i.
size_t escapeVariable(std::string_view s, size_t i, ScriptShell shell, std::string& out,
                      std::vector<std::string>& unsupported) {
  auto m = refscan::matchVariable(s, i);
  if (!m) return 0;
  bool nameFollows = m->end < s.size() && (refscan::isNameChar(s[m->end]) ||
                                           (shell == ScriptShell::PowerShell && s[m->end] == ':'));
  if (!nameFollows) {
    out += "$";
    out += m->name;
  } else if (shell == ScriptShell::Posix) {
    // An empty prefix pattern removes nothing: the same value, and no longer our reference.
    out += "${";
    out += m->name;
    out += "#}";
  } else {
    unsupported.emplace_back(s.substr(i, m->end - i));
    out.append(s.substr(i, m->end - i));
  }
  return m->end - i;
}

// The delimiter of a here-document opened at i ("<<", "<<-"), and whether it was quoted (then
// the body is literal to the shell). Empty when none opens there.
struct HereDoc {
  std::string delimiter;
  bool quoted = false;
  bool stripTabs = false;
};

std::optional<HereDoc> hereDocAt(std::string_view s, size_t& i) {
  if (!s.substr(i).starts_with("<<") || s.substr(i).starts_with("<<<")) return std::nullopt;
  size_t p = i + 2;
  HereDoc h;
  if (p < s.size() && s[p] == '-') {
    h.stripTabs = true;
    ++p;
  }
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  while (p < s.size()) {
    char c = s[p];
    if (c == '\'' || c == '"') {
      h.quoted = true;
      size_t close = s.find(c, p + 1);
      if (close == std::string_view::npos ||
          s.substr(p, close - p).find('\n') != std::string_view::npos)
        break;
      h.delimiter.append(s.substr(p + 1, close - p - 1));
      p = close + 1;
    } else if (c == '\\') {
      h.quoted = true;
      ++p;
    } else if (refscan::isJobChar(c) || c == '.' || c == '/' || c == '+') {
      h.delimiter += c;
      ++p;
    } else {
      break;
    }
  }
  if (h.delimiter.empty()) return std::nullopt;
  i = p;
  return h;
}

// Copies a here-document body starting at i, up to and including its delimiter line. An
// unquoted body expands like double-quoted text; a quoted one is literal, so a `${NAME}` in it
// cannot be escaped and is reported.
size_t hereDocBody(std::string_view s, size_t i, const HereDoc& h, ScriptShell shell,
                   const ReferenceMatcher& match, Script& out) {
  while (i < s.size()) {
    size_t nl = s.find('\n', i);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    std::string_view line = s.substr(i, end - i);
    std::string_view bare = line;
    if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
    if (h.stripTabs) {
      while (!bare.empty() && bare.front() == '\t') bare.remove_prefix(1);
    }
    if (bare == h.delimiter) {
      out.text.append(line);
      return end;
    }
    for (size_t k = 0; k < line.size();) {
      if (line[k] == '$') {
        if (auto r = match(line, k)) {
          // A quoted body is literal to the shell: a shell-evaluated replacement would stay text.
          if (r->unsupported || (r->shellEval && h.quoted)) {
            out.unsupported.push_back(r->what);
            out.text.append(line.substr(k, r->length));
          } else {
            out.text += r->text;
          }
          k += r->length;
          continue;
        }
        if (auto m = refscan::matchVariable(line, k)) {
          if (h.quoted) {
            out.unsupported.emplace_back(line.substr(k, m->end - k));
            out.text.append(line.substr(k, m->end - k));
          } else {
            escapeVariable(line, k, shell, out.text, out.unsupported);
          }
          k = m->end;
          continue;
        }
      }
      out.text += line[k];
      ++k;
    }
    if (nl == std::string_view::npos) return s.size();
    out.text += '\n';
    i = nl + 1;
  }
  return i;
}

}  // namespace

Script rewriteScript(std::string_view s, ScriptShell shell, const ReferenceMatcher& match) {
  Script out;
  out.text.reserve(s.size());
  // Quoting state of a POSIX shell word; PowerShell single quotes are literal in the same way.
  bool single = false;
  bool dbl = false;
  std::optional<HereDoc> pendingDoc;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '$') {
      if (auto r = match(s, i)) {
        if (r->unsupported) {
          out.unsupported.push_back(r->what);
          out.text.append(s.substr(i, r->length));
        } else if (!r->shellEval || shell != ScriptShell::Posix) {
          out.text += r->text;
        } else if (single) {
          out.text += "'\"" + r->text + "\"'";
        } else if (dbl) {
          out.text += r->text;
        } else {
          out.text += "\"" + r->text + "\"";
        }
        i += r->length;
        continue;
      }
      if (shell != ScriptShell::Cmd && s.substr(i).starts_with("${")) {
        if (single) {
          out.text += "$''{";
          i += 2;
          continue;
        }
        if (size_t n = escapeVariable(s, i, shell, out.text, out.unsupported)) {
          i += n;
          continue;
        }
      }
    }
    if (shell == ScriptShell::Posix && !single && !dbl && c == '<') {
      size_t start = i;
      if (auto h = hereDocAt(s, i)) {
        out.text.append(s.substr(start, i - start));
        pendingDoc = std::move(*h);
        continue;
      }
    }
    if (c == '\n' && pendingDoc) {
      out.text += c;
      ++i;
      i = hereDocBody(s, i, *pendingDoc, shell, match, out);
      pendingDoc.reset();
      continue;
    }
    if (shell != ScriptShell::Cmd) {
      if (c == '\'' && !dbl) {
        single = !single;
      } else if (c == '"' && !single) {
        dbl = !dbl;
      } else if (c == '\\' && !single && shell == ScriptShell::Posix && i + 1 < s.size()) {
        out.text += s.substr(i, 2);
        i += 2;
        continue;
      } else if (c == '#' && !single && !dbl && shell == ScriptShell::Posix &&
                 (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t' || s[i - 1] == '\n')) {
        // A comment runs to the end of its line; quotes inside it open nothing.
        size_t nl = s.find('\n', i);
        size_t end = nl == std::string_view::npos ? s.size() : nl;
        std::string_view comment = s.substr(i, end - i);
        for (size_t k = 0; k < comment.size(); ++k) {
          if (comment.substr(k).starts_with("${") && refscan::matchVariable(comment, k)) {
            // Harmless to the shell, but our dialect would still substitute it.
            out.text += "$''";
            continue;
          }
          out.text += comment[k];
        }
        i = end;
        continue;
      }
    }
    out.text += c;
    ++i;
  }
  return out;
}

Script rewriteValue(std::string_view s, const ReferenceMatcher& match) {
  Script out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '$') {
      if (auto r = match(s, i)) {
        if (r->unsupported || r->shellEval || r->variable) {
          out.unsupported.push_back(r->what);
          out.text.append(s.substr(i, r->length));
        } else {
          out.text += r->text;
        }
        i += r->length;
        continue;
      }
    }
    out.text += s[i];
    ++i;
  }
  return out;
}

}  // namespace vrk::importer
