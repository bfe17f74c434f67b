#pragma once
// The three Lua scripts. Each runs atomically in Redis; the text is sent with every call.
// KEYS[1] is the key; times are milliseconds from the caller's clock, sent as decimal text.
// The scripts share their trimming, counting and recording, so each is joined from the parts
// below when compiled: one text per part, and the texts Redis receives are whole scripts.
#include <array>
#include <cstddef>
#include <string_view>

namespace kivaro::ratelimit::scripts {
namespace parts {

template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto chars = [] {
    std::array<char, (Parts.size() + ...)> out{};
    std::size_t n = 0;
    for (std::string_view p : {Parts...})
      for (char c : p) out[n++] = c;
    return out;
  }();
  static constexpr std::string_view text{chars.data(), chars.size()};
};
template <const std::string_view&... Parts>
inline constexpr std::string_view kJoin = Joined<Parts...>::text;

inline constexpr std::string_view kKey = R"lua(
local key = KEYS[1]
)lua";

// ARGV: now, window, limit. Drops the events older than the window; when `limit` remain,
// returns the wait until the oldest leaves it, in whole seconds and at least one.
inline constexpr std::string_view kTrimAndWait = R"lua(local now = tonumber(ARGV[1])
local window = tonumber(ARGV[2])
local limit = tonumber(ARGV[3])
redis.call('ZREMRANGEBYSCORE', key, '-inf', string.format('%d', now - window))
local count = redis.call('ZCARD', key)
if count >= limit then
  local oldest = redis.call('ZRANGE', key, 0, 0, 'WITHSCORES')
  if oldest[1] and oldest[2] then
    local wait = math.ceil((tonumber(oldest[2]) + window - now) / 1000)
    if wait < 1 then wait = 1 end
    return string.format('%d', wait)
  end
  return string.format('%d', math.ceil(window / 1000))
end
)lua";

// Adds the event at ARGV[1] (now) as the member named by the ARGV index between the two halves,
// and keeps the key for one window (ARGV[2]) past it.
inline constexpr std::string_view kAddMemberArg = "redis.call('ZADD', key, ARGV[1], ARGV[";
inline constexpr std::string_view kAddAndExpire = R"lua(])
redis.call('PEXPIRE', key, ARGV[2])
)lua";

inline constexpr std::string_view kArg3 = "3";
inline constexpr std::string_view kArg4 = "4";
inline constexpr std::string_view kOK = R"lua(return 'OK'
)lua";

}  // namespace parts

// ARGV: now, window, limit, member. "OK" when counted, else the wait in whole seconds.
inline constexpr std::string_view kAllow =
    parts::kJoin<parts::kKey, parts::kTrimAndWait, parts::kAddMemberArg, parts::kArg4,
                 parts::kAddAndExpire, parts::kOK>;

// ARGV: now, window, limit. Trims and compares like kAllow but adds nothing.
inline constexpr std::string_view kCheck =
    parts::kJoin<parts::kKey, parts::kTrimAndWait, parts::kOK>;

// ARGV: now, window, member. Adds one event; old events are left for the next trim.
inline constexpr std::string_view kRecord =
    parts::kJoin<parts::kKey, parts::kAddMemberArg, parts::kArg3, parts::kAddAndExpire, parts::kOK>;

}  // namespace kivaro::ratelimit::scripts
