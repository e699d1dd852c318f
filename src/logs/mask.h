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

// A prepared list of secret values. Secrets are compared against cleaned text, so each value is
// kept in its cleaned form (for the usual printable values that is the value itself; a value with
// a CR LF or a colour code inside is found the way it appears in the log). Empty values mask
// nothing; duplicates are dropped; longer values come first so that a secret which begins
// another is never left half-masked.
class SecretMasker {
 public:
  explicit SecretMasker(const std::vector<std::string>& secrets);

  bool empty() const { return patterns_.empty(); }
  // Length of the longest secret (0 without secrets).
  size_t longest() const { return longest_; }
  // Whether some secret spans a line end.
  bool anyMultiline() const { return anyMultiline_; }

  // Buffers reused from call to call; one per caller (Mask is not to be called concurrently with
  // the same scratch).
  struct Scratch {
    std::string a, b;
    std::vector<std::pair<size_t, size_t>> hits;  // (position, pattern index)
  };

  // Replaces, for each secret in turn (longest first), every occurrence left to right and without
  // overlaps by "***". Returns `text` itself when nothing matched, else a view into the scratch.
  std::string_view Mask(std::string_view text, Scratch& scratch) const;

  // Moves `cut` back until no occurrence of a secret lying wholly in `text` begins before it and
  // ends after it.
  size_t SafeCut(std::string_view text, size_t cut) const;

  // Moves `cut` back to the earliest position before it from which the rest of `text` is the
  // beginning of a secret that spans a line end: such a secret may still be completed by the
  // next write, so none of it may go out yet. (Other secrets cannot cross a line end, so text up
  // to a line feed is safe from them.)
  size_t HoldPartialMultiline(std::string_view text, size_t cut) const;

 private:
  struct Pattern {
    std::string text;
    bool multiline = false;
    std::array<uint32_t, 256> skip{};  // bad-character shifts for the last byte of a window
    // First occurrence in `hay` at or after `from`, or npos.
    size_t find(std::string_view hay, size_t from) const;
  };

  // Every occurrence of every secret, in order of position (several at one position possible).
  void findAll(std::string_view text, std::vector<std::pair<size_t, size_t>>& hits) const;
  std::string_view maskInTurn(std::string_view text, Scratch& scratch) const;

  std::vector<Pattern> patterns_;
  size_t longest_ = 0;
  bool anyMultiline_ = false;
  // One scan finds all secrets at once when every secret is at least 3 bytes long: windows of the
  // shortest secret's length are skipped by a shift looked up from their last two bytes.
  bool oneScan_ = false;
  size_t window_ = 0;
  std::array<uint8_t, 4096> blockShift_{};
};

}  // namespace vrk::logs
