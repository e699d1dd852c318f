// Cleaning of child-process output before it reaches a console, a log file or a node log:
// terminal escape sequences are removed, carriage returns become line feeds, control characters
// are dropped and bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vrk::logs {

// Cleans a whole text:
//   1. removes every control sequence  ESC [ <0x30-0x3f>* <0x20-0x2f>* <0x40-0x7e>
//      and every operating-system command  ESC ] <anything but BEL and ESC>* (BEL | ESC \);
//   2. turns CR LF into LF, then every remaining CR into LF;
//   3. drops characters below 0x20 other than TAB and LF (DEL and above stay) and replaces each
//      byte that is not part of a valid UTF-8 sequence with U+FFFD.
// An escape that does not complete one of the two forms loses only its ESC byte.
std::string Sanitize(std::string_view text);

// The same cleaning, except that colour and style sequences (SGR: ESC [ <digits ; :>* m, at most
// kMaxSgr bytes) stay as they are. Node logs and a colour console keep them; every other reader
// removes them with Sanitize.
inline constexpr size_t kMaxSgr = 64;
std::string SanitizeKeepingColour(std::string_view text);

// The same cleaning applied to a stream that arrives in pieces. Feeding a text in any number of
// pieces and then calling Finish yields exactly Sanitize of the whole text: a piece may end in the
// middle of an escape sequence, a CR LF pair or a multi-byte character, and those bytes are held
// until the next piece shows how they end.
class Sanitizer {
 public:
  // `maxEscape` caps how many bytes of an unfinished escape sequence are held back (0: no cap).
  // A sequence that grows beyond the cap is given up and treated like any other failed escape,
  // so a stray "ESC ]" cannot stall a stream.
  // With `keepColour`, complete SGR sequences pass through (see SanitizeKeepingColour).
  explicit Sanitizer(size_t maxEscape = 0, bool keepColour = false)
      : maxEscape_(maxEscape), keepColour_(keepColour) {}

  // Appends the cleaned form of everything that can already be decided to `out`.
  void Feed(std::string_view in, std::string& out);
  // The text has ended: appends whatever was held back and resets the state.
  void Finish(std::string& out);
  // Bytes currently held back.
  size_t held() const {
    return escBody_.size() + (esc_ == Esc::None ? 0 : esc_ == Esc::OscEsc ? 2 : 1) + utf8Len_;
  }

 private:
  enum class Esc : uint8_t { None, Start, CsiParam, CsiInter, Osc, OscEsc };

  void text(const unsigned char* p, size_t n, std::string& out);
  void failEscape(std::string& out);

  size_t maxEscape_;
  bool keepColour_;
  Esc esc_ = Esc::None;
  std::string escBody_;  // the bytes after the ESC of the sequence in progress
  bool afterCR_ = false;
  unsigned char utf8_[4] = {};
  uint8_t utf8Len_ = 0;
  uint8_t utf8Need_ = 0;
};

}  // namespace vrk::logs
