#pragma once
// The three Lua scripts. Each runs atomically in Redis; the text is sent with every call.
// KEYS[1] is the key; times are milliseconds from the caller's clock, sent as decimal text.
#include <string_view>

namespace kivaro::ratelimit::scripts {

// ARGV: now, window, limit, member. "OK" when counted, else the wait in whole seconds.
inline constexpr std::string_view kAllow = R"lua(
local key = KEYS[1]
local now = tonumber(ARGV[1])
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
redis.call('ZADD', key, ARGV[1], ARGV[4])
redis.call('PEXPIRE', key, ARGV[2])
return 'OK'
)lua";

// ARGV: now, window, limit. Trims and compares like kAllow but adds nothing.
inline constexpr std::string_view kCheck = R"lua(
local key = KEYS[1]
local now = tonumber(ARGV[1])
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
return 'OK'
)lua";

// ARGV: now, window, member. Adds one event; old events are left for the next trim.
inline constexpr std::string_view kRecord = R"lua(
local key = KEYS[1]
redis.call('ZADD', key, ARGV[1], ARGV[3])
redis.call('PEXPIRE', key, ARGV[2])
return 'OK'
)lua";

}  // namespace kivaro::ratelimit::scripts
