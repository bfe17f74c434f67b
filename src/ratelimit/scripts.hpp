#pragma once
// The limiter's Lua scripts. Each runs atomically in Redis, called by its digest (the text goes
// only to a server that does not have it yet).
// KEYS are the budgets' keys; times are milliseconds from the caller's clock, sent as decimal text.
// A refusal's mark is a key derived from a budget's, not passed in KEYS: these scripts need one
// Redis server rather than a cluster.
#include <string>
#include <string_view>

namespace kivaro::ratelimit::scripts {

// The reserve step as a function over the budgets' keys (limits from ARGV[4] on), answering the
// reply and whether the event was added; the start of every script that reserves. With it:
// `budgetKeys()`, every key but the last, for the scripts whose last key is not a budget; and
// `reserveBeside(value, keys)`, which reserves for a value already in hand and answers {value,
// reserve's reply}, or {value, error text} when the reservation failed, so that a budget's own
// error never loses the value.
inline constexpr std::string_view kReserveFunction = R"lua(
local function budgetKeys()
  local keys = {}
  for i = 1, #KEYS - 1 do keys[i] = KEYS[i] end
  return keys
end
local function reserve(keys)
  local now = tonumber(ARGV[1])
  local window = tonumber(ARGV[2])
  local left = {0}
  for i, key in ipairs(keys) do
    local limit = tonumber(ARGV[3 + i])
    redis.call('ZREMRANGEBYSCORE', key, '-inf', string.format('%d', now - window))
    local count = redis.call('ZCARD', key)
    if count >= limit then
      local wait = math.ceil(window / 1000)
      local oldest = redis.call('ZRANGE', key, 0, 0, 'WITHSCORES')
      if oldest[1] and oldest[2] then
        wait = math.ceil((tonumber(oldest[2]) + window - now) / 1000)
        if wait < 1 then wait = 1 end
      end
      -- Marked for one window, so that only the first refusal is reported as such.
      local first = redis.call('SET', 'refused:' .. key, '1', 'NX', 'PX', ARGV[2]) and 1 or 0
      return {i, wait, first}, false
    end
    left[i + 1] = limit - count - 1
  end
  for _, key in ipairs(keys) do
    redis.call('ZADD', key, ARGV[1], ARGV[3])
    redis.call('PEXPIRE', key, ARGV[2])
  end
  return left, true
end
local function reserveBeside(value, keys)
  local done, left = pcall(reserve, keys)
  if not done then
    if type(left) == 'table' and left.err then return {value, left.err} end
    return {value, tostring(left)}
  end
  return {value, left}
end
)lua";

// ARGV: now, window, member, then one limit per key. Drops each key's events older than the
// window and counts the rest; when a key holds its limit, returns {its 1-based index, the wait
// until its oldest event leaves the window in whole seconds, at least one, 1 when this is the
// key's first refusal in a window (marked under "refused:" + the key for one window) else 0}
// and adds nothing.
// Otherwise adds the event `member` to every key, keeps each key a window past it, and returns
// {0, then per key what is left of its limit after this event}. Checking and adding in one
// script is what stops a burst of concurrent callers from all passing the check.
inline const std::string kReserve = std::string(kReserveFunction) + "return (reserve(KEYS))\n";

// KEYS are the budgets' keys and then a value to take; ARGV as for kReserve. Reserves as kReserve
// does and, once admitted, GETDELs the value: {kReserve's reply, the value or nil}. A refusal
// takes nothing and answers kReserve's refusal alone.
inline const std::string kReserveTake = std::string(kReserveFunction) + R"lua(
local left, admitted = reserve(budgetKeys())
if not admitted then return {left} end
return {left, redis.call('GETDEL', KEYS[#KEYS])}
)lua";

// KEYS: one value to take. ARGV as for kReserve (one limit per budget), then one key prefix per
// budget, then the name of a member of the value. GETDELs the value and, when it is a JSON object
// whose member is a non-empty string, reserves as kReserve does against each prefix with that
// string appended, in the same atomic step. Returns nil when there was no value; {value} when it
// names nothing to reserve against; {value, kReserve's reply}; or {value, error text} when the
// reservation failed, so that the value taken is never lost to a budget's error. The budgets'
// keys are built here, from the value, so this needs one Redis server rather than a cluster.
inline const std::string kTakeReserve = std::string(kReserveFunction) + R"lua(
local value = redis.call('GETDEL', KEYS[1])
if not value then return false end
local n = (#ARGV - 4) / 2
local parsed, doc = pcall(cjson.decode, value)
local subject = parsed and type(doc) == 'table' and doc[ARGV[#ARGV]]
if n < 1 or type(subject) ~= 'string' or subject == '' then return {value} end
local keys = {}
for i = 1, n do keys[i] = ARGV[3 + n + i] .. subject end
return reserveBeside(value, keys)
)lua";

// KEYS are the budgets' keys and then a value to read; ARGV as for kReserve. Reads the value and,
// when there is one, reserves as kReserve does: {the value, kReserve's reply}, or {the value,
// error text} when the reservation failed. Nil when there is no value (nothing reserved).
inline const std::string kReadReserve = std::string(kReserveFunction) + R"lua(
local value = redis.call('GET', KEYS[#KEYS])
if not value then return false end
return reserveBeside(value, budgetKeys())
)lua";

// KEYS are the budgets' keys and then a claim; ARGV: member, the claim's time to live in seconds.
// SETs the claim NX; a fresh one takes the event back out of every budget, as kRelease does.
// Returns 1 for a fresh claim, else 0 (the event stands).
inline constexpr std::string_view kClaimReleasing = R"lua(
if redis.call('SET', KEYS[#KEYS], '1', 'NX', 'EX', ARGV[2]) then
  for i = 1, #KEYS - 1 do redis.call('ZREM', KEYS[i], ARGV[1]) end
  return 1
end
return 0
)lua";

// KEYS are the budgets' keys, then a claim, then optionally a key to delete; ARGV: member, the
// claim's time to live in seconds, the number of budgets. Takes the event back as kRelease does,
// SETs the claim (a claim made before stays claimed) and deletes the last key when there is one.
inline constexpr std::string_view kReleaseClaiming = R"lua(
local n = tonumber(ARGV[3])
for i = 1, n do redis.call('ZREM', KEYS[i], ARGV[1]) end
redis.call('SET', KEYS[n + 1], '1', 'EX', ARGV[2])
if #KEYS > n + 1 then redis.call('DEL', KEYS[n + 2]) end
return 'OK'
)lua";

// ARGV: member. Takes the event back from every key; a key that no longer holds it is no error.
inline constexpr std::string_view kRelease = R"lua(
for _, key in ipairs(KEYS) do
  redis.call('ZREM', key, ARGV[1])
end
return 'OK'
)lua";

}  // namespace kivaro::ratelimit::scripts
