// The Groovy tokenizer. Every loop moves forward through the text, and string and interpolation
// skipping nests only to a fixed depth, so the whole pass is linear and bounded in stack.
#include "importer/groovy.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace vrk::importer::groovy {

namespace {

// Splits Groovy source into tokens with matched brackets, and later decodes string tokens into
// literal and expression pieces. lex() walks the text with an index that each branch moves on,
// then hands the finished list to matchBrackets(). skipString() and skipInterpolation() call each
// other to find where a literal ends; pieces() calls skipInterpolation() again, from the same
// depth 0, so both agree on where an expression stops. Tokens hold offsets, not characters, so
// textOf(), isPunct(), isWord() and pieces() need the very text given to lex(). Problems do not
// stop the scan; Lexed keeps the first.
constexpr int kMaxNesting = 32;

// Bytes from 0x80 up count as letters, so a UTF-8 name stays one word without being decoded.
bool wordStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}
bool wordChar(unsigned char c) { return wordStart(c) || (c >= '0' && c <= '9'); }
// Narrower than wordStart() because it reads names after "$" inside a string: with "$" left out,
// "$a$b" gives the two expressions a and b instead of one.
bool nameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool nameChar(unsigned char c) { return nameStart(c) || (c >= '0' && c <= '9'); }
bool isTriple(Quote q) { return q == Quote::TripleSingle || q == Quote::TripleDouble; }
bool interpolates(Quote q) { return q == Quote::Double || q == Quote::TripleDouble; }

char quoteChar(Quote q) {
  if (q == Quote::Single || q == Quote::TripleSingle) return '\'';
  if (q == Quote::Slashy) return '/';
  return '"';
}

// The bound is tested first, so a quote within the last two characters is never read past the end.
bool threeOf(std::string_view s, size_t i, char c) {
  return i + 2 < s.size() && s[i] == c && s[i + 1] == c && s[i + 2] == c;
}

// The kind of string opening at i (a quote character) and the length of its opening quotes.
size_t openQuote(std::string_view s, size_t i, Quote& q) {
  char c = s[i];
  // An empty string such as "" has only two quotes in a row, so it opens as a single-line kind of
  // length 1 and skipString() closes it on the next character.
  bool triple = threeOf(s, i, c);
  if (c == '\'') {
    q = triple ? Quote::TripleSingle : Quote::Single;
  } else {
    q = triple ? Quote::TripleDouble : Quote::Double;
  }
  return triple ? 3 : 1;
}

size_t skipString(std::string_view s, size_t i, Quote q, int depth, bool& closed);

// From the first character after "${", one past the matching "}". Strings inside are skipped as
// strings, so their braces do not count.
size_t skipInterpolation(std::string_view s, size_t i, int depth, bool& closed) {
  // Counts the braces opened inside the expression. In "${list.each { it }}" the first "}" brings
  // the count from 1 back to 0, and the second, met at 0, ends the interpolation.
  int64_t braces = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '}') {
      if (braces == 0) {
        closed = true;
        return i + 1;
      }
      --braces;
    } else if (c == '{') {
      ++braces;
    } else if ((c == '\'' || c == '"') && depth < kMaxNesting) {
      // At kMaxNesting this branch is no longer taken: the quote is stepped over like any other
      // character, and braces between such quotes are counted.
      Quote q;
      size_t open = openQuote(s, i, q);
      bool inner = false;
      i = skipString(s, i + open, q, depth + 1, inner);
      // An inner string without an end leaves the interpolation unclosed too, and each enclosing
      // level gives up at the same position.
      if (!inner) {
        closed = false;
        return i;
      }
      continue;
    }
    ++i;
  }
  closed = false;
  return i;
}

// From the first character after the opening quotes, one past the closing ones. A single-line
// kind ends unclosed at a line feed (the line feed is not taken).
size_t skipString(std::string_view s, size_t i, Quote q, int depth, bool& closed) {
  const char qc = quoteChar(q);
  const bool triple = isTriple(q);
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      // Steps over the escaped character as well, so an escaped quote does not close the string. A
      // backslash at the very end pushes i past the text, which the final return brings back to
      // s.size().
      i += 2;
      continue;
    }
    if (c == '\n' && !triple) break;
    if (interpolates(q) && c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      bool inner = false;
      // The depth is passed on unchanged because only entering a string raises it. Line feeds are
      // not looked at in the expression itself, so "${...}" may span lines even in a single-line
      // string.
      i = skipInterpolation(s, i + 2, depth, inner);
      if (!inner) break;
      continue;
    }
    if (c == qc) {
      if (!triple) {
        closed = true;
        return i + 1;
      }
      // In a triple-quoted string one or two quotes are plain content; only three in a row close
      // it.
      if (threeOf(s, i, qc)) {
        closed = true;
        return i + 3;
      }
    }
    ++i;
  }
  closed = false;
  return i < s.size() ? i : s.size();
}

