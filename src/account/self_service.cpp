/*
 * Carries out what signed-in people do to their own account: signing out, viewing it, ending
 * sessions, and listing, naming, adding or removing passkeys and the authenticator app. Changes to
 * these rows are queued in a Writes, sent together, and their answers read back by the index that
 * queuing returned. Beginning, finishing or removing a sign-in method first passes recentSignIn.
 * Adding has two halves: a begin that leaves something waiting (a ceremony, or a secret in
 * pendingTOTP) and a finish that checks the response against it before storing. The waiting-app
 * helpers take a user instead of a session, so recovery can share them.
 */
#include "account/self_service.hpp"

#include <boost/json.hpp>

#include "account/activation.hpp"
#include "account/authenticators.hpp"
#include "account/batch.hpp"
#include "account/budget.hpp"
#include "account/errors.hpp"
#include "account/webauthn_user.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "session/handle.hpp"
#include "totp/pending.hpp"
#include "totp/totp.hpp"
#include "user/unicode.hpp"

namespace kivaro::account {

namespace {

// Counted in decoded characters, not bytes: 64 two-byte letters take 128 bytes and still fit,
// while a 65th character is refused.
constexpr std::size_t kMaxNameChars = 64;

// The only way into a change of sign-in methods: whoever holds an old session (a cookie left on
// a shared computer) must prove again that they are its owner.
Status recentSignIn(const session::Session& s) {
  // Age runs from CreatedAt, not from the last use, so a session kept busy still grows too old.
  // One exactly RecentSignIn old passes, as the comparison is strict.
  if (timefmt::Now() - s.CreatedAt > RecentSignIn) return Unexpected(ErrSignInTooOld);
  return {};
}

// The authenticator's name is looked up before `p` is moved into the view; afterwards its AAGUID
// could no longer be relied on.
PasskeyView viewOf(user::Store::Passkey p) {
  const auto authenticator = AuthenticatorNameOf(p.AAGUID);
  return PasskeyView{.passkey = std::move(p), .authenticator = authenticator};
}

using When = audit::Logger::When;

// The account's user row, which every change of sign-in methods works on, as read in the step's
// batch (user::Store::GetStatement).
Result<user::User> owner(const Deps& d, const session::Session& s,
                         const Result<std::vector<postgres::Row>>& rows, std::string_view area) {
  // A missing row is logged and returned as a failure like any other error here: the session
  // already names this account, so its absence is no ordinary refusal.
  auto u = user::Store::GetFrom(rows);
  if (!u) {
    d.log.Error(std::string(area) + ": user lookup failed",
                {{"error", u.error()}, {"user_id", s.UserID}});
    return Wrap(u.error(), "get user");
  }
  return u;
}

}  // namespace

// Trims first, so surrounding space is neither counted nor stored and a name of nothing but spaces
// is refused as empty. The result is a copy, since `name` only views the caller's text.
Result<std::string> PasskeyName(std::string_view raw) {
  const std::string_view name = user::TrimSpace(raw);
  if (name.empty() || !utf8::StorableText(name)) return Unexpected(ErrInvalidName);
  std::size_t chars = 0;
  // The index moves by the bytes of each character and the count by one: "é" is two bytes in
  // UTF-8, so it adds 2 to `i` and 1 to `chars`.
  for (std::size_t i = 0; i < name.size(); ++chars) {
    const auto r = utf8::Decode(name, i);
    // Control characters are refused anywhere inside the name: those below 0x20, such as a newline
    // (0x0A), then delete (0x7F) and the range 0x80 to 0x9F. A plain space is 0x20 and passes.
    if (r.value < 0x20 || (r.value >= 0x7F && r.value <= 0x9F)) return Unexpected(ErrInvalidName);
    i += r.size;
  }
  if (chars > kMaxNameChars) return Unexpected(ErrInvalidName);
  return std::string(name);
}

Status SignOut(const Deps& d, Attempt& at, const std::optional<session::Session>& s) {
  // Without a session there is nothing to end: signing out succeeds, with nothing written or
  // recorded.
  if (!s) return {};
  at.userID = s->UserID;
  // Signing out is recorded even when the session ended on its own meanwhile.
  Writes w(d, at);
  w.Add(session::Store::RevokeStatement(s->UserID, s->ID), "revoke session", [&d](const Error& e) {
    d.log.Error("logout: revoke failed", {{"error", e.Wrap("revoke session")}});
  });
  // Unlike the AddRecorded calls with When::Changed further down, this event hangs on no
  // statement's row count. It still shares the revoke's transaction, so a failed send loses both.
  w.Record(audit::TypeLogout, s->UserID, true, std::string(audit::DetailSignedOut));
  if (auto sent = w.Send(); !sent) return std::unexpected(sent.error());
  // The log gets the public handle, the one ListSessions shows, in place of the session ID itself.
  d.log.Info("logout", {{"user_id", s->UserID}, {"session", session::PublicHandle(s->ID)}});
  return {};
}

Result<AccountView> ViewAccount(const Deps& d, Attempt& at, const session::Session& s) {
  at.userID = s.UserID;
  // Answers come back in the order of the statements: the account in answers[0], the app's state
  // in answers[1].
  const auto answers = Read(d, at, {user::Store::GetAccountStatement(s.UserID),
                                    totp::Store::HasVerifiedStatement(s.UserID)});
  auto a = user::Store::AccountFrom(answers[0]);
  if (!a) {
    d.log.Error("account: lookup failed", {{"error", a.error()}, {"user_id", s.UserID}});
    return Wrap(a.error(), "get account");
  }
  AccountView out{.account = std::move(*a)};
  // There are three outcomes: no app leaves both flags at their defaults, an unverified one sets
  // only totpEnrolled, and a verified one sets both. Any other error fails the whole view, so a
  // broken lookup is not shown as an account without an app.
  auto verified = totp::Store::HasVerifiedFrom(answers[1]);
  if (verified) {
    out.totpEnrolled = true;
    out.totpVerified = *verified;
  } else if (!verified.error().is(totp::ErrNotFound)) {
    d.log.Error("account: totp lookup failed", {{"error", verified.error()}});
    return Wrap(verified.error(), "totp state");
  }
  return out;
}

Result<std::vector<SessionView>> ListSessions(const Deps& d, Attempt& at,
                                              const session::Session& s) {
  at.userID = s.UserID;
  auto live = d.sessions.ListLive(at.ctx, s.UserID);
  if (!live) {
    d.log.Error("sessions: list failed", {{"error", live.error()}});
    return Wrap(live.error(), "list sessions");
  }
  std::vector<SessionView> out;
  out.reserve(live->size());
  for (auto& row : *live) {
    // Braced initializers run in the order written, so the handle and the comparison read row.ID
    // before the last one moves `row` away. Moving `session` further up would break that.
    out.push_back(SessionView{.handle = session::PublicHandle(row.ID),
                              .current = row.ID == s.ID,
                              .session = std::move(row)});
  }
  return out;
}

// The handle is compared with those of the account's own live sessions, so one from another
// account or from an ended session answers ErrSessionNotFound. The result is true when the session
// ended is the one making the request, which tells the caller that it has signed itself out.
Result<bool> EndSession(const Deps& d, Attempt& at, const session::Session& s,
                        std::string_view handle) {
  auto live = ListSessions(d, at, s);
  if (!live) return std::unexpected(live.error());
  for (const auto& v : *live) {
    if (v.handle != handle) continue;
    Writes w(d, at);
    const auto i = w.AddRecorded(
        session::Store::RevokeStatement(s.UserID, v.session.ID), "revoke session",
        [&d](const Error& e) {
          d.log.Error("sessions: revoke failed", {{"error", e.Wrap("revoke session")}});
        },
        When::Changed, audit::TypeSessionRevoke, s.UserID, true, "1");
    auto sent = w.Send();
    if (!sent) return std::unexpected(sent.error());
    // The number of rows decides the answer. When two requests end the same session, the one that
    // comes first sees 1 and succeeds; the other sees 0 and falls through to ErrSessionNotFound.
    auto revoked = session::Store::RevokedRowsFrom((*sent)[i]);
    if (!revoked) return std::unexpected(revoked.error());
    // Expired or ended by another request since it was listed: gone all the same.
    if (*revoked == 0) break;
    return v.current;
  }
  return Unexpected(ErrSessionNotFound);
}

// Passing s.ID spares the session making the request. With four live sessions, this one included,
// three end and the result is 3.
Result<std::int64_t> EndOtherSessions(const Deps& d, Attempt& at, const session::Session& s) {
  at.userID = s.UserID;
  // The event tells how many ended, counted by the statement that ended them.
  Writes w(d, at);
  const auto i = w.AddRecorded(
      session::Store::RevokeOthersStatement(s.UserID, s.ID), "revoke other sessions",
      [&d](const Error& e) {
        d.log.Error("sessions: revoke others failed", {{"error", e.Wrap("revoke other sessions")}});
      },
      When::Counting, audit::TypeSessionRevoke, s.UserID, true);
  auto sent = w.Send();
  if (!sent) return std::unexpected(sent.error());
  return session::Store::RevokedRowsFrom((*sent)[i]);
}

Result<std::vector<PasskeyView>> ListPasskeys(const Deps& d, Attempt& at,
                                              const session::Session& s) {
  at.userID = s.UserID;
  auto list = d.users.ListPasskeys(at.ctx, s.UserID);
  if (!list) {
    d.log.Error("passkeys: list failed", {{"error", list.error()}});
    return Wrap(list.error(), "list passkeys");
  }
  std::vector<PasskeyView> out;
  out.reserve(list->size());
  for (auto& p : *list) out.push_back(viewOf(std::move(p)));
  return out;
}

Result<PasskeyView> RenamePasskey(const Deps& d, Attempt& at, const session::Session& s,
                                  std::string_view id, std::string_view name) {
  at.userID = s.UserID;
  // The name is judged before the id, so a request with both wrong gets ErrInvalidName; neither
  // refusal reaches the database.
  auto clean = PasskeyName(name);
  if (!clean) return std::unexpected(clean.error());
  // The id is the raw credential ID as Base64URL text. Text that does not decode, or decodes to
  // nothing, can name no passkey and is answered just like an unknown one.
  const auto raw = encoding::Base64URLDecode(id);
  if (!raw || raw->empty()) return Unexpected(ErrPasskeyNotFound);
  Writes w(d, at);
  const auto i = w.AddRecorded(
      user::Store::RenamePasskeyStatement(s.UserID, *raw, *clean), "rename passkey",
      [&d](const Error& e) {
        d.log.Error("passkeys: rename failed", {{"error", e.Wrap("rename passkey")}});
      },
      When::Changed, audit::TypePasskeyRename, s.UserID, true,
      std::string(audit::DetailPasskeyRenamed));
  auto sent = w.Send();
  if (!sent) return std::unexpected(sent.error());
  auto p = user::Store::RenamedFrom((*sent)[i]);
  // An unknown passkey is an ordinary refusal, translated to this layer's error and not logged;
  // other errors are logged and passed on.
  if (!p && p.error().is(user::ErrCredentialNotFound)) return Unexpected(ErrPasskeyNotFound);
  if (!p) {
    d.log.Error("passkeys: rename failed", {{"error", p.error()}});
    return std::unexpected(p.error());
  }
  return viewOf(std::move(*p));
}

Result<Begun> BeginAddPasskey(const Deps& d, Attempt& at, const session::Session& s) {
  at.userID = s.UserID;
  if (auto ok = recentSignIn(s); !ok) return std::unexpected(ok.error());
  const auto answers = Read(d, at, {user::Store::GetStatement(s.UserID),
                                    user::Store::CredentialsStatement(s.UserID)});
  auto u = owner(d, s, answers[0], "passkey add");
  if (!u) return std::unexpected(u.error());
  // The passkeys go on as a Result, so a failed read is left for BeginCeremony to handle. The kind
  // has to be the one FinishAddPasskey later takes, CeremonyKind::Add.
  return BeginCeremony(d, at, *u, user::Store::CredentialsFrom(answers[1]), CeremonyKind::Add);
}

Result<PasskeyView> FinishAddPasskey(const Deps& d, Attempt& at, const session::Session& s,
                                     std::string_view txnID, std::string_view response,
                                     std::optional<std::string> name) {
  at.userID = s.UserID;
  // Checked again although the begin checked it: the session may have passed the limit while the
  // browser was making the passkey.
  if (auto ok = recentSignIn(s); !ok) return std::unexpected(ok.error());
  std::optional<std::string> clean;
  // Judged before TakeCeremony, so a bad name returns with the ceremony untouched. Leaving the
  // name out is allowed; an empty one is refused by PasskeyName.
  if (name) {
    auto n = PasskeyName(*name);
    if (!n) return std::unexpected(n.error());
    clean = std::move(*n);
  }
  const auto state = TakeCeremony(d, at, CeremonyKind::Add, txnID);
  if (!state) return std::unexpected(state.error());
  const auto answers = Read(d, at, {user::Store::GetStatement(s.UserID),
                                    user::Store::CredentialsStatement(s.UserID)});
  auto u = owner(d, s, answers[0], "passkey add");
  if (!u) return std::unexpected(u.error());
  // A transaction begun for another account is no transaction of this one.
  if (state->UserID != u->WebAuthnHandle) return Unexpected(ErrUnknownTransaction);
  auto creds = user::Store::CredentialsFrom(answers[1]);
  if (!creds) {
    d.log.Error("passkey add: list credentials failed", {{"error", creds.error()}});
    return Wrap(creds.error(), "list credentials");
  }
  // A response that cannot be parsed is ErrMalformedCredential. One that parses but fails
  // verification against the ceremony's state and the account's passkeys is ErrCredentialRejected,
  // with the reason kept to the log.
  auto parsed = authn::ParseRegistrationResponse(response);
  if (!parsed) return Unexpected(ErrMalformedCredential);
  auto cred = d.authn.FinishRegistration(webAuthnUser(*u, *creds), *state, *parsed);
  if (!cred) {
    d.log.Warn("passkey add: credential verification failed",
               {{"error", cred.error()}, {"user_id", u->ID}});
    return Unexpected(ErrCredentialRejected);
  }
  // The passkey, its name and the event stand or fall together; the listing read in the same
  // transaction shows the passkey as stored.
  Writes w(d, at);
  w.Add(
      user::Store::AddCredentialStatement(u->ID, storedCredential(*cred)), "store credential",
      [&d](const Error& e) {
        d.log.Error("passkey add: store credential failed", {{"error", e.Wrap("insert credential")}});
      },
      // The browser was told to exclude the account's passkeys; one registered again anyway is
      // refused like any other credential the account cannot take.
      [](const Error& e) -> std::optional<Error> {
        // PostgreSQL reports a broken unique constraint as 23505. Other errors give nullopt and so
        // are not turned into a refusal.
        if (e.has_code("23505")) return ErrCredentialRejected;
        return std::nullopt;
      });
  // Must come after the insert, because the rename finds its row by the new credential's ID. With
  // no name given the statement is left out.
  if (clean)
    w.Add(user::Store::RenamePasskeyStatement(u->ID, cred->ID, *clean), "name passkey",
          [&d](const Error& e) {
            d.log.Warn("passkey add: naming failed", {{"error", e.Wrap("rename passkey")}});
          });
  // Queued after the insert and the rename, so the listing shows the new passkey under its chosen
  // name.
  const auto list = w.Add(user::Store::ListPasskeysStatement(u->ID), "list passkeys after add",
                          [&d](const Error& e) {
                            d.log.Error("passkey add: stored passkey not listed",
                                        {{"error", e.Wrap("list passkeys").message()}});
                          });
  w.Record(audit::TypePasskeyAdd, u->ID, true, std::string(audit::DetailPasskeyAdded));
  auto sent = w.Send();
  if (!sent) return std::unexpected(sent.error());
  d.log.Info("passkey add: credential stored",
             {{"user_id", u->ID}, {"credential_id", encoding::HexEncode(cred->ID)}});
  // The listing holds the account's other passkeys too, so the new one is picked out by its
  // credential ID.
  auto listed = user::Store::PasskeysFrom((*sent)[list]);
  if (listed) {
    for (auto& p : *listed)
      if (p.ID == cred->ID) return viewOf(std::move(p));
  }
  d.log.Error("passkey add: stored passkey not listed",
              {{"error", listed ? "missing" : listed.error().message()}});
  return Fail("list passkeys after add");
}

Status RemovePasskey(const Deps& d, Attempt& at, const session::Session& s, std::string_view id) {
  at.userID = s.UserID;
  if (auto ok = recentSignIn(s); !ok) return std::unexpected(ok.error());
  const auto raw = encoding::Base64URLDecode(id);
  if (!raw || raw->empty()) return Unexpected(ErrPasskeyNotFound);
  const auto failed = [&d](const Error& e) {
    d.log.Error("passkeys: remove failed", {{"error", e.Wrap("remove passkey")}});
  };
  // Removals of this account's factors take turns, each counting what the one before it left.
  Writes w(d, at);
  // The lock has to be the first statement, before anything is counted. Say one factor is required
  // and two passkeys are removed at once: the second removal waits, finds one left and is refused.
  // Without the lock both could count two and leave none.
  w.Add(user::Store::LockStatement(s.UserID), "remove passkey", failed);
  const auto found =
      w.Add(user::Store::HasPasskeyStatement(s.UserID, *raw), "remove passkey", failed);
  const auto removed = w.AddRecorded(
      user::Store::RemovePasskeyStatement(s.UserID, *raw, RequiredFactors(d.cfg)),
      "remove passkey", failed, When::Changed, audit::TypePasskeyRemove, s.UserID, true,
      std::string(audit::DetailPasskeyRemoved));
  auto sent = w.Send();
  if (!sent) return std::unexpected(sent.error());
  // Needs both answers: whether the passkey was there before the removal, and what the removal
  // did. Together they tell an unknown passkey from one that is kept because too few factors would
  // remain.
  auto ok = user::Store::RemovedPasskeyFrom((*sent)[found], (*sent)[removed]);
  if (!ok && ok.error().is(user::ErrCredentialNotFound)) return Unexpected(ErrPasskeyNotFound);
  if (!ok && ok.error().is(user::ErrLastFactor)) return Unexpected(ErrLastSignInMethod);
  if (!ok) return std::unexpected(ok.error());
  d.log.Info("passkeys: removed", {{"user_id", s.UserID}, {"credential_id", encoding::HexEncode(*raw)}});
  return {};
}

// Makes a new secret and leaves it waiting under the user's ID; the verified app is not touched
// until a finish replaces it.
Result<AppBegun> BeginWaitingApp(const Deps& d, const user::User& u, std::string_view area) {
  const std::string a(area);
  auto gen = totp::GenerateSecret(u.Email, totp::Issuer);
  if (!gen) {
    d.log.Error(a + ": generate secret failed", {{"error", gen.error()}});
    return Wrap(gen.error(), "generate secret");
  }
  // Kept before it is handed out, so nobody is shown a secret that the finish could not look up.
  // The move into the result comes only after this use.
  if (auto ok = d.pendingTOTP.Put(u.ID, gen->secret); !ok) {
    d.log.Error(a + ": store pending secret failed", {{"error", ok.error()}});
    return Wrap(ok.error(), "store pending secret");
  }
  return AppBegun{.secret = std::move(gen->secret), .qrDataURI = std::move(gen->qrDataURI)};
}

// A failure is reserved before the code is compared, then settled by the outcome: given back when
// the secret cannot be opened, left standing when the code is wrong. When the code is right it is
// still open and travels in the WaitingApp, so the caller must pass that to EndWaitingApp once it
// knows whether the app was stored.
Result<WaitingApp> CheckWaitingApp(const Deps& d, Attempt& at, const user::User& u,
                                   std::string_view code, std::string_view area,
                                   const std::optional<FailureHold>& held) {
  const std::string a(area);
  // Guessing here is guessing a code of this account, so the sign-in budget applies.
  auto waiting = ReserveReadingSecret(d, at, u, totp::Pending::Key(u.ID), a, held);
  if (!waiting) return std::unexpected(waiting.error());
  if (!waiting->sealed) return Unexpected(ErrNoSecret);
  auto secret = d.pendingTOTP.Open(u.ID, *waiting->sealed);
  if (!secret) {
    // The code has not been judged yet, so an unreadable secret must not count as a wrong guess.
    ReleaseFailure(d, at, waiting->hold, a);
    d.log.Error(a + ": read pending secret failed", {{"error", secret.error()}});
    return Wrap(secret.error(), "read pending secret");
  }
  // The matching counter is kept as `step`, because EndWaitingApp needs it to mark this very code
  // as used.
  const auto step = totp::MatchCounter(code, *secret);
  if (!step) {
    FailureStands(d, waiting->hold, u);
    return Unexpected(ErrInvalidCode);
  }
  return WaitingApp{.secret = std::move(*secret), .step = *step, .hold = std::move(waiting->hold)};
}

void EndWaitingApp(const Deps& d, const Attempt& at, const user::User& u, const WaitingApp& w,
                   bool stored, std::string_view area) {
  const std::string a(area);
  // Nothing was stored, so only the reserved failure goes back; the code is not marked used and
  // the waiting secret is not dropped.
  if (!stored) return ReleaseFailure(d, at, w.hold, a);
  // The code was right and its app is stored: the failure goes back, the code is used up and the
  // secret dropped, together.
  ReleaseConfirmed(d, at, w.hold, u.ID, w.step, a, totp::Pending::Key(u.ID));
}

Result<AppBegun> BeginApp(const Deps& d, Attempt& at, const session::Session& s) {
  at.userID = s.UserID;
  if (auto ok = recentSignIn(s); !ok) return std::unexpected(ok.error());
  // The temporary answers live until the end of this full expression, long enough for owner to
  // take the user out of them.
  auto u = owner(d, s, Read(d, at, {user::Store::GetStatement(s.UserID)})[0], "totp add");
  if (!u) return std::unexpected(u.error());
  return BeginWaitingApp(d, *u, "totp add");
}

// Judges the code against the waiting secret, stores that secret as the account's verified app
// together with its event, then settles the reserved failure. That last step follows the send,
// since only then is it known whether the app was stored.
Result<Enrolment> FinishApp(const Deps& d, Attempt& at, const session::Session& s,
                            std::string_view code) {
  at.userID = s.UserID;
  if (auto ok = recentSignIn(s); !ok) return std::unexpected(ok.error());
  // What the step needs to know, read before the code is judged: whether an app is being
  // replaced, for the event, and the passkeys, which this step does not change.
  const auto answers = Read(d, at, {user::Store::GetStatement(s.UserID),
                                    totp::Store::HasVerifiedStatement(s.UserID),
                                    user::Store::CountCredentialsStatement(s.UserID)});
  auto u = owner(d, s, answers[0], "totp add");
  if (!u) return std::unexpected(u.error());
  auto waiting = CheckWaitingApp(d, at, *u, code, "totp add");
  if (!waiting) return std::unexpected(waiting.error());
  auto had = totp::Store::HasVerifiedFrom(answers[1]);
  // True only when a verified app was read, so confirming an app where an unverified one or none
  // existed is recorded as a set-up, not a replacement.
  const bool replaced = had && *had;
  auto stored = d.totp.ReplaceVerifiedStatement(u->ID, waiting->secret);
  if (!stored) {
    // From the successful check onwards the reserved failure is open, so each early return before
    // the app is stored has to give it back. Otherwise a right code would count as a wrong one.
    EndWaitingApp(d, at, *u, *waiting, false, "totp add");
    d.log.Error("totp add: store secret failed", {{"error", stored.error()}});
    return Wrap(stored.error(), "store secret");
  }
  Writes w(d, at);
  w.Add(std::move(*stored), "store secret", [&d](const Error& e) {
    d.log.Error("totp add: store secret failed", {{"error", e}});
  });
  w.Record(audit::TypeTOTPAdd, u->ID, true,
           std::string(replaced ? audit::DetailTOTPReplaced : audit::DetailTOTPSetUp));
  if (auto sent = w.Send(); !sent) {
    EndWaitingApp(d, at, *u, *waiting, false, "totp add");
    return std::unexpected(sent.error());
  }
  EndWaitingApp(d, at, *u, *waiting, true, "totp add");
  d.log.Info("totp add: app confirmed", {{"user_id", u->ID}, {"replaced", replaced}});
  auto passkeys = user::Store::CountFrom(answers[2]);
  if (!passkeys) {
    d.log.Error("totp add: count credentials failed", {{"error", passkeys.error()}});
    return Wrap(passkeys.error(), "count credentials");
  }
  // The count was read before the app was stored and covers passkeys only, so the app adds one:
  // two passkeys give 3. A replaced app gives the same number, as it takes the old one's place.
  return Enrolment{.enrolled = *passkeys + 1,
                   .status = u->Status == user::StatusActive ? user::StatusActive
                                                             : user::StatusPending};
}

Status RemoveApp(const Deps& d, Attempt& at, const session::Session& s) {
  at.userID = s.UserID;
  if (auto ok = recentSignIn(s); !ok) return std::unexpected(ok.error());
  const auto failed = [&d](const Error& e) { d.log.Error("totp remove: failed", {{"error", e}}); };
  Writes w(d, at);
  // The same user lock as in RemovePasskey, so an app and a passkey removed at the same moment
  // also take turns and cannot each rely on the other remaining.
  w.Add(user::Store::LockStatement(s.UserID), "remove totp", failed);
  const auto found = w.Add(totp::Store::HasVerifiedStatement(s.UserID), "remove totp", failed);
  const auto removed = w.AddRecorded(totp::Store::RemoveStatement(s.UserID, RequiredFactors(d.cfg)),
                                     "remove totp", failed, When::Changed, audit::TypeTOTPRemove,
                                     s.UserID, true, std::string(audit::DetailTOTPRemoved));
  auto sent = w.Send();
  if (!sent) return std::unexpected(sent.error());
  // The earlier lookup tells "no app" (ErrNoApp) from "an app that must stay"
  // (ErrLastSignInMethod), which the removal's own answer is read together with.
  auto ok = totp::Store::RemovedFrom((*sent)[found], (*sent)[removed]);
  if (!ok && ok.error().is(totp::ErrNotFound)) return Unexpected(ErrNoApp);
  if (!ok && ok.error().is(totp::ErrLastFactor)) return Unexpected(ErrLastSignInMethod);
  if (!ok) return std::unexpected(ok.error());
  // A set-up left waiting would otherwise still be confirmable after the removal.
  if (auto dropped = d.pendingTOTP.Drop(s.UserID); !dropped)
    d.log.Warn("totp remove: drop pending secret failed", {{"error", dropped.error()}});
  return {};
}

}  // namespace kivaro::account
