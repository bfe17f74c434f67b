#include "seal/sealer.hpp"

#include "common/encoding.hpp"
#include "seal/canonical.hpp"
#include "seal/store.hpp"

namespace kivaro::seal {
namespace {

// Any fixed key serves: it only has to be the same for every instance.
constexpr std::string_view kTryLock = "SELECT pg_try_advisory_lock(7310595611427770818)";
constexpr std::string_view kUnlock = "SELECT pg_advisory_unlock(7310595611427770818)";
constexpr std::chrono::seconds kRoundTimeout{30};

}  // namespace

Sealer::Sealer(std::shared_ptr<postgres::Pool> pool, const logging::Logger& log, SealerOptions opts)
    : pool_(std::move(pool)), log_(log), opts_(std::move(opts)) {}

Sealer::~Sealer() { Stop(); }

// Events are written as they always were, so their ids are taken from the identity when each
// insert runs but become visible only when its transaction commits: a lower id can appear after
// a higher one was read. A seal therefore covers only ids that were already taken `settle` ago
// (the sequence's position, remembered at each round): every transaction that took one of them
// has ended by then, as every writer's statement is bound by a deadline no longer than that,
// and the service writes events only in single-statement transactions. Should one still commit
// later, its event lies below a seal that does not list it, and verification names it.
Result<std::int64_t> Sealer::Tick(const Context& ctx) {
  const Store store(*pool_);
  auto assigned = store.LastAssignedID(ctx);
  if (!assigned) return std::unexpected(assigned.error());
  const auto now = std::chrono::steady_clock::now();
  seen_.emplace_back(now, *assigned);
  std::optional<std::int64_t> bound;
  while (!seen_.empty() && now - seen_.front().first >= opts_.settle) {
    bound = seen_.front().second;
    seen_.pop_front();
  }
  auto locked = pool_->QueryRow(kTryLock, {}, ctx);
  if (!locked) return Wrap(locked.error(), "audit seal lock");
  std::int64_t made = 0;
  auto held = *locked ? (*locked)->Bool(0) : Result<bool>(false);
  if (!held) return Wrap(held.error(), "audit seal lock");
  if (*held) {
    auto sealed = sealUpTo(ctx, bound.value_or(0));
    (void)pool_->QueryRow(kUnlock, {}, ctx);
    if (!sealed) return std::unexpected(sealed.error());
    made = *sealed;
  }
  auto last = store.Last(ctx);
  if (!last) return std::unexpected(last.error());
  auto unsealed = store.CountAfter(ctx, *last ? (*last)->LastID : 0);
  if (!unsealed) return std::unexpected(unsealed.error());
  unsealed_.store(*unsealed);
  return made;
}

Result<std::int64_t> Sealer::sealUpTo(const Context& ctx, std::int64_t bound) {
  const Store store(*pool_);
  if (!key_) {
    auto key = store.EnsureKey(ctx, opts_.storage_key);
    if (!key) return std::unexpected(key.error());
    key_ = std::move(*key);
  }
  std::int64_t made = 0;
  while (true) {
    auto last = store.Last(ctx);
    if (!last) return std::unexpected(last.error());
    const std::int64_t after = *last ? (*last)->LastID : 0;
    if (bound <= after) break;
    auto events = store.Events(ctx, after, bound, opts_.max_events);
    if (!events) return std::unexpected(events.error());
    if (events->empty()) break;
    Seal s;
    s.ID = *last ? (*last)->ID + 1 : 1;
    s.FirstID = after + 1;
    s.LastID = events->back().ID;
    s.Events = static_cast<std::int64_t>(events->size());
    s.PrevHash = *last ? (*last)->Hash : GenesisHash();
    s.Hash = s.PrevHash;
    s.Digests.reserve(events->size() * DigestEntryBytes);
    for (const auto& e : *events) {
      const std::string d = Digest(e);
      s.Hash = Chain(s.Hash, d);
      s.Digests += DigestEntry(e.ID, d);
    }
    s.SealedAt = timefmt::Now();
    auto sig = Sign(*key_, Message(s));
    if (!sig) return std::unexpected(sig.error());
    s.Signature = std::move(*sig);
    auto id = store.Insert(ctx, s);
    if (!id && id.error().is(ErrRaced)) break;
    if (!id) return std::unexpected(id.error());
    ++made;
    made_.fetch_add(1);
    // The log store holds a copy of every seal: a rewrite of the table must reach it too.
    log_.Info("audit sealed", {{"seal", *id},
                               {"first_id", s.FirstID},
                               {"last_id", s.LastID},
                               {"events", s.Events},
                               {"hash", encoding::HexEncode(s.Hash)}});
    if (s.Events < opts_.max_events) break;
  }
  return made;
}

void Sealer::Start() {
  thread_ = std::thread([this] {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      lk.unlock();
      if (auto r = Tick(Context::WithTimeout(kRoundTimeout)); !r)
        log_.Warn("audit sealing failed", {{"error", r.error()}});
      lk.lock();
      wake_.wait_for(lk, opts_.interval, [this] { return stopping_; });
    }
  });
}

void Sealer::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kivaro::seal