// A "/" starts a slashy string only where a value may start: after an operator or an opening
// bracket, never after a word, number, string or closing bracket (then it divides).
bool slashyMayStart(std::string_view text, const std::vector<Token>& tokens) {
  // At the very start of the text there is no operator before the "/", so it becomes punctuation.
  if (tokens.empty()) return false;
  const Token& prev = tokens.back();
  if (prev.kind != Kind::Punct) return false;
  // A Punct token is one character long, so its first character is the whole operator. For "->"
  // the previous token is ">", which is in the list.
  char c = text[prev.begin];
  return std::string_view("=(,[!&|?:{;~+-*%<>^").find(c) != std::string_view::npos;
}

// One past the closing "/" of a slashy string on the same line, or kNone.
size_t slashyEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\n') return kNone;
    if (s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == '/') return j + 1;
  }
  return kNone;
}

void setProblem(Lexed& out, size_t at, std::string_view what) {
  // Keeps the first problem reported, not the one with the lowest offset: lex() reports strings
  // and comments before matchBrackets() runs, so those win over an earlier bracket.
  if (out.problemAt != kNone) return;
  out.problemAt = at;
  out.problem = what;
}

char closerOf(char open) { return open == '{' ? '}' : (open == '(' ? ')' : ']'); }

// Pairs brackets with one stack of token indexes. For "( { )" the ")" drops "{" as unclosed and
// pairs with "(": match[0] is 2, match[2] is 0 and match[1] stays kNone.
void matchBrackets(std::string_view text, Lexed& out) {
  out.match.assign(out.tokens.size(), kNone);
  std::vector<size_t> stack;
  int64_t open[3] = {0, 0, 0};  // openers of each kind on the stack: {, (, [
  auto slot = [](char c) { return c == '{' || c == '}' ? 0 : (c == '(' || c == ')' ? 1 : 2); };
  for (size_t i = 0; i < out.tokens.size(); ++i) {
    const Token& t = out.tokens[i];
    if (t.kind != Kind::Punct) continue;
    char c = text[t.begin];
    if (c == '{' || c == '(' || c == '[') {
      stack.push_back(i);
      ++open[slot(c)];
    } else if (c == '}' || c == ')' || c == ']') {
      // With no opener of this kind on the stack, the closer is skipped and the stack left alone.
      // This test also guarantees that the loop below finds its opener before the stack runs
      // empty.
      if (open[slot(c)] == 0) {
        setProblem(out, t.begin, std::string("Unmatched ") + c);
        continue;
      }
      // Openers of another kind left open inside this pair are unmatched themselves.
      while (closerOf(text[out.tokens[stack.back()].begin]) != c) {
        size_t lost = stack.back();
        setProblem(out, out.tokens[lost].begin,
                   std::string("Unclosed ") + text[out.tokens[lost].begin]);
        // The counts must follow each pop, or a later closer would look for an opener that is
        // gone.
        --open[slot(text[out.tokens[lost].begin])];
        stack.pop_back();
      }
      out.match[i] = stack.back();
      out.match[stack.back()] = i;
      --open[slot(c)];
      stack.pop_back();
    }
  }
  if (!stack.empty()) {
    // The bottom of the stack is the opener that comes earliest in the text.
    size_t first = stack.front();
    setProblem(out, out.tokens[first].begin, std::string("Unclosed ") + text[out.tokens[first].begin]);
  }
}

void appendEscape(std::string& out, std::string_view s, size_t& i) {
  // s[i] is the backslash; i ends on the last character used.
  if (i + 1 >= s.size()) {
    out.push_back('\\');
    return;
  }
  char e = s[i + 1];
  ++i;
  switch (e) {
    case 'n': out.push_back('\n'); return;
    case 't': out.push_back('\t'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'r': out.push_back('\r'); return;
    case '\\': case '\'': case '"': case '$': out.push_back(e); return;
    case '\n': return;  // a line continuation
    case 'u': {
      uint32_t cp = 0;
      size_t k = 0;
      for (; k < 4 && i + 1 + k < s.size(); ++k) {
        char h = s[i + 1 + k];
        uint32_t v;
        if (h >= '0' && h <= '9') v = static_cast<uint32_t>(h - '0');
        else if (h >= 'a' && h <= 'f') v = static_cast<uint32_t>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') v = static_cast<uint32_t>(h - 'A' + 10);
        else break;
        cp = cp * 16 + v;
      }
      if (k == 4) {
        AppendRune(out, cp);
        // i was on the "u"; four more puts it on the last digit, and the caller's loop steps past
        // it.
        i += 4;
        return;
      }
      break;
    }
    default: break;
  }
  // Not an escape Groovy knows: kept as written.
  out.push_back('\\');
  out.push_back(e);
}

}  // namespace

bool isPunct(std::string_view text, const Token& t, char c) {
  return t.kind == Kind::Punct && text[t.begin] == c;
}

// Compares the whole token, so "stage" does not match the word "stages".
bool isWord(std::string_view text, const Token& t, std::string_view w) {
  return t.kind == Kind::Word && textOf(text, t) == w;
}

