// Text rules shared by every command: quoting, trimming, duration text and the parsers for
// booleans, integers, floats and durations.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vrk {

using Duration = std::chrono::nanoseconds;

// Double-quoted text with backslash escapes (the %q form used in every message).
std::string Quote(std::string_view s);

// Trims Unicode white space (ASCII space, \t \n \v \f \r, U+0085, U+00A0 and the other
// White_Space characters) at both ends.
std::string_view TrimSpace(std::string_view s);
// Trims every byte found in `cutset` at both ends.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view needle);
std::string ToLower(std::string_view s);  // ASCII letters only
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits at runs of Unicode white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Duration text: "0s", "250ms", "1.5µs", "1.234s", "2m5s", "1h0m0s", negative with "-".
std::string FormatDuration(Duration d);
// Rounds to the nearest millisecond (halves away from zero) before formatting; used for elapsed
// times of builds, stages, jobs and steps.
Duration RoundToMillisecond(Duration d);

// Duration input: "300ms", "1.5h", "2h45m", "-1m", "0". Returns nullopt when invalid or out of range.
std::optional<Duration> ParseDuration(std::string_view s);
// Exactly 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view s);
// Decimal integer: optional sign then decimal digits, within the signed 64-bit range.
std::optional<int64_t> ParseInt64(std::string_view s);
// Integer literal forms accepted by integer flags: sign, 0x/0o/0b/leading-0 octal, underscores
// between digits.
std::optional<int64_t> ParseIntLiteral(std::string_view s);
// 64-bit float: decimal or hexadecimal notation with optional sign and exponent, digits optionally
// grouped by single underscores, or inf/infinity/nan in any case, optionally signed.
std::optional<double> ParseFloat(std::string_view s);

// UTF-8 helpers.
bool IsValidUtf8(std::string_view s);
// Replaces each invalid byte with U+FFFD.
std::string ToValidUtf8(std::string_view s);

// A JSON parser's message fit to show: the library's "[json.exception...] " tag dropped and the
// quoted input it read ("last read: '...'", which can be a whole multi-megabyte string) cut to a
// short excerpt, so no error ever carries more than a line of the input.
std::string JsonParseMessage(std::string_view what);

}  // namespace vrk
