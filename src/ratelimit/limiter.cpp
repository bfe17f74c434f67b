/*
 * Counts events against budgets by running Redis scripts, and puts that check in front of HTTP
 * handlers. The reserving calls share one argument list from reserveArgs and one reply reader,
 * parseReservation. An admitted reservation carries the member that names its event in Redis, and
 * the releasing calls need it back together with the budgets it was counted against. A Limiter
 * holds only a pointer to the client, so the client must outlive it and its copies.
 */
#include "ratelimit/limiter.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "http/response.hpp"
#include "ratelimit/scripts.hpp"

namespace kivaro::ratelimit {

namespace {

// Wall clock time, because a steady clock's readings could not be compared between the processes
// that share the keys.
std::string nowMillis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Keeps the budgets' order, which ties each key to its limit and to its place in the reply.
std::vector<std::string> keysOf(const std::vector<Budget>& budgets) {
  std::vector<std::string> keys;
  keys.reserve(budgets.size());
  for (const auto& b : budgets) keys.push_back(b.key);
  return keys;
}

// The reserve step's arguments: now, the window, the event's member, then one limit per budget.
// A fresh member per event, so events in the same millisecond are all counted.
struct ReserveArgs {
  std::string member;
  std::vector<std::string> args;
};
Result<ReserveArgs> reserveArgs(const std::vector<Budget>& budgets,
                                std::chrono::milliseconds window) {
  // Without a member nothing is sent to Redis, so a failure here counts no event.
  auto member = crypto::NewUUIDv4();
  if (!member) return Up(member);
  // The member is kept beside the arguments as well, for the caller to hand out after admission.
  // Limits of 5 and 100 over a minute give {now, 60000, member, 5, 100}.
  ReserveArgs out{.member = *member, .args = {nowMillis(), std::to_string(window.count()), *member}};
  for (const auto& b : budgets) out.args.push_back(std::to_string(b.limit));
  return out;
}

// A reserving script's reply, and the member its reservation carries when admitted.
struct Evaluated {
  redis::Reply reply;
  std::string member;
};
// Runs `script` over the budgets' keys and then `lastKey`, with the reserve step's arguments
// followed by `more`.
Result<Evaluated> evalReserving(const redis::Client& rdb, const std::string& script,
                                const std::vector<Budget>& budgets,
                                std::chrono::milliseconds window, std::string_view lastKey,
                                std::vector<std::string> more, std::string_view context) {
  auto a = reserveArgs(budgets, window);
  if (!a) return Up(a, context);
  for (auto& m : more) a->args.push_back(std::move(m));
  auto keys = keysOf(budgets);
  // The extra key goes last, so the budget keys keep the same positions as their limits.
  keys.emplace_back(lastKey);
  auto reply = rdb.Eval(script, keys, a->args);
  if (!reply) return Up(reply, context);
  return Evaluated{.reply = std::move(*reply), .member = std::move(a->member)};
}

}  // namespace

// With two budgets, {0, 4, 99} is admitted with room for 4 and 99 more, while {2, 30, 1} is
// refused by the second budget (spent = 1) for 30 seconds, as its first refusal.
Result<Reservation> parseReservation(const redis::Reply& reply, std::size_t budgets) {
  const auto* arr = reply.Arr();
  const auto bad = [] { return Fail("unexpected reply"); };
  if (!arr || arr->empty()) return bad();
  // Every entry is checked up front, since the code below dereferences Int() without looking
  // again.
  for (const auto& r : *arr)
    if (!r.Int()) return bad();
  const std::int64_t first = *(*arr)[0].Int();
  Reservation out;
  if (first == 0) {
    if (arr->size() != budgets + 1) return bad();
    for (std::size_t i = 1; i < arr->size(); ++i) out.left.push_back(*(*arr)[i].Int());
    return out;
  }
  // The index counts from one and must name a given budget. A wait below one second is rejected
  // because a zero wait would read as admitted.
  if (arr->size() != 3 || first < 1 || static_cast<std::size_t>(first) > budgets ||
      *(*arr)[1].Int() < 1)
    return bad();
  out.spent = static_cast<std::size_t>(first - 1);
  out.wait = std::chrono::seconds(*(*arr)[1].Int());
  out.firstRefusal = *(*arr)[2].Int() == 1;
  return out;
}

// The client bounds every call with its own I/O timeout, so the request context is not consulted.
Result<Reservation> Limiter::Reserve(const Context&, const std::vector<Budget>& budgets,
                                     std::chrono::milliseconds window) const {
  return reserve(budgets, window, "eval reserve");
}

// The common part of Reserve and Allow, which differ in the context put before their errors.
Result<Reservation> Limiter::reserve(const std::vector<Budget>& budgets,
                                     std::chrono::milliseconds window,
                                     std::string_view context) const {
  auto a = reserveArgs(budgets, window);
  if (!a) return Up(a, context);
  auto reply = rdb_->Eval(scripts::kReserve, keysOf(budgets), a->args);
  if (!reply) return Up(reply, context);
  auto r = parseReservation(*reply, budgets.size());
  if (!r) return Up(r, context);
  // A refused event was not counted, so it gets no member and a later Release does nothing.
  if (r->Admitted()) r->member = std::move(a->member);
  return r;
}

Result<Limiter::Reserved> Limiter::ReserveTake(const Context&, const std::vector<Budget>& budgets,
                                               std::chrono::milliseconds window,
                                               std::string_view takeKey) const {
  constexpr std::string_view context = "eval reserve";
  auto e = evalReserving(*rdb_, scripts::kReserveTake, budgets, window, takeKey, {}, context);
  // evalReserving has already added the context to this error.
  if (!e) return Up(e);
  const auto* arr = e->reply.Arr();
  // The reply nests the reserve step's answer as its first entry. The second entry, the value
  // taken, must be there on admission.
  if (!arr || arr->empty() || arr->size() > 2) return Fail("eval reserve: unexpected reply");
  auto r = parseReservation(arr->front(), budgets.size());
  if (!r) return Up(r, context);
  Reserved out;
  if (r->Admitted()) {
    if (arr->size() != 2) return Fail("eval reserve: unexpected reply");
    // Any entry that is not a string leaves the value absent, though the event stays reserved.
    if (const auto* v = (*arr)[1].Str()) out.value = *v;
    // With no budgets no event was counted, so there is no member to give back.
    if (!budgets.empty()) r->member = std::move(e->member);
  }
  out.reservation = std::move(*r);
  return out;
}

namespace {

// A script's answer for a value it had and the reservation it made beside it ({value, reserve's
// reply} or {value, error text}), with `member` the event's when it was admitted.
Result<Reservation> reservedBeside(const redis::Reply& reply, const std::vector<Budget>& budgets,
                                   std::string member) {
  // Text in place of the reservation is the reserve step's own error. It fails the reservation
  // alone, and the caller still gets the value.
  if (const auto* failed = reply.Str()) return Fail("eval reserve: " + *failed);
  auto r = parseReservation(reply, budgets.size());
  if (!r) return Up(r, "eval reserve");
  if (r->Admitted() && !budgets.empty()) r->member = std::move(member);
  return r;
}

}  // namespace

Result<Limiter::Taken> Limiter::TakeReserve(const Context&, std::string_view key,
                                           std::string_view subjectMember,
                                           const std::vector<Budget>& prefixes,
                                           std::chrono::milliseconds window) const {
  constexpr std::string_view context = "eval take";
  auto a = reserveArgs(prefixes, window);
  if (!a) return Up(a, context);
  // The prefixes travel as arguments, not as keys, because the full keys depend on the value
  // found. For two budgets the order is now, window, member, two limits, two prefixes, then
  // subjectMember.
  for (const auto& b : prefixes) a->args.push_back(b.key);
  a->args.emplace_back(subjectMember);
  auto reply = rdb_->Eval(scripts::kTakeReserve, {std::string(key)}, a->args);
  if (!reply) return Up(reply, context);
  Taken out;
  if (reply->IsNil()) return out;
  const auto* arr = reply->Arr();
  if (!arr || arr->empty() || arr->size() > 2 || !arr->front().Str())
    return Fail("eval take: unexpected reply");
  out.value = *arr->front().Str();
  // A single entry means the value came without a reservation. A failed reservation is stored here
  // and does not fail the call, so callers must check it separately from the outer result.
  if (arr->size() == 2) out.reservation = reservedBeside((*arr)[1], prefixes, std::move(a->member));
  return out;
}

Result<Limiter::Read> Limiter::ReadReserve(const Context&, const std::vector<Budget>& budgets,
                                           std::chrono::milliseconds window,
                                           std::string_view readKey) const {
  auto e = evalReserving(*rdb_, scripts::kReadReserve, budgets, window, readKey, {}, "eval read");
  if (!e) return Up(e);
  Read out;
  // The reservation keeps its default here, which reads as admitted although nothing was counted;
  // look at the value first.
  if (e->reply.IsNil()) return out;
  const auto* arr = e->reply.Arr();
  if (!arr || arr->size() != 2 || !arr->front().Str()) return Fail("eval read: unexpected reply");
  out.value = *arr->front().Str();
  out.reservation = reservedBeside((*arr)[1], budgets, std::move(e->member));
  return out;
}

namespace {

// The member an event `r` carries for the release scripts: none for an event never admitted or
// reserved against no budget.
std::string memberOf(const Reservation& r) { return r.Admitted() ? r.member : std::string(); }

}  // namespace

Result<bool> Limiter::ClaimReleasing(const Context&, const std::vector<Budget>& budgets,
                                     const Reservation& r, std::string_view claimKey,
                                     std::chrono::seconds claimTTL) const {
  auto keys = keysOf(budgets);
  keys.emplace_back(claimKey);
  // A reservation that was refused or has no member sends an empty member, and the claim is still
  // attempted.
  auto reply = rdb_->Eval(scripts::kClaimReleasing, keys,
                          {memberOf(r), std::to_string(claimTTL.count())});
  if (!reply) return Up(reply, "eval claim");
  const auto* fresh = reply->Int();
  if (!fresh) return Fail("eval claim: unexpected reply");
  // One means this call made the claim; any other number means it was already there.
  return *fresh == 1;
}

Status Limiter::ReleaseClaiming(const Context&, const std::vector<Budget>& budgets,
                                const Reservation& r, std::string_view claimKey,
                                std::chrono::seconds claimTTL, std::string_view dropKey) const {
  auto keys = keysOf(budgets);
  keys.emplace_back(claimKey);
  if (!dropKey.empty()) keys.emplace_back(dropKey);
  // One or two keys follow the budget keys, so their count is sent to show where they end: two
  // budgets with a dropKey make four keys and a count of 2.
  auto reply = rdb_->Eval(scripts::kReleaseClaiming, keys,
                          {memberOf(r), std::to_string(claimTTL.count()),
                           std::to_string(budgets.size())});
  if (!reply) return Up(reply, "eval release");
  return {};
}

Status Limiter::Release(const Context&, const std::vector<Budget>& budgets,
                        const Reservation& r) const {
  // Nothing was counted in these cases, so the round trip is spared.
  if (!r.Admitted() || r.member.empty() || budgets.empty()) return {};
  auto reply = rdb_->Eval(scripts::kRelease, keysOf(budgets), {r.member});
  if (!reply) return Up(reply, "eval release");
  return {};
}

Result<std::chrono::seconds> Limiter::Allow(const Context&, std::string_view key,
                                            std::int64_t limit,
                                            std::chrono::milliseconds window) const {
  auto r = reserve({{std::string(key), limit}}, window, "eval allow");
  if (!r) return Up(r);
  // The member is dropped with the rest of the reservation, so an event counted through Allow
  // cannot be released.
  return r->wait;
}

void RespondLimited(http::Response& res, std::chrono::seconds retryAfter) {
  res.headers.Set("Retry-After", std::to_string(retryAfter.count()));
  http::PlainError(res, 429, "rate limited");
}

http::Middleware Limiter::Middleware(KeyFunc keyFn, std::int64_t limit,
                                     std::chrono::milliseconds window,
                                     const logging::Logger& log,
                                     metrics::Counter refused) const {
  // Hands back the next handler itself, so a request pays nothing for a limit that is off.
  if (limit <= 0) return [](http::Handler next) { return next; };
  // The limiter is copied into the closure, so the middleware may outlive this object, but not the
  // Redis client. The inner handler takes its own copies, since one middleware can wrap several
  // handlers.
  return [self = *this, keyFn = std::move(keyFn), limit, window, log,
          refused](http::Handler next) -> http::Handler {
    return [self, keyFn, limit, window, log, refused, next = std::move(next)](http::Request& req,
                                                                              http::Response& res) {
      const std::string key = keyFn(req);
      // No key, no limit: the request goes on uncounted.
      if (key.empty()) return next(req, res);
      auto wait = self.Allow(req.ctx, key, limit, window);
      if (!wait) {
        // Fail open: a Redis outage must not lock every caller out.
        log.Warn("ratelimit: failed (failing open)", {{"error", wait.error().message()}, {"key", key}});
        return next(req, res);
      }
      if (*wait > std::chrono::seconds(0)) {
        refused.Inc();
        // The refused request ends here, and the wrapped handler does not run.
        return RespondLimited(res, *wait);
      }
      next(req, res);
    };
  };
}

}  // namespace kivaro::ratelimit
