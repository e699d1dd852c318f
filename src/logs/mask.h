// Replacement of secret values by "***" in cleaned text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrk::logs {

inline constexpr std::string_view kSecretMask = "***";

// Secrets shorter than this many characters are masked only as they are; longer ones also in
// their encoded forms and line by line.
inline constexpr size_t kMinEncodedSecret = 6;

// The texts a secret may show up as in output, the secret itself first:
//   - the value (cleaned with Sanitize when `cleaned`);
//   - for a value of at least kMinEncodedSecret characters: its base64 text at each of the three
//     alignments within a longer encoded text (only the characters that depend on nothing but
//     the value), its URL-encoded form (every byte but A-Z a-z 0-9 - _ . ~ as %XX) and its
//     JSON-escaped forms without the quotes, as the common JSON writers escape it (with and
//     without \u escapes of < > &, with / as \/ or not, characters beyond ASCII as they are or
//     as \uXXXX in either case);
//   - each line of a value that spans lines, when that line has at least kMinEncodedSecret
//     characters.
// Empty forms and repeats are left out.
std::vector<std::string> SecretForms(std::string_view secret, bool cleaned);

// A prepared list of secret values. By default secrets are compared against cleaned text, so
// each form is kept cleaned (for the usual printable values that is the value itself; a value
// with a CR LF or a colour code inside is found the way it appears in the log); with `rawText`
// the raw forms are looked for as well, for text that was never cleaned. Empty values mask
// nothing; duplicates are dropped; longer forms come first so that a secret which begins
// another is never left half-masked.
//
// All forms of all secrets are found in one pass of an Aho-Corasick automaton, so masking is
// linear in the size of the text whatever the number of secrets.
class SecretMasker {
 public:
  explicit SecretMasker(const std::vector<std::string>& secrets, bool rawText = false);

  bool empty() const { return patterns_.empty(); }
  // Length of the longest form (0 without secrets).
  size_t longest() const { return longest_; }
  // Length of the longest secret value as it is, without its encoded forms.
  size_t longestValue() const { return longestValue_; }
  // Whether some form spans a line end.
  bool anyMultiline() const { return longestMultiline_ > 0; }
  // Number of distinct forms looked for.
  size_t patternCount() const { return patterns_.size(); }

  // Buffers reused from call to call; one per caller (Mask is not to be called concurrently with
  // the same scratch).
  struct Scratch {
    std::string a, b;
    std::vector<std::pair<size_t, size_t>> hits;  // (position, pattern index)
    std::vector<std::pair<size_t, size_t>> byPattern;
    std::vector<uint8_t> covered;
    std::vector<uint32_t> chosen;
    std::vector<uint32_t> counts;
  };

  // Replaces, for each form in turn (longest first), every occurrence left to right and without
  // overlaps by "***". Returns `text` itself when nothing matched, else a view into the scratch.
  std::string_view Mask(std::string_view text, Scratch& scratch) const;

  // Moves `cut` back until no occurrence of a form lying wholly in `text` begins before it and
  // ends after it.
  size_t SafeCut(std::string_view text, size_t cut) const;

  // Moves `cut` back to the earliest position before it from which the rest of `text` is the
  // beginning of some form, which the next write may complete.
  size_t HoldPartial(std::string_view text, size_t cut) const;

  // Moves `cut` back to the earliest position before it from which the rest of `text` is the
  // beginning of a form that spans a line end: such a secret may still be completed by the
  // next write, so none of it may go out yet. (Other forms cannot cross a line end, so text up
  // to a line feed is safe from them.)
  size_t HoldPartialMultiline(std::string_view text, size_t cut) const;

 private:
  struct Pattern {
    std::string text;
    std::array<uint32_t, 256> skip{};  // bad-character shifts, only kept for maskInTurn
    // First occurrence in `hay` at or after `from`, or npos.
    size_t find(std::string_view hay, size_t from) const;
  };

  void build();
  // Runs the automaton over `text` from `state`; calls onHit(end, pattern) for every occurrence
  // (end is one past its last byte) and returns the final state.
  template <class OnHit>
  uint32_t scan(std::string_view text, uint32_t state, OnHit&& onHit) const;
  uint32_t next(uint32_t state, unsigned char byte) const;
  std::string_view maskInTurn(std::string_view text, Scratch& scratch) const;

  std::vector<Pattern> patterns_;
  size_t longest_ = 0;
  size_t longestValue_ = 0;
  size_t longestMultiline_ = 0;
  // A form holding "*" may match across a "***" put in by a longer one; such lists are masked
  // form after form (as the replacement defines) rather than in one pass.
  bool inTurn_ = false;

  // The automaton. States are trie nodes (0 is the root); bytes are mapped to classes (0: bytes
  // that occur in no form). With a dense table, next state = delta_[state * classes_ + class],
  // with kReports set when some form ends there; large lists use the trie edges and failure
  // links instead.
  static constexpr uint32_t kReports = 0x80000000u;
  std::array<uint16_t, 256> class_{};
  uint32_t classes_ = 1;
  bool dense_ = false;
  std::vector<uint32_t> delta_;
  std::vector<uint32_t> edgeBegin_;                   // per state, into edges_ (sparse only)
  std::vector<std::pair<uint16_t, uint32_t>> edges_;  // (class, child), sorted by class per state
  std::vector<uint32_t> fail_;
  std::vector<uint32_t> depth_;
  std::vector<int32_t> out_;    // pattern ending exactly at the state, or -1
  std::vector<uint32_t> dict_;  // nearest state down the failure chain where a form ends, or 0
  std::vector<uint8_t> holds_;  // the state is a proper beginning of a form that spans lines
  // Skipping at the root: windows of the shortest form's length (0: no skipping) move on by a
  // shift looked up from their last two bytes.
  size_t window_ = 0;
  std::vector<uint8_t> blockShift_;  // by the exact pair of bytes (65536 entries)
};

}  // namespace vrk::logs
