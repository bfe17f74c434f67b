#include "account/ceremony.hpp"

#include <boost/json/parse.hpp>

#include "account/errors.hpp"
#include "account/webauthn_user.hpp"

namespace kivaro::account {

namespace {

// The challenge store's kind; also starts the log lines.
std::string_view name(CeremonyKind kind) {
  switch (kind) {
    case CeremonyKind::Register: return "register";
    case CeremonyKind::Login: return "login";
    case CeremonyKind::Discoverable: return "discoverable";
  }
  return "login";
}

// The options handed out and the state kept under a new transaction id.
Result<Begun> keep(const Deps& d, const Attempt& at, CeremonyKind kind, std::string_view area,
                   Result<authn::Ceremony> ceremony) {
  const std::string a(area);
  Begun out;
  boost::json::error_code ec;
  if (ceremony) out.options = boost::json::parse(ceremony->Options, ec);
  if (!ceremony || ec) {
    const std::string why = ceremony ? "options: " + ec.message() : ceremony.error().message();
    d.log.Error(a + ": begin failed", {{"error", why}});
    return Fail("begin ceremony: " + why);
  }
  auto id = authn::NewTxnID();
  if (!id) return Wrap(id.error(), "new transaction id");
  if (auto ok = d.authn.Challenges.Put(at.ctx, name(kind), *id, ceremony->State); !ok) {
    d.log.Error(a + ": save challenge failed", {{"error", ok.error()}});
    return Wrap(ok.error(), "save challenge");
  }
  out.txnID = std::move(*id);
  return out;
}

}  // namespace

Result<Begun> BeginCeremony(const Deps& d, const Attempt& at, const user::User& u,
                            CeremonyKind kind) {
  const std::string area(name(kind));
  auto creds = d.users.ListCredentials(at.ctx, u.ID);
  if (!creds) {
    d.log.Error(area + ": list credentials failed", {{"error", creds.error()}});
    return Wrap(creds.error(), "list credentials");
  }
  const authn::User rpUser = webAuthnUser(u, *creds);
  auto out = keep(d, at, kind, area,
                  kind == CeremonyKind::Register ? d.authn.BeginRegistration(rpUser)
                                                 : d.authn.BeginLogin(rpUser));
  if (out) out->passkeys = creds->size();
  return out;
}

Result<Begun> BeginDiscoverableCeremony(const Deps& d, const Attempt& at) {
  return keep(d, at, CeremonyKind::Discoverable, "discoverable login",
              d.authn.BeginDiscoverableLogin());
}

Result<authn::CeremonyState> TakeCeremony(const Deps& d, const Attempt& at, CeremonyKind kind,
                                          std::string_view txnID) {
  auto state = d.authn.Challenges.Get(at.ctx, name(kind), txnID);
  if (!state) return Unexpected(ErrUnknownTransaction);
  return state;
}

}  // namespace kivaro::account