Lexed lex(std::string_view text) {
  Lexed out;
  size_t i = 0;
  bool newline = false;
  if (text.starts_with("#!")) {
    // Stops on the line feed rather than after it, so the first token after a "#!" line still gets
    // lineStart.
    i = text.find('\n');
    if (i == std::string_view::npos) i = text.size();
  }
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      newline = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      size_t nl = text.find('\n', i);
      i = nl == std::string_view::npos ? text.size() : nl;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t close = text.find("*/", i + 2);
      size_t end = close == std::string_view::npos ? text.size() : close + 2;
      if (close == std::string_view::npos) setProblem(out, i, "Unclosed comment");
      // A block comment that spans lines counts as a line break for the token after it.
      if (text.substr(i, end - i).find('\n') != std::string_view::npos) newline = true;
      i = end;
      continue;
    }
    Token t;
    t.begin = i;
    t.lineStart = newline;
    newline = false;
    if (c == '\'' || c == '"') {
      size_t open = openQuote(text, i, t.quote);
      bool closed = false;
      i = skipString(text, i + open, t.quote, 0, closed);
      t.kind = Kind::String;
      t.closed = closed;
      // Scanning goes on from where the string gave up. For a single-line string cut off by a line
      // feed, that line feed is read next and the following token starts a line.
      if (!closed) setProblem(out, t.begin, "Unclosed string");
    } else if (c == '/' && slashyMayStart(text, out.tokens) && slashyEnd(text, i) != kNone) {
      i = slashyEnd(text, i);
      t.kind = Kind::String;
      // closed keeps its default of true, since slashyEnd() has already found the closing "/".
      t.quote = Quote::Slashy;
    } else if (wordStart(static_cast<unsigned char>(c))) {
      while (i < text.size() && wordChar(static_cast<unsigned char>(text[i]))) ++i;
      t.kind = Kind::Word;
    } else if (c >= '0' && c <= '9') {
      // A dot belongs to the number only when a digit follows: "1.5" is one token, while "1..5" is
      // 1, two dots and 5. Taking word characters keeps suffixes and hex digits in the same token.
      while (i < text.size() && (wordChar(static_cast<unsigned char>(text[i])) ||
                                 (text[i] == '.' && i + 1 < text.size() && text[i + 1] >= '0' &&
                                  text[i + 1] <= '9'))) {
        ++i;
      }
      t.kind = Kind::Number;
    } else {
      ++i;
      t.kind = Kind::Punct;
    }
    t.end = i;
    out.tokens.push_back(t);
  }
  matchBrackets(text, out);
  return out;
}

std::vector<Piece> pieces(std::string_view text, const Token& t) {
  std::vector<Piece> out;
  if (t.kind != Kind::String) return out;
  std::string_view raw = textOf(text, t);
  size_t quotes = t.quote == Quote::Slashy ? 1 : (isTriple(t.quote) ? 3 : 1);
  std::string_view s = raw.substr(std::min(quotes, raw.size()));
  // An unclosed token has no closing quotes, so cutting here would lose content.
  if (t.closed && s.size() >= quotes) s.remove_suffix(quotes);

  std::string literal;
  auto flush = [&] {
    // Empty literals are skipped, so an empty string yields no pieces and "${a}${b}" yields just
    // two expressions.
    if (!literal.empty()) out.push_back(Piece{false, std::move(literal)});
    literal.clear();
  };
  const bool interp = interpolates(t.quote);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      if (t.quote == Quote::Slashy) {
        // In a slashy string only the escaped "/" is decoded; other backslashes stay, which keeps
        // regular expressions intact.
        if (i + 1 < s.size() && s[i + 1] == '/') {
          literal.push_back('/');
          ++i;
        } else {
          literal.push_back('\\');
        }
        continue;
      }
      appendEscape(literal, s, i);
      continue;
    }
    if (interp && c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      bool closed = false;
      size_t end = skipInterpolation(s, i + 2, 0, closed);
      flush();
      size_t stop = closed ? end - 1 : end;
      out.push_back(Piece{true, std::string(s.substr(i + 2, stop - (i + 2)))});
      // One before the next unread character, because the loop adds one.
      i = end - 1;
      continue;
    }
    if (interp && c == '$' && i + 1 < s.size() && nameStart(static_cast<unsigned char>(s[i + 1]))) {
      size_t j = i + 1;
      while (true) {
        while (j < s.size() && nameChar(static_cast<unsigned char>(s[j]))) ++j;
        // A dot is taken only when a name follows: "$a.b." gives the expression a.b and leaves the
        // last dot as literal text.
        if (j + 1 < s.size() && s[j] == '.' && nameStart(static_cast<unsigned char>(s[j + 1]))) {
          ++j;
          continue;
        }
        break;
      }
      flush();
      out.push_back(Piece{true, std::string(s.substr(i + 1, j - i - 1))});
      i = j - 1;
      continue;
    }
    literal.push_back(c);
  }
  flush();
  return out;
}

}  // namespace vrk::importer::groovy
