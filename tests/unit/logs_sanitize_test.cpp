/*
 * Raw terminal output is cleaned and compared: escape sequences go, CR and CRLF become LF, and
 * broken UTF-8 turns into replacement marks. One table of inputs is used both whole and cut into
 * pieces by feedPieces, because a Sanitizer carries unfinished sequences, line ends and characters
 * from one Feed to the next. Finish has to come last, since it settles what is still pending.
 * Random text, the mode that keeps colours and the cap on a held escape have tests of their own.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "logs/sanitize.h"

namespace vrk::logs {
namespace {

// U+FFFD in UTF-8, expected in place of each byte that is not part of a valid character.
const std::string kFFFD = "\xEF\xBF\xBD";

struct SanitizeCase {
  const char* name;
  std::string in;
  std::string want;
};

const std::vector<SanitizeCase>& sanitizeCases() {
  // The length 9 for the control bytes takes in the literal's own closing NUL, which is dropped
  // like the rest. Literals such as "\x07" "b" are split because the hex escape would take the b
  // as a further digit. A failed sequence loses just its ESC, so "\x1b[31\x01mx" leaves [31mx.
  static const std::vector<SanitizeCase> cases = {
      {"colour around a word", "\x1b[31mred\x1b[0m", "red"},
      {"crlf becomes one lf", "a\r\nb", "a\nb"},
      {"progress line redraw", "50%\r100%\n", "50%\n100%\n"},
      {"bell dropped, tab kept", "a\x07" "b\tc", "ab\tc"},
      {"del and c1 controls stay", "x\x7fy\xc2\x85z", "x\x7fy\xc2\x85z"},
      {"other controls dropped", std::string("a\x00\x01\x08\x0b\x0c\x1f" "b", 9), "ab"},
      {"cr cr lf", "a\r\r\nb", "a\n\nb"},
      {"cr lf lf", "a\r\n\nb", "a\n\nb"},
      {"csi with private parameters", "\x1b[?25lhidden\x1b[?25h", "hidden"},
      {"csi with intermediate byte", "\x1b[2 qcursor", "cursor"},
      {"csi cursor move", "\x1b[10;20Hxy\x1b[K", "xy"},
      {"osc ended by bel", "\x1b]0;window title\x07text", "text"},
      {"osc ended by esc backslash", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"osc may span lines", "a\x1b]0;one\ntwo\x07z", "az"},
      {"unterminated osc keeps its text", "a\x1b]0;title", "a]0;title"},
      {"osc broken by another escape", "\x1b]0;t\x1b[1mB", "]0;tB"},
      {"lone escape loses only its esc", "a\x1b" "b", "ab"},
      {"escape at end", "ab\x1b", "ab"},
      {"escape escape csi", "\x1b\x1b[1mx", "x"},
      {"csi broken by a control", "\x1b[31\x01mx", "[31mx"},
      {"csi parameter after intermediate fails", "\x1b[ 1mx", "[ 1mx"},
      {"removed escape joins cr and lf", "a\r\x1b[0m\nb", "a\nb"},
      {"failed escape separates cr and lf", "a\r\x1b\nb", "a\n\nb"},
      {"removed escape joins a character", "\xc3\x1b[0m\xa9", "\xc3\xa9"},
      {"failed escape breaks a character", "\xc3\x1b\xa9", kFFFD + kFFFD},
      {"valid multibyte kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"stray continuation byte", "a\x80z", "a" + kFFFD + "z"},
      {"truncated sequence, one mark per byte", "\xe2\x82z", kFFFD + kFFFD + "z"},
      {"truncated at end", "z\xf0\x9f\x98", "z" + kFFFD + kFFFD + kFFFD},
      {"overlong form", "\xc0\xaf", kFFFD + kFFFD},
      {"surrogate", "\xed\xa0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xf4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"invalid lead bytes", "\xff\xfe", kFFFD + kFFFD},
      {"empty", "", ""},
  };
  return cases;
}

TEST(Sanitize, Cases) {
  for (const auto& c : sanitizeCases()) {
    EXPECT_EQ(Sanitize(c.in), c.want) << c.name;
  }
}

// Feeding a text in pieces must give exactly what the whole text gives, wherever the pieces
// are cut: inside escape sequences, between CR and LF, inside multi-byte characters.
std::string feedPieces(std::string_view text, const std::vector<size_t>& cuts) {
  Sanitizer s;
  std::string out;
  size_t prev = 0;
  for (size_t cut : cuts) {
    // Cuts must rise and stay within the text, or cut - prev would wrap around. Two equal cuts
    // feed an empty piece, which must change nothing.
    s.Feed(text.substr(prev, cut - prev), out);
    prev = cut;
  }
  s.Feed(text.substr(prev), out);
  // Gives out what was waiting for more input, such as an unfinished "\xe2\x82" as two marks.
  s.Finish(out);
  return out;
}

TEST(Sanitize, PiecesMatchWholeAtEveryCut) {
  for (const auto& c : sanitizeCases()) {
    const std::string want = Sanitize(c.in);
    const size_t n = c.in.size();
    for (size_t a = 0; a <= n; ++a) {
      ASSERT_EQ(feedPieces(c.in, {a}), want) << c.name << " cut at " << a;
      // Two cuts can put a byte in a piece of its own, as in e2, 82, ac, so state has to last over
      // a whole Feed. Three bytes give ten pairs, empty pieces included.
      for (size_t b = a; b <= n; ++b) {
        ASSERT_EQ(feedPieces(c.in, {a, b}), want) << c.name << " cuts at " << a << "," << b;
      }
    }
  }
}

TEST(Sanitize, RandomTextInRandomPiecesMatchesWhole) {
  // Fragments chosen to collide with each other at piece boundaries.
  const std::vector<std::string> atoms = {
      "a", "line", "\n", "\r", "\r\n", "\t", "\x07", "\x1b", "\x1b[", "31m", "\x1b[0m", "\x1b]",
      "0;t", "\x1b\\", "\xc3", "\xa9", "\xe2\x82\xac", "\xf0\x9f", "\x98\x80", "\xff", "\x80",
      " ", "[", "]", "\\", "m", "\xed\xa0\x80"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    int len = std::uniform_int_distribution<int>(1, 30)(rng);
    for (int k = 0; k < len; ++k) {
      text += atoms[std::uniform_int_distribution<size_t>(0, atoms.size() - 1)(rng)];
    }
    std::vector<size_t> cuts;
    for (size_t pos = 0; pos < text.size();) {
      pos += std::uniform_int_distribution<size_t>(0, 4)(rng);
      if (pos < text.size()) cuts.push_back(pos);
    }
    ASSERT_EQ(feedPieces(text, cuts), Sanitize(text)) << "round " << round;
  }
}

TEST(Sanitize, ColourSequencesStayOnlyWhenAsked) {
  struct Case {
    const char* what;
    std::string in, kept;  // Sanitize removes every sequence; SanitizeKeepingColour keeps SGR
  };
  const std::string bad = "\xEF\xBF\xBD";
  // The two cleaners differ for a cut character: when the colour between c3 and a9 is removed the
  // bytes join, but a colour that stays keeps them apart and both become marks. In the last case
  // the line end comes out before the colour that stood between CR and LF.
  const std::vector<Case> cases = {
      {"basic colours", "\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m"},
      {"256 and 24-bit colours, bold", "\x1b[1;38;5;208ma\x1b[38:2:255:0:0mb\x1b[m",
       "\x1b[1;38;5;208ma\x1b[38:2:255:0:0mb\x1b[m"},
      {"not a colour: erase, private mode, intermediate, title",
       "\x1b[2Ja\x1b[?25lb\x1b[31 mc\x1b]0;t\x07" "d", "abcd"},
      {"too long to be a colour", "\x1b[" + std::string(70, '1') + "mx", "x"},
      {"a character cut by a colour stays broken", "caf\xc3\x1b[1m\xa9!",
       "caf" + bad + "\x1b[1m" + bad + "!"},
      {"CR, colour, LF is one line end", "a\r\x1b[0m\nb", "a\n\x1b[0mb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SanitizeKeepingColour(c.in), c.kept);
    // What the colour-keeping cleaner shows is what the plain one gives, colours aside.
    EXPECT_EQ(Sanitize(c.kept), Sanitize(SanitizeKeepingColour(c.in)));
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      Sanitizer s(0, true);
      std::string out;
      s.Feed(std::string_view(c.in).substr(0, cut), out);
      s.Feed(std::string_view(c.in).substr(cut), out);
      s.Finish(out);
      ASSERT_EQ(out, c.kept) << "cut at " << cut;
    }
  }
}

TEST(Sanitize, HeldEscapeIsGivenUpBeyondTheCap) {
  Sanitizer s(16);
  std::string out;
  // ESC, ]0; and 40 letters make 44 bytes, well past 16, with no BEL to end the command.
  s.Feed("a\x1b]0;" + std::string(40, 't'), out);
  // The unfinished command grew past the cap: its text is released instead of held forever.
  EXPECT_EQ(out, "a]0;" + std::string(40, 't'));
  EXPECT_EQ(s.held(), 0u);
  // The BEL now ends nothing: its command was given up, so it is dropped as a plain control byte
  // and b follows.
  s.Feed("\x07" "b", out);
  s.Finish(out);
  EXPECT_EQ(out, "a]0;" + std::string(40, 't') + "b");
}

}  // namespace
}  // namespace vrk::logs
