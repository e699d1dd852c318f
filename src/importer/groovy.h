// A Groovy tokenizer for the Jenkins reader: enough of the language to find blocks, calls and
// string literals without being fooled by comments, quotes or interpolations. It is not a
// parser: it splits the text into words, numbers, strings and single punctuation characters,
// matches brackets, and decodes string literals on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::importer::groovy {

enum class Kind { Word, Number, String, Punct };

// How a string literal was written. Double-quoted kinds interpolate "$name" and "${...}".
enum class Quote { Single, Double, TripleSingle, TripleDouble, Slashy };

struct Token {
  Kind kind = Kind::Punct;
  size_t begin = 0;  // offset of the first character in the text
  size_t end = 0;    // one past the last character
  // A line feed (outside strings and comments) lies between the previous token and this one.
  bool lineStart = false;
  Quote quote = Quote::Single;  // strings only
  bool closed = true;           // strings only: the closing quote was found
};

inline constexpr size_t kNone = static_cast<size_t>(-1);

struct Lexed {
  std::vector<Token> tokens;
  // For every "{", "(" and "[" token the index of its closing token and the other way round;
  // kNone when unmatched.
  std::vector<size_t> match;
  // The first problem met, as an offset into the text (kNone when there is none) and in words.
  size_t problemAt = kNone;
  std::string problem;
};

// One pass over the text. Interpolations nest (a string inside "${...}" inside a string); past a
// fixed depth the inner quotes are taken as plain characters, so no input can exhaust the stack.
Lexed lex(std::string_view text);

// The text of a token.
inline std::string_view textOf(std::string_view text, const Token& t) {
  return text.substr(t.begin, t.end - t.begin);
}
bool isPunct(std::string_view text, const Token& t, char c);
bool isWord(std::string_view text, const Token& t, std::string_view w);

// A decoded string literal: literal text and the interpolated expressions between them.
struct Piece {
  bool expression = false;  // true: `text` is the Groovy expression of "$x.y" or "${...}"
  std::string text;
};
// Decodes the string token: escapes resolved, a backslash before a line feed removed, and, for
// the double-quoted kinds, the interpolations split out.
std::vector<Piece> pieces(std::string_view text, const Token& t);

}  // namespace vrk::importer::groovy
