/*
 * Reads and writes the audit key, the seals and the events in PostgreSQL, and loads a trail for
 * checking. The sealer extends the chain with EnsureKey, Last, Events and Insert; Load puts a
 * trail together from Before, Seals and Events. Nothing is kept between calls, and the methods
 * open no transaction around their statements, so callers must allow for rows added between two
 * reads. Finding no row is mostly an ordinary answer, an empty optional or zero, and is kept apart
 * from a failed query.
 */
#include "seal/store.hpp"

#include <limits>

namespace kivaro::seal {
namespace {

using postgres::Param;

// scanSeal reads these by position, 0 to 8, so the order here and there must change together.
constexpr std::string_view kSealColumns =
    "id, first_id, last_id, events, prev_hash, hash, sealed_at, digests, signature";
// The lower bound is left out and the upper one included: after 5 up to 10 gives ids 6 to 10. The
// order matters as well as the limit, since callers chain the events in it and go on from the last
// id returned.
constexpr std::string_view kEvents =
    "SELECT id, user_id, type, ip, user_agent, ok, detail, created_at FROM auth_events "
    "WHERE id > $1 AND id <= $2 ORDER BY id LIMIT $3";

Result<Seal> scanSeal(const postgres::Row& r) {
  Seal s;
  auto id = r.Int(0), first = r.Int(1), last = r.Int(2), n = r.Int(3);
  auto prev = r.Bytes(4), hash = r.Bytes(5);
  auto at = r.Time(6);
  auto digests = r.Bytes(7), sig = r.Bytes(8);
  if (!id || !first || !last || !n || !prev || !hash || !at || !digests || !sig)
    return Fail("malformed seal row");
  // Filled by position, so this depends on the order in which Seal declares its fields.
  return Seal{*id, *first, *last, *n, std::move(*prev), std::move(*hash), *at,
              std::move(*digests), std::move(*sig)};
}

// One malformed row fails the whole read, so a damaged seal is not quietly left out of the trail.
Result<std::vector<Seal>> scanSeals(const Result<std::vector<postgres::Row>>& rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<Seal> out;
  for (const auto& r : *rows) {
    auto s = scanSeal(r);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::optional<Seal>> oneSeal(const Result<std::vector<postgres::Row>>& rows) {
  auto seals = scanSeals(rows);
  if (!seals) return std::unexpected(seals.error());
  if (seals->empty()) return std::optional<Seal>();
  return std::optional<Seal>(std::move(seals->front()));
}

// No row and NULL both count as 0, but a value that cannot be read stays an error.
Result<std::int64_t> oneInt(const Result<std::optional<postgres::Row>>& row) {
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->IsNull(0)) return 0;
  return (*row)->Int(0);
}

}  // namespace

// Reads the key, and if there is none stores a new one and goes round again to read it. The pair
// just made is not returned directly, because another instance's insert may have won and this one
// would then sign with a key that is not in the table. A stored key that does not open is an
// error, not a reason to make another.
Result<KeyPair> Store::EnsureKey(const Context& ctx, std::string_view storageKey) const {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto row = pool_.QueryRow("SELECT public_key, private_key FROM audit_keys WHERE id = 1", {}, ctx);
    if (!row) return Wrap(row.error(), "load audit key");
    if (*row) {
      auto pub = (*row)->Bytes(0);
      auto stored = (*row)->Text(1);
      if (!pub || !stored) return Fail("load audit key: malformed row");
      auto priv = OpenPrivate(storageKey, *stored);
      if (!priv) return Wrap(priv.error(), "load audit key");
      return KeyPair{std::move(*pub), std::move(*priv)};
    }
    auto made = GenerateKey();
    if (!made) return std::unexpected(made.error());
    auto stored = SealPrivate(storageKey, made->Private);
    if (!stored) return std::unexpected(stored.error());
    // Two instances starting on an empty table: the first insert wins and both read it back.
    auto n = pool_.Exec(
        "INSERT INTO audit_keys (id, public_key, private_key) VALUES (1, $1, $2) "
        "ON CONFLICT (id) DO NOTHING",
        {Param::Bytes(made->Public), Param::Text(*stored)}, ctx);
    if (!n) return Wrap(n.error(), "store audit key");
  }
  return Fail("load audit key: none after storing one");
}

Result<std::string> Store::PublicKey(const Context& ctx) const {
  auto row = pool_.QueryRow("SELECT public_key FROM audit_keys WHERE id = 1", {}, ctx);
  if (!row) return Wrap(row.error(), "load audit key");
  // Passed on without wrapping, so a caller can tell "no key yet" from a failed read.
  if (!*row) return std::unexpected(Error(ErrNoKey));
  auto pub = (*row)->Bytes(0);
  if (!pub) return Wrap(pub.error(), "load audit key");
  return pub;
}

Result<std::optional<Seal>> Store::Last(const Context& ctx) const {
  auto s = oneSeal(pool_.Query("SELECT " + std::string(kSealColumns) +
                                   " FROM audit_seals ORDER BY last_id DESC LIMIT 1",
                               {}, ctx));
  if (!s) return Wrap(s.error(), "load last seal");
  return s;
}

// The bound is inclusive, so Load gets back the seal it starts from as well; 0 gives every seal.
Result<std::vector<Seal>> Store::Seals(const Context& ctx, std::int64_t fromLastID) const {
  auto s = scanSeals(pool_.Query("SELECT " + std::string(kSealColumns) +
                                     " FROM audit_seals WHERE last_id >= $1 ORDER BY last_id",
                                 {Param::Int(fromLastID)}, ctx));
  if (!s) return Wrap(s.error(), "load seals");
  return s;
}

// Strictly before: with seals ending at 5 and 10, id 7 finds the one ending at 5, and so does id
// 10.
Result<std::optional<Seal>> Store::Before(const Context& ctx, std::int64_t id) const {
  auto s = oneSeal(pool_.Query("SELECT " + std::string(kSealColumns) +
                                   " FROM audit_seals WHERE last_id < $1 ORDER BY last_id DESC LIMIT 1",
                               {Param::Int(id)}, ctx));
  if (!s) return Wrap(s.error(), "load seals");
  return s;
}

Result<std::optional<std::int64_t>> Store::FirstIDSince(const Context& ctx, timefmt::Time t) const {
  auto row = pool_.QueryRow("SELECT min(id) FROM auth_events WHERE created_at >= $1",
                            {Param::Time(t)}, ctx);
  if (!row) return Wrap(row.error(), "find first event");
  // min() over no rows still answers one row, holding NULL, so both forms mean that no event is
  // that recent.
  if (!*row || (*row)->IsNull(0)) return std::optional<std::int64_t>();
  auto id = (*row)->Int(0);
  if (!id) return Wrap(id.error(), "find first event");
  return std::optional<std::int64_t>(*id);
}

Result<std::vector<Event>> Store::Events(const Context& ctx, std::int64_t after, std::int64_t upto,
                                         std::int64_t limit) const {
  auto rows = pool_.Query(kEvents, {Param::Int(after), Param::Int(upto), Param::Int(limit)}, ctx);
  if (!rows) return Wrap(rows.error(), "load audit events");
  std::vector<Event> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    Event e;
    auto id = r.Int(0);
    auto type = r.Text(2), ip = r.Text(3), ua = r.Text(4);
    auto ok = r.Bool(5);
    auto detail = r.Text(6);
    auto at = r.Time(7);
    if (!id || !type || !ip || !ua || !ok || !detail || !at)
      return Fail("load audit events: malformed row");
    e.ID = *id;
    // A NULL user stays unset instead of becoming 0, since the two are encoded differently and the
    // digest would not match.
    if (!r.IsNull(1)) {
      auto user = r.Int(1);
      if (!user) return Fail("load audit events: malformed row");
      e.UserID = *user;
    }
    e.Type = std::move(*type);
    e.IP = std::move(*ip);
    e.UserAgent = std::move(*ua);
    e.OK = *ok;
    e.Detail = std::move(*detail);
    e.CreatedAt = *at;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::int64_t> Store::Insert(const Context& ctx, const Seal& s) const {
  auto row = pool_.QueryRow(
      "INSERT INTO audit_seals (id, first_id, last_id, events, prev_hash, hash, sealed_at, digests, "
      "signature) VALUES ($9, $1, $2, $3, $4, $5, $6, $7, $8) RETURNING id",
      {Param::Int(s.FirstID), Param::Int(s.LastID), Param::Int(s.Events), Param::Bytes(s.PrevHash),
       Param::Bytes(s.Hash), Param::Time(s.SealedAt), Param::Bytes(s.Digests),
       Param::Bytes(s.Signature), Param::Int(s.ID)},
      ctx);
  // 23505 is PostgreSQL's code for a unique violation: another sealer stored its seal first. The
  // sealer takes ErrRaced as the end of its round, not as a failure.
  if (!row && row.error().has_code("23505")) return std::unexpected(Error(ErrRaced));
  auto id = oneInt(row);
  if (!id) return Wrap(id.error(), "store seal");
  return id;
}

Result<std::int64_t> Store::LastAssignedID(const Context& ctx) const {
  // Read outside any snapshot: it counts ids taken by transactions not yet committed.
  auto n = oneInt(pool_.QueryRow(
      "SELECT pg_sequence_last_value(pg_get_serial_sequence('auth_events', 'id'))", {}, ctx));
  if (!n) return Wrap(n.error(), "read audit event sequence");
  return n;
}

Result<std::int64_t> Store::CountAfter(const Context& ctx, std::int64_t id) const {
  auto n = oneInt(pool_.QueryRow("SELECT count(*) FROM auth_events WHERE id > $1",
                                 {Param::Int(id)}, ctx));
  if (!n) return Wrap(n.error(), "count unsealed events");
  return n;
}

Result<Trail> Load(const Store& store, const Context& ctx, const Since& since) {
  constexpr std::int64_t kPage = 10000;
  std::optional<std::int64_t> from = since.ID;
  // A time takes precedence over an id when both are given.
  if (since.At) {
    auto first = store.FirstIDSince(ctx, *since.At);
    if (!first) return std::unexpected(first.error());
    // With no event that recent, the highest possible id makes Before pick the newest seal, so
    // only that seal and the events above it are loaded.
    from = first->value_or(std::numeric_limits<std::int64_t>::max());
  }
  std::int64_t after = 0, fromLastID = 0;
  if (from) {
    auto start = store.Before(ctx, *from);
    if (!start) return std::unexpected(start.error());
    // The same id bounds both reads, but Seals includes it and Events does not, so the starting
    // seal comes without its events. If no seal ends before the asked id, both stay 0 and the
    // whole trail is loaded.
    if (*start) after = fromLastID = (*start)->LastID;
  }
  Trail t;
  // Seals are read before events. A seal added in between only leaves its events looking unsealed;
  // the other way round, it could list events that had not been loaded.
  auto seals = store.Seals(ctx, fromLastID);
  if (!seals) return std::unexpected(seals.error());
  t.Seals = std::move(*seals);
  while (true) {
    auto page = store.Events(ctx, after, std::numeric_limits<std::int64_t>::max(), kPage);
    if (!page) return std::unexpected(page.error());
    if (page->empty()) break;
    // The next page starts above this id, so rows added meanwhile cannot shift the pages as an
    // offset would.
    after = page->back().ID;
    for (auto& e : *page) t.Events.push_back(std::move(e));
    // A short page is the last one. When the count is an exact multiple of the page size, one more
    // query comes back empty and ends the loop above.
    if (static_cast<std::int64_t>(page->size()) < kPage) break;
  }
  return t;
}

}  // namespace kivaro::seal
