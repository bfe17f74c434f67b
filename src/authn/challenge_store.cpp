/*
 * Stores the state of a ceremony in Redis between its two halves. Put serialises the state and
 * writes it with a lifetime; Get removes it in the same step as reading it, so it can be taken
 * once. Both build the key through ChallengeKey, so a state is found only under the kind it was
 * stored with.
 */
#include "authn/challenge_store.hpp"

#include "authn/errors.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "redis/client.hpp"

namespace kivaro::authn {

std::string ChallengeKey(std::string_view kind, std::string_view txnID) {
  std::string k = "webauthn:";
  k += kind;
  k += ':';
  k += txnID;
  return k;
}

Result<std::string> NewTxnID() {
  auto b = crypto::RandomBytes(txnIDBytes);
  if (!b) return Up(b);
  return encoding::HexEncode(*b);
}

Status ChallengeStore::Put(const Context&, std::string_view kind, std::string_view txnID,
                           const CeremonyState& state) const {
  // Marshalling comes first, so a state that cannot be serialised is reported as such even without
  // a client.
  auto value = MarshalState(state);
  if (!value) return Up(value, "marshal session");
  if (!rdb_) return Wrap(Error::Fail("no redis client"), "redis set");
  auto r = rdb_->SetEX(ChallengeKey(kind, txnID), *value, ChallengeTTL);
  if (!r) return Up(r, "redis set");
  return {};
}

Result<CeremonyState> ChallengeStore::Get(const Context&, std::string_view kind,
                                          std::string_view txnID) const {
  if (!rdb_) return Wrap(Error::Fail("no redis client"), "redis getdel");
  auto r = rdb_->GetDel(ChallengeKey(kind, txnID));
  if (!r) return Up(r, "redis getdel");
  // The call succeeded but the key held nothing: never stored, expired or already taken.
  if (!*r) return Unexpected(ErrChallengeNotFound);
  auto s = UnmarshalState(**r);
  if (!s) return Up(s, "unmarshal session");
  return s;
}

}  // namespace kivaro::authn
