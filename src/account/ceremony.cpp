#include "account/ceremony.hpp"

#include <boost/json/parse.hpp>

#include "account/errors.hpp"
#include "account/webauthn_user.hpp"

namespace kivaro::account {

namespace {
std::string_view name(CeremonyKind kind) {
  return kind == CeremonyKind::Register ? "register" : "login";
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
  auto ceremony = kind == CeremonyKind::Register ? d.authn.BeginRegistration(rpUser)
                                                 : d.authn.BeginLogin(rpUser);
  Begun out;
  out.passkeys = creds->size();
  boost::json::error_code ec;
  if (ceremony) out.options = boost::json::parse(ceremony->Options, ec);
  if (!ceremony || ec) {
    const std::string why = ceremony ? "options: " + ec.message() : ceremony.error().message();
    d.log.Error(area + ": begin failed", {{"error", why}});
    return Fail("begin ceremony: " + why);
  }
  auto id = authn::NewTxnID();
  if (!id) return Wrap(id.error(), "new transaction id");
  if (auto ok = d.authn.Challenges.Put(at.ctx, area, *id, ceremony->State); !ok) {
    d.log.Error(area + ": save challenge failed", {{"error", ok.error()}});
    return Wrap(ok.error(), "save challenge");
  }
  out.txnID = std::move(*id);
  return out;
}

Result<authn::CeremonyState> TakeCeremony(const Deps& d, const Attempt& at, CeremonyKind kind,
                                          std::string_view txnID) {
  auto state = d.authn.Challenges.Get(at.ctx, name(kind), txnID);
  if (!state) return Unexpected(ErrUnknownTransaction);
  return state;
}

}  // namespace kivaro::account
