// Clock and RFC 3339 times in UTC.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vrk {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

Time Now();
// "2025-03-14T09:15:02.123456789Z": up to nine fraction digits, trailing zeros (and a bare ".")
// dropped. A zero Time writes "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);
// Whole seconds: "2025-03-14T09:15:02Z".
std::string FormatRFC3339(Time t);
// Accepts both forms above and numeric offsets ("+02:00"); the result is in UTC.
std::optional<Time> ParseRFC3339(std::string_view s);
// The zero time (year 1), used for "no time" in records. Nanosecond time points only reach back to
// about 1678, so Time::min() stands for year 1: it formats as "0001-01-01T00:00:00Z" and that text
// parses back to it. Other instants outside the nanosecond range do not parse.
Time ZeroTime();
bool IsZero(Time t);
// "YYYYMMDD-HHMMSS" in UTC (backup file names).
std::string FormatCompactUTC(Time t);

}  // namespace vrk
