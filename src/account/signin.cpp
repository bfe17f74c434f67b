#include "account/signin.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "account/batch.hpp"
#include "account/budget.hpp"
#include "account/errors.hpp"
#include "account/invited.hpp"
#include "account/new_session.hpp"
#include "account/standing.hpp"
#include "account/webauthn_user.hpp"
#include "common/encoding.hpp"
#include "session/handle.hpp"
#include "totp/totp.hpp"

namespace kivaro::account {

namespace {

// The session a sign-in ends in, stored with the rest of the step's writes `w` and its audit
// event, then announced in the log (by its public handle, never its id). `area` starts the log
// lines.
Result<SignedIn> signedIn(Writes& w, const Deps& d, const Attempt& at, user::User u,
                          std::string_view area, std::string_view detail) {
  w.AddBestEffort(user::Store::UpdateLastLoginStatement(u.ID), "update last_login",
        [&d, line = std::string(area) + ": update last_login_at failed"](const Error& e) {
          d.log.Warn(line, {{"error", e.Wrap("update last_login")}});
        });
  // The session the request came with ends: a sign-in never carries one on (whoever held it).
  if (!at.carriedSession.empty())
    w.AddBestEffort(
        session::Store::RevokeIDStatement(at.carriedSession), "end carried session",
        [&d, line = std::string(area) + ": end carried session failed"](const Error& e) {
          d.log.Error(line, {{"error", e.Wrap("end carried session")}});
        });
  // Whoever signs in holds a factor of the account, so the wrong codes before it stop counting.
  w.AddBestEffort(totp::Store::ResetFailuresStatement(u.ID), "reset wrong codes",
        [&d, line = std::string(area) + ": reset wrong codes failed"](const Error& e) {
          d.log.Warn(line, {{"error", e.Wrap("reset wrong codes")}});
        });
  auto s = IssueSession(w, d, at, u.ID, area);
  if (!s) return std::unexpected(s.error());
  w.Record(audit::TypeLoginFinish, u.ID, true, std::string(detail));
  if (auto sent = w.Send(); !sent) return std::unexpected(sent.error());
  d.log.Info(std::string(area) + ": success",
             {{"user_id", u.ID}, {"session", session::PublicHandle(s->ID)}});
  return SignedIn{.user = std::move(u), .session = std::move(*s)};
}

// What a passkey sign-in checks once it knows the account and its passkeys: the relying
// party's verification (the counter rule lives there: a counter that did not advance keeps the
// stored one); the credential's new state goes into the step's writes. On a failure the failure
// reserved in `hold` stands; on success the caller takes it back once nothing else can refuse.
// Answers the sign-in's audit detail, `detail` with a counter that went back noted after it:
// not a refusal (authenticators that share a passkey between devices cannot keep one counter),
// but worth an operator's look.
Result<std::string> checkAssertion(Writes& w, const Deps& d, const user::User& u,
                                   const std::vector<user::WebAuthnCredential>& creds,
                                   const authn::CeremonyState& state,
                                   const authn::ParsedAssertion& parsed, const FailureHold& hold,
                                   std::string_view detail) {
  auto verified = d.authn.FinishLogin(webAuthnUser(u, creds), state, parsed);
  if (!verified) {
    d.log.Warn("login: assertion verification failed",
               {{"error", verified.error()}, {"user_id", u.ID}});
    FailureStands(d, hold, u);
    return Unexpected(ErrAssertionRejected);
  }
  w.AddBestEffort(
      user::Store::UpdateCredentialStatement(u.ID, storedCredential(verified->Credential)),
      "update credential", [&d](const Error& e) {
        d.log.Error("login: update credential failed", {{"error", e.Wrap("update credential")}});
      });
  const std::uint32_t stored = verified->Credential.SignCount, got = parsed.AuthData.SignCount;
  if (got >= stored) return std::string(detail);
  d.log.Warn("login: signature counter went back",
             {{"user_id", u.ID},
              {"credential_id", encoding::HexEncode(parsed.ID)},
              {"stored", std::int64_t{stored}},
              {"got", std::int64_t{got}}});
  return audit::DetailCounterWentBack(detail, stored, got);
}

constexpr std::string_view kDiscoverable = "discoverable login";

}  // namespace

Result<Begun> BeginPasskeySignIn(const Deps& d, Attempt& at, std::string_view email) {
  const auto key = user::Store::EmailKey(email);
  auto [u, creds] = key ? ReadHolderByEmail(d, at, *key)
                        : Holder{.user = Unexpected(user::ErrNotFound), .creds = {}};
  if (!u && u.error().is(user::ErrNotFound)) {
    // The id is stored nowhere, so the finish fails as an unknown transaction.
    auto txnID = authn::NewTxnID();
    if (!txnID) return Wrap(txnID.error(), "new transaction id");
    return Begun{.options = boost::json::object{{"publicKey", boost::json::object{}}},
                 .txnID = std::move(*txnID)};
  }
  if (!u) {
    d.log.Error("login: get user failed", {{"error", u.error()}});
    return Wrap(u.error(), "get user");
  }
  at.userID = u->ID;
  if (auto ok = Admitted(*u); !ok) return std::unexpected(ok.error());
  if (u->Status != user::StatusActive) return Unexpected(ErrNotActive);
  auto begun = BeginCeremony(d, at, *u, creds, CeremonyKind::Login);
  if (!begun) return std::unexpected(begun.error());
  Record(d, at, audit::TypeLoginBegin, u->ID, true, std::string(audit::DetailChallengeIssued));
  return begun;
}

Result<SignedIn> FinishPasskeySignIn(const Deps& d, Attempt& at, std::string_view txnID,
                                     std::string_view response) {
  // The failure is reserved as the state is taken, before the assertion is even parsed: a spent
  // budget must not become a signature oracle.
  auto taken = TakeSignIn(d, at, txnID);
  if (!taken) return std::unexpected(UnknownCeremony(d, at, "login"));
  const authn::CeremonyState state = taken->state;
  auto [u, creds] = ReadHolder(d, at, state.UserID);
  if (!u) {
    d.log.Warn("login: user lookup by handle failed", {{"error", u.error()}});
    ReleaseTaken(d, at, *taken);
    return Unexpected(ErrUnknownUserHandle);
  }
  at.userID = u->ID;
  if (auto ok = Admitted(*u); !ok) {
    ReleaseTaken(d, at, *taken);
    return std::unexpected(ok.error());
  }
  auto hold = HoldTaken(d, at, *u, std::move(*taken));
  if (!hold) return std::unexpected(hold.error());
  if (!creds) {
    d.log.Error("login: list credentials failed", {{"error", creds.error()}});
    ReleaseFailure(d, at, *hold, "login");
    return Wrap(creds.error(), "list credentials");
  }
  auto parsed = authn::ParseAssertionResponse(response);
  if (!parsed) {
    FailureStands(d, *hold, *u);
    return Unexpected(ErrMalformedAssertion);
  }
  Writes w(d, at);
  auto detail =
      checkAssertion(w, d, *u, *creds, state, *parsed, *hold, audit::DetailSessionIssued);
  if (!detail) return std::unexpected(detail.error());
  ReleaseFailure(d, at, *hold, "login");
  return signedIn(w, d, at, std::move(*u), "login", *detail);
}

Result<Begun> BeginDiscoverableSignIn(const Deps& d, Attempt& at) {
  return BeginDiscoverableCeremony(d, at);
}

Result<DiscoverableSignedIn> FinishDiscoverableSignIn(const Deps& d, Attempt& at,
                                                      std::string_view txnID,
                                                      std::string_view response) {
  // Nothing names an account before the assertion does, so the address pays for every refusal:
  // guessing handles or credentials costs the same as guessing signatures. Reserved before the
  // assertion is even parsed, so a spent budget is no signature oracle and a burst of parallel
  // guesses gets no more tries than the budget holds.
  auto taken = ReserveAddressFailure(d, at, kDiscoverable, txnID);
  if (!taken) return std::unexpected(taken.error());
  const FailureHold& hold = taken->hold;
  // A refusal leaves the reserved failure standing; no account-wide budget is drawn on here.
  const auto internal = [&](const Error& e, std::string_view what) {
    ReleaseFailure(d, at, hold, kDiscoverable);
    return Wrap(e, what);
  };
  const auto& state = taken->state;
  if (!state) return std::unexpected(state.error());
  auto parsed = authn::ParseAssertionResponse(response);
  if (!parsed) return Unexpected(ErrMalformedAssertion);
  at.credentialID = parsed->ID;
  if (!parsed->UserHandle) return Unexpected(ErrUnknownUserHandle);
  auto [u, creds] = ReadHolder(d, at, *parsed->UserHandle);
  if (!u && u.error().is(user::ErrNotFound)) return Unexpected(ErrUnknownUserHandle);
  if (!u) {
    d.log.Error(std::string(kDiscoverable) + ": get user failed", {{"error", u.error()}});
    return internal(u.error(), "get user by handle");
  }
  at.userID = u->ID;
  if (!creds) {
    d.log.Error(std::string(kDiscoverable) + ": list credentials failed",
                {{"error", creds.error()}});
    return internal(creds.error(), "list credentials");
  }
  if (std::none_of(creds->begin(), creds->end(), [&](const auto& c) { return c.ID == parsed->ID; }))
    return Unexpected(ErrUnknownCredential);
  Writes w(d, at);
  auto detail =
      checkAssertion(w, d, *u, *creds, *state, *parsed, hold, audit::DetailDiscoverable);
  if (!detail) return std::unexpected(detail.error());
  // Tested only now, so that the answer tells nobody but the passkey's holder about the account.
  if (auto ok = Admitted(*u); !ok) return std::unexpected(ok.error());
  if (u->Status != user::StatusActive) return Unexpected(ErrNotActive);
  ReleaseFailure(d, at, hold, kDiscoverable);

  DiscoverableSignedIn out;
  for (const auto& c : *creds) out.credentialIDs.push_back(c.ID);
  auto in = signedIn(w, d, at, std::move(*u), "login", *detail);
  if (!in) return std::unexpected(in.error());
  out.in = std::move(*in);
  return out;
}

Result<SignedIn> SignInWithCode(const Deps& d, Attempt& at, std::string_view email,
                                std::string_view code) {
  // Paid for before the account is looked up, so that an address without one costs and answers
  // the same as one whose code is wrong.
  auto hold = ReserveCodeFailure(d, at, email, "totp login");
  if (!hold) return std::unexpected(hold.error());
  const auto key = user::Store::EmailKey(email);
  if (!key) return Unexpected(ErrInvalidCredentials);
  const auto answers =
      Read(d, at, {user::Store::GetByEmailStatement(*key), totp::Store::AppByEmailStatement(*key)});
  // A read that failed is no guess: the attempt answers as if there were nothing to read, but
  // is not charged, so that an outage does not spend the budgets of everyone who tried meanwhile.
  const auto unread = [&](const Error& e, const Sentinel& absent) {
    if (!e.is(absent)) ReleaseFailure(d, at, *hold, "totp login");
    return Unexpected(ErrInvalidCredentials);
  };
  auto u = user::Store::GetByEmailFrom(answers[0]);
  if (!u) return unread(u.error(), user::ErrNotFound);
  at.userID = u->ID;
  auto app = d.totp.AppFrom(answers[1], u->ID);
  if (!app) return unread(app.error(), totp::ErrNotFound);
  // An account that may not sign in says so only to whoever has a code of its app, confirmed or
  // still being set up; to anyone else it looks like an address without an account.
  Status standing = Admitted(*u);
  if (standing && u->Status != user::StatusActive) standing = Unexpected(ErrNotActive);
  const auto step = totp::MatchCounter(code, app->secret);
  if (!standing) {
    if (!step) return Unexpected(ErrInvalidCredentials);
    ReleaseFailure(d, at, *hold, "totp login");
    return std::unexpected(standing.error());
  }
  if (!app->verified) return Unexpected(ErrInvalidCredentials);
  // Not even judged: a right code would tell the guesser to stop.
  if (Locked(d, *app)) return Unexpected(ErrCodeSignInLocked);

  auto signsIn = SettleCode(d, at, *hold, *u, step, "totp login");
  if (!signsIn) return std::unexpected(signsIn.error());
  if (!*signsIn) {
    CountWrongCode(d, at, *u, "totp login");
    return Unexpected(ErrInvalidCode);
  }
  Writes w(d, at);
  return signedIn(w, d, at, std::move(*u), "totp login", audit::DetailTOTPLoginSuccess);
}

}  // namespace kivaro::account
