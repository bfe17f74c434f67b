/*
 * Runs the shared begin and take steps of a passkey ceremony. A begin gets options and state from
 * the relying party, and keep() parses the options, saves the state under a new transaction id and
 * returns the id with the options. TakeCeremony later takes the state out by kind and id, while
 * CeremonyKey gives the same key to callers that take it through the limiter. The kind chooses the
 * key space on both sides, so a begin and its finish must use the same one.
 */
#include "account/ceremony.hpp"

#include <boost/json/parse.hpp>

#include "account/errors.hpp"
#include "account/webauthn_user.hpp"
#include "authn/challenge_store.hpp"
#include "common/encoding.hpp"

namespace kivaro::account {

namespace {

// The log lines' area and, but for Add, the challenge store's key space.
std::string_view name(CeremonyKind kind) {
  switch (kind) {
    case CeremonyKind::Register: return "register";
    case CeremonyKind::Login: return "login";
    case CeremonyKind::Add: return "passkey add";
    case CeremonyKind::Discoverable: return "discoverable";
    case CeremonyKind::Recover: return "recover";
  }
  return "login";
}
// These words are part of the Redis keys: changing one, here or in name(), leaves ceremonies
// already begun under the old word impossible to finish.
std::string_view keySpace(CeremonyKind kind) {
  return kind == CeremonyKind::Add ? "add" : name(kind);
}

// The browser is told which authenticators the account has, so it does not register one twice.
void excludeCredentials(boost::json::value& options,
                        const std::vector<user::WebAuthnCredential>& creds) {
  auto* pk = options.is_object() ? options.as_object().if_contains("publicKey") : nullptr;
  // Options without a "publicKey" object are left as they are, with no list and no error.
  if (!pk || !pk->is_object()) return;
  boost::json::array list;
  for (const auto& c : creds) {
    // Credential ids are raw bytes, which JSON cannot carry, so they travel as base64url text.
    boost::json::object d{{"type", "public-key"}, {"id", encoding::Base64URLEncode(c.ID)}};
    if (!c.Transports.empty()) {
      boost::json::array t;
      for (const auto& name : c.Transports) t.emplace_back(name);
      d["transports"] = std::move(t);
    }
    list.emplace_back(std::move(d));
  }
  pk->as_object()["excludeCredentials"] = std::move(list);
}

// The options handed out and the state kept under a new transaction id.
Result<Begun> keep(const Deps& d, const Attempt& at, CeremonyKind kind, std::string_view area,
                   Result<authn::Ceremony> ceremony) {
  const std::string a(area);
  Begun out;
  boost::json::error_code ec;
  if (ceremony) out.options = boost::json::parse(ceremony->Options, ec);
  // `ec` stays clear when the ceremony itself failed, so both are tested. Either failure returns
  // before an id is made or a state saved.
  if (!ceremony || ec) {
    const std::string why = ceremony ? "options: " + ec.message() : ceremony.error().message();
    d.log.Error(a + ": begin failed", {{"error", why}});
    return Fail("begin ceremony: " + why);
  }
  auto id = authn::NewTxnID();
  if (!id) return Wrap(id.error(), "new transaction id");
  // Saved before the id is handed out, so that no caller gets an id whose state was not written.
  if (auto ok = d.authn.Challenges.Put(at.ctx, keySpace(kind), *id, ceremony->State); !ok) {
    d.log.Error(a + ": save challenge failed", {{"error", ok.error()}});
    return Wrap(ok.error(), "save challenge");
  }
  out.txnID = std::move(*id);
  return out;
}

}  // namespace

Result<Begun> BeginCeremony(const Deps& d, const Attempt& at, const user::User& u,
                            CeremonyKind kind) {
  // The read's result is passed on unchecked, since the overload below logs and wraps a failed
  // one.
  return BeginCeremony(d, at, u, d.users.ListCredentials(at.ctx, u.ID), kind);
}

Result<Begun> BeginCeremony(const Deps& d, const Attempt& at, const user::User& u,
                            const Result<std::vector<user::WebAuthnCredential>>& creds,
                            CeremonyKind kind) {
  const std::string area(name(kind));
  if (!creds) {
    d.log.Error(area + ": list credentials failed", {{"error", creds.error()}});
    return Wrap(creds.error(), "list credentials");
  }
  const authn::User rpUser = webAuthnUser(u, *creds);
  // Login alone asks for an assertion. Any other kind gets registration options, even
  // Discoverable, which must go through BeginDiscoverableCeremony instead.
  auto ceremony =
      kind == CeremonyKind::Login ? d.authn.BeginLogin(rpUser) : d.authn.BeginRegistration(rpUser);
  // The finish reserves its failure against the account's budget while it takes the state, so
  // the state names the account as the budget does.
  if (ceremony && kind == CeremonyKind::Login) ceremony->State.Account = u.Email;
  auto out = keep(d, at, kind, area, std::move(ceremony));
  if (out) {
    out->passkeys = creds->size();
    if (kind == CeremonyKind::Add || kind == CeremonyKind::Recover)
      excludeCredentials(out->options, *creds);
  }
  return out;
}

Result<Begun> BeginDiscoverableCeremony(const Deps& d, const Attempt& at) {
  return keep(d, at, CeremonyKind::Discoverable, "discoverable login",
              d.authn.BeginDiscoverableLogin());
}

std::string CeremonyKey(CeremonyKind kind, std::string_view txnID) {
  return authn::ChallengeKey(keySpace(kind), txnID);
}

Result<authn::CeremonyState> TakeCeremony(const Deps& d, const Attempt& at, CeremonyKind kind,
                                          std::string_view txnID) {
  auto state = d.authn.Challenges.Get(at.ctx, keySpace(kind), txnID);
  // Whatever the store's error, the caller sees only an unknown transaction.
  if (!state) return Unexpected(ErrUnknownTransaction);
  return state;
}

}  // namespace kivaro::account
