#pragma once
// The time formats the service writes. All take a system_clock instant.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kivaro::timefmt {

using Clock = std::chrono::system_clock;
// Microseconds: what PostgreSQL keeps, and wide enough to hold year 1.
using Time = std::chrono::time_point<Clock, std::chrono::microseconds>;
inline Time Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

// "2006-01-02T15:04:05.000-07:00": local time, exactly three fractional digits, local offset
// ("Z" when the local zone is UTC).
std::string RFC3339Millis(Time t);
// Local time with fractional seconds (to microseconds), trailing zeros (and a bare ".") removed.
std::string RFC3339NanoLocal(Time t);
// UTC, "Z" suffix, fractional digits trimmed as above; the zero instant reads
// "0001-01-01T00:00:00Z".
std::string RFC3339NanoUTC(Time t);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string IMFFixdate(Time t);
// Accepts "YYYY-MM-DD[T ]HH:MM:SS[.frac](Z|±HH[:MM])", the forms PostgreSQL and RFC 3339 use.
[[nodiscard]] std::optional<Time> ParseTimestamp(std::string_view text);
// Parses an IMF-fixdate as sent in HTTP headers.
[[nodiscard]] std::optional<Time> ParseIMFFixdate(std::string_view text);
// "30d", "24h", "90m", "45s", "2w": a whole number and one unit, at most a century. nullopt when
// malformed.
[[nodiscard]] std::optional<std::chrono::seconds> ParseAge(std::string_view s);
// "0001-01-01T00:00:00Z" as an instant.
Time ZeroTime();
bool IsZero(Time t);

}  // namespace kivaro::timefmt
