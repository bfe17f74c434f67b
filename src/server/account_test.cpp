// A signed-in person's own account over HTTP: sign-out, sessions, passkeys, the authenticator
// app, the recent-sign-in rule and their audit rows.
#include "server/testing/ceremony_fixture.hpp"

#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/encoding.hpp"
#include "server/testing/round_trips.hpp"
#include "totp/pending.hpp"

namespace kivaro::server::testing {
namespace {

using authn::testing::SoftAuthenticator;

// Gives the ceremony fixture the steps of a signed-in person: requests of any method with their
// cookie, fresh sign-ins, ageing of sessions and adding a passkey. The helpers that return a value
// check with EXPECT, since a GoogleTest ASSERT can only be used in a function returning void;
// after a failure they still hand back an answer for the test to judge.
class AccountTest : public CeremonyTest {
 protected:
  // Any method, from the allowed origin, as the signed-in `cookie`.
  testhttp::Response Call(std::string method, std::string_view target, std::string_view cookie,
                          std::string body = {}, Fields headers = {}) {
    // The JSON type is added only along with a body. The sign-out test relies on this: it sends a
    // form's Content-Type with an empty body, and no second type gets in its way.
    headers.emplace_back("Origin", std::string(kOrigin));
    if (!cookie.empty()) headers.emplace_back("Cookie", std::string(cookie));
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = testhttp::Do(port(), {std::move(method), std::string(target), std::move(headers),
                                   std::move(body)});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // When the request itself fails, the expectation above has already recorded it, and an empty
    // response lets the test go on without touching a missing value.
    return r ? *r : testhttp::Response{};
  }
  // A fresh session of the account holding `a`: its cookie.
  std::string SignIn(SoftAuthenticator& a, std::string_view email, std::string_view agent = "ua") {
    // The user agent is a parameter so that a test can tell sessions and events of the same
    // account apart by it.
    auto r = LoginPasskey(a, email, {}, {{"User-Agent", std::string(agent)}});
    EXPECT_EQ(r.status, 200) << r.body;
    return CookieFrom(r);
  }
  // A session cookie starts with "sid=" followed by 64 characters of identifier: skipping 4 and
  // taking 64 leaves the identifier without the name.
  static std::string Sid(std::string_view cookie) { return std::string(cookie.substr(4, 64)); }
  // Makes every session look signed in `minutes` ago.
  void AgeSessions(int minutes) {
    // Moves the sign-in time of all sessions stored at this moment and nothing else about them. A
    // session made afterwards keeps its real time, so a test that needs a recent one signs in
    // after calling this.
    ASSERT_TRUE(pool().Exec("UPDATE sessions SET created_at = now() - $1 * interval '1 minute'",
                            {postgres::Param::Int(minutes)}));
  }
  // Adds a passkey of `b` to the signed-in account; the finish answer.
  testhttp::Response AddPasskey(std::string_view cookie, SoftAuthenticator& b,
                                std::string_view nameMember = {}) {
    auto begun = Call("POST", "/api/account/passkeys/begin", cookie);
    EXPECT_EQ(begun.status, 200) << begun.body;
    // A refused begin is returned as it is, since it has no transaction to finish.
    if (begun.status != 200) return begun;
    const auto opts = Body(begun).as_object();
    const std::string challenge = json::value_to<std::string>(opts.at("publicKey").at("challenge"));
    // The authenticator's response is spliced in as a JSON value, without quotes around it.
    // `nameMember` is raw JSON too, so a caller passes a string with its own quotes; left empty,
    // the member is not sent at all.
    std::string body = R"({"txn_id":")" + json::value_to<std::string>(opts.at("txn_id")) +
                       R"(","response":)" + b.Register(challenge, kOrigin);
    if (!nameMember.empty()) body += R"(,"name":)" + std::string(nameMember);
    return Call("POST", "/api/account/passkeys/finish", cookie, body + "}");
  }
  static std::string IDOf(const SoftAuthenticator& a) {
    return encoding::Base64URLEncode(a.CredentialID());
  }
  // Gives 1 for a revoked session, and 0 both for a live one and for one that is not stored.
  std::int64_t Revoked(std::string_view sid) {
    return Count("sessions WHERE revoked AND id = '" + std::string(sid) + "'");
  }
};

// Signs out in four ways: with a live session, with the cookie of a session already ended, with no
// cookie, and as a plain form. The first three answer 204, the form a redirect.
TEST_F(AccountTest, SignOutEndsTheSessionAndClearsTheCookie) {
  SoftAuthenticator a;
  const auto id = ActivePasskeyUser(a, "ada@example.org", "ada");
  const auto cookie = SignIn(a, "ada@example.org");
  auto r = Call("POST", "/auth/logout", cookie, {}, {{"User-Agent", "ua/out"}});
  EXPECT_EQ(r.status, 204);
  // Max-Age=0 makes the browser drop the cookie at once. The path has to be the one the cookie was
  // set with, or the browser would keep the original.
  EXPECT_NE(r.Header("Set-Cookie").find("sid=; Path=/; Max-Age=0"), std::string::npos);
  EXPECT_EQ(Revoked(Sid(cookie)), 1);
  EXPECT_EQ(Get("/whoami", {{"Cookie", cookie}}).status, 401);
  // The /whoami request above was refused without leaving an audit row, so the last row is still
  // that of the sign-out.
  const auto rows = Audit();
  EXPECT_EQ(rows.back().type, "logout");
  EXPECT_EQ(rows.back().userID, id);
  EXPECT_TRUE(rows.back().ok);
  EXPECT_EQ(rows.back().userAgent, "ua/out");

  // Without a live session: the same answer, and exactly one clearing cookie.
  auto again = Call("POST", "/auth/logout", cookie);
  EXPECT_EQ(again.status, 204);
  int clearing = 0;
  // Both the session middleware and the sign-out handler can clear a dead cookie. Counting the
  // headers, with each match adding 1, shows that the handler does not repeat what the middleware
  // did.
  for (const auto& [k, v] : again.headers) clearing += k == "Set-Cookie" && v.starts_with("sid=;");
  EXPECT_EQ(clearing, 1);
  EXPECT_EQ(Call("POST", "/auth/logout", "").status, 204);

  // A plain form lands on the sign-in page.
  const auto other = SignIn(a, "ada@example.org");
  auto form = Call("POST", "/auth/logout", other, {},
                   {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 303);
  EXPECT_EQ(form.Header("Location"), "/login");
  EXPECT_EQ(Revoked(Sid(other)), 1);
}

// Without a session the API answers a bare 401, while the page sends the browser to sign in and
// names itself as the place to come back to.
TEST_F(AccountTest, AccountAndPageNeedASession) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "bea@example.org", "Bea");
  EXPECT_EQ(Get("/api/account").status, 401);
  auto page = Get("/account");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.Header("Location"), "/login?next=/account");

  const auto cookie = SignIn(a, "bea@example.org");
  auto r = Get("/api/account", {{"Cookie", cookie}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto b = Body(r).as_object();
  EXPECT_EQ(b.at("email"), "bea@example.org");
  EXPECT_EQ(b.at("username"), "Bea");
  EXPECT_EQ(b.at("status"), "active");
  EXPECT_TRUE(b.at("last_login_at").is_string());
  // Comparing the whole object also proves that it has no further members, which two separate
  // lookups would not.
  EXPECT_EQ(b.at("totp"), json::parse(R"({"enrolled":false,"verified":false})"));
  // Members in ascending key order.
  EXPECT_LT(r.body.find("\"created_at\""), r.body.find("\"email\""));
  EXPECT_LT(r.body.find("\"totp\""), r.body.find("\"username\""));

  auto html = Get("/account", {{"Cookie", cookie}});
  EXPECT_EQ(html.status, 200);
  // The nonce in the policy is what allows the page's own inline code to run.
  EXPECT_NE(html.Header("Content-Security-Policy").find("nonce-"), std::string::npos);
}

// Two people are signed in, one of them twice. The list must show the two sessions of the asking
// person and nothing of the third, and ending sessions must stay within the same bounds.
TEST_F(AccountTest, SessionsAreOnlyOnesOwnAndNamedByHandle) {
  SoftAuthenticator a, b;
  ActivePasskeyUser(a, "cy@example.org", "cyd");
  ActivePasskeyUser(b, "di@example.org", "dia");
  const auto first = SignIn(a, "cy@example.org", "old browser");
  const auto current = SignIn(a, "cy@example.org", "new browser");
  const auto theirs = SignIn(b, "di@example.org");

  auto r = Get("/api/account/sessions", {{"Cookie", current}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = Body(r).at("sessions").as_array();
  ASSERT_EQ(list.size(), 2u);
  // The newest session comes first: `current` was signed in after `first`, so it is entry 0.
  EXPECT_EQ(list[0].at("id").as_string(), SessionHandle(Sid(current)));
  EXPECT_EQ(list[0].at("current"), true);
  EXPECT_EQ(list[0].at("user_agent"), "new browser");
  EXPECT_EQ(list[0].at("ip"), "127.0.0.1");
  EXPECT_EQ(list[1].at("id").as_string(), SessionHandle(Sid(first)));
  EXPECT_EQ(list[1].at("current"), false);
  // No session identifier may appear in the answer, not even the person's own, since the
  // identifier is what makes a cookie valid.
  for (const auto& sid : {Sid(first), Sid(current), Sid(theirs)})
    EXPECT_EQ(r.body.find(sid), std::string::npos);

  // Another person's session is not found, by its handle or by its identifier.
  for (const auto& target : {SessionHandle(Sid(theirs)), Sid(theirs), std::string()}) {
    // The three targets are another person's handle, their raw identifier, and nothing after the
    // last slash. All get the same status and text, so the answer does not tell whether such a
    // session exists.
    auto refused = Call("DELETE", "/api/account/sessions/" + target, current);
    EXPECT_EQ(refused.status, 404) << target;
    EXPECT_EQ(refused.body, "session not found\n");
  }
  EXPECT_EQ(Audit().back().type, "session_revoke");
  EXPECT_FALSE(Audit().back().ok);
  // The refused attempts must not have touched the other person's session.
  EXPECT_EQ(Get("/whoami", {{"Cookie", theirs}}).status, 200);

  auto ended = Call("DELETE", "/api/account/sessions/" + SessionHandle(Sid(first)), current);
  EXPECT_EQ(ended.status, 204);
  // Ending a session other than the current one sets no cookie, so this browser stays signed in.
  EXPECT_EQ(ended.Header("Set-Cookie"), "");
  EXPECT_EQ(Get("/whoami", {{"Cookie", first}}).status, 401);
  EXPECT_EQ(Audit().back().detail, "1");

  // Revoking the others keeps this one; ending this one clears its cookie.
  SignIn(a, "cy@example.org");
  SignIn(a, "cy@example.org");
  // `first` has already been ended, so the others are the two sessions made just above and the
  // count is 2. The other person's session is not among them, as the last /whoami check shows.
  auto others = Call("POST", "/api/account/sessions/revoke-others", current);
  EXPECT_EQ(others.status, 200);
  EXPECT_EQ(others.body, "{\"revoked\":2}\n");
  EXPECT_EQ(Audit().back().detail, "2");
  EXPECT_EQ(Get("/whoami", {{"Cookie", current}}).status, 200);
  EXPECT_EQ(Get("/whoami", {{"Cookie", theirs}}).status, 200);
  // This has to come last, since it ends the session whose cookie all the requests above were made
  // with.
  auto self = Call("DELETE", "/api/account/sessions/" + SessionHandle(Sid(current)), current);
  EXPECT_EQ(self.status, 204);
  EXPECT_NE(self.Header("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

// Follows a second passkey from begin to its first sign-in, then checks the list and the rules for
// names.
TEST_F(AccountTest, AddsASecondPasskeyThatSignsInAndRenamesIt) {
  SoftAuthenticator a, b;
  const auto id = ActivePasskeyUser(a, "eve@example.org", "eve");
  const auto cookie = SignIn(a, "eve@example.org");
  auto begun = Call("POST", "/api/account/passkeys/begin", cookie);
  ASSERT_EQ(begun.status, 200) << begun.body;
  // The passkeys already held are sent as excluded, which lets an authenticator that has one of
  // them decline to make another for the same account.
  const auto excluded = Body(begun).at("publicKey").at("excludeCredentials").as_array();
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0].at("id").as_string(), IDOf(a));
  // Registration's finish does not take this transaction.
  auto cross = Post("/auth/webauthn/register/finish",
                    R"({"txn_id":")" + json::value_to<std::string>(Body(begun).at("txn_id")) +
                        R"(","response":{}})");
  // A transaction started for a signed-in account is unknown to registration, and the refusal
  // reads the same as for one that has expired.
  EXPECT_EQ(cross.body, "transaction expired or unknown\n");

  auto added = AddPasskey(cookie, b, R"("  Laptop  ")");
  ASSERT_EQ(added.status, 201) << added.body;
  const auto p = Body(added).as_object();
  EXPECT_EQ(p.at("id").as_string(), IDOf(b));
  // The name was sent with two blanks on either side and comes back trimmed.
  EXPECT_EQ(p.at("name"), "Laptop");
  EXPECT_EQ(p.at("last_used_at"), nullptr);
  EXPECT_EQ(p.at("authenticator"), nullptr);
  EXPECT_EQ(Audit().back().type, "passkey_add");
  EXPECT_EQ(Audit().back().userID, id);
  // Besides proving that the new passkey works, this sign-in sets its last use: null in the answer
  // above, a string in the list further down.
  EXPECT_EQ(LoginPasskey(b, "eve@example.org").status, 200);

  // The same authenticator again is refused.
  SoftAuthenticator same = b;
  // The copy brings the credential id that is already stored for this account, and the finish is
  // refused.
  EXPECT_EQ(AddPasskey(cookie, same).status, 400);

  // A listed AAGUID names the authenticator.
  ASSERT_TRUE(pool().Exec("UPDATE webauthn_credentials SET aaguid = $1 WHERE id = $2",
                          {postgres::Param::Bytes(*encoding::HexDecode(
                               "08987058cadc4b81b6e130de50dcbe96")),
                           postgres::Param::Bytes(a.CredentialID())}));
  auto listed = Get("/api/account/passkeys", {{"Cookie", cookie}});
  ASSERT_EQ(listed.status, 200);
  const auto keys = Body(listed).at("passkeys").as_array();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].at("id").as_string(), IDOf(a));  // oldest first
  // The row was changed directly in the database, so the name shown here must come from the stored
  // AAGUID at the time of listing.
  EXPECT_EQ(keys[0].at("authenticator"), "Windows Hello");
  EXPECT_EQ(keys[0].at("name"), nullptr);
  EXPECT_EQ(keys[1].at("last_used_at").is_string(), true);

  // The limit of 64 applies after trimming: 64 letters with a blank at either end are 66
  // characters and pass, while 65 letters do not. Blanks alone trim to nothing. The two escapes
  // are control characters, one from the ASCII range and one above it. A number and a missing name
  // are refused with the same text.
  struct Case {
    std::string body;
    int status;
  };
  const std::string long64(64, 'x');
  for (const auto& c : std::vector<Case>{{R"({"name":"Phone"})", 200},
                                         {R"({"name":" )" + long64 + R"( "})", 200},
                                         {R"({"name":")" + long64 + R"(y"})", 400},
                                         {R"({"name":"   "})", 400},
                                         {R"({"name":"a\u0007b"})", 400},
                                         {R"({"name":"a\u0085b"})", 400},
                                         {R"({"name":5})", 400},
                                         {R"({})", 400}}) {
    auto r = Call("PATCH", "/api/account/passkeys/" + IDOf(a), cookie, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "invalid name\n");
    }
  }
  auto renamed = Call("PATCH", "/api/account/passkeys/" + IDOf(a), cookie, R"({"name":"Phone"})");
  EXPECT_EQ(Body(renamed).at("name"), "Phone");
  EXPECT_EQ(Body(renamed).at("authenticator"), "Windows Hello");
  EXPECT_EQ(Audit().back().type, "passkey_rename");
  // A well-formed id that belongs to no passkey gives a 404, not the 400 of a bad name.
  auto missing = Call("PATCH", "/api/account/passkeys/AAAA", cookie, R"({"name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "passkey not found\n");
}

// Plays the same course under a minimum of one factor and of two. The account starts exactly at
// the minimum, so a removal is refused; with one more passkey it succeeds; and then the account is
// at the minimum again.
TEST_F(AccountTest, RemovalKeepsTheFactorsTheAccountNeeds) {
  for (const int min : {1, 2}) {
    SCOPED_TRACE(min);
    auto cfg = BaseConfig();
    cfg.MinCredentialsForActive = min;
    Start(cfg);
    // The stored accounts outlast the restart of the site, so the address, the invite and the
    // username carry the number to keep the two rounds apart.
    const std::string email = "f" + std::to_string(min) + "@example.org";
    SoftAuthenticator a, b, c;
    AddInvite("tok" + std::to_string(min), email, "f" + std::to_string(min) + "x");
    for (auto* k : {&a, &b}) {
      // With a minimum of 1 the first passkey is enough, and `b` is kept back to be added later.
      // With 2 the registration takes both passkeys, through the same invite.
      if (k == &b && min == 1) break;
      ASSERT_EQ(RegisterPasskey(*k, email, "tok" + std::to_string(min)).status, 200);
    }
    const auto cookie = SignIn(a, email);
    if (min == 1) {
      // One passkey and nothing else: it stays.
      auto r = Call("DELETE", "/api/account/passkeys/" + IDOf(a), cookie);
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(r.body, "cannot remove your last sign-in method\n");
      EXPECT_EQ(Audit().back().type, "passkey_remove");
      EXPECT_FALSE(Audit().back().ok);
      EXPECT_EQ(Audit().back().detail, "last sign-in method");
      ASSERT_EQ(AddPasskey(cookie, b).status, 201);
    } else {
      EXPECT_EQ(Call("DELETE", "/api/account/passkeys/" + IDOf(a), cookie).status, 409);
      ASSERT_EQ(AddPasskey(cookie, c).status, 201);
    }
    // For a minimum of 1 the account holds a and b here and keeps b; for 2 it holds a, b and c and
    // keeps b and c. The very request that got a 409 above now succeeds.
    EXPECT_EQ(Call("DELETE", "/api/account/passkeys/" + IDOf(a), cookie).status, 204);
    EXPECT_EQ(Audit().back().type, "passkey_remove");
    EXPECT_TRUE(Audit().back().ok);
    EXPECT_EQ(LoginPasskey(a, email).status, 401);
    // The account is at its minimum again, yet the answer is 404 and not 409: a passkey that is
    // gone is reported as such, whatever the count.
    EXPECT_EQ(Call("DELETE", "/api/account/passkeys/" + IDOf(a), cookie).status, 404);
    // Down to the minimum again: the last one needed stays.
    const auto last = min == 1 ? IDOf(b) : IDOf(c);
    EXPECT_EQ(Call("DELETE", "/api/account/passkeys/" + last, cookie).status, 409);
  }
}

// Shows which routes ask for a recent sign-in and which do not, using one aged session for both
// groups.
TEST_F(AccountTest, ChangingSignInMethodsNeedsARecentSignIn) {
  SoftAuthenticator a, b;
  ActivePasskeyUser(a, "gus@example.org", "gus");
  const auto cookie = SignIn(a, "gus@example.org");
  // The session is made old but stays valid, so what is refused below is the change and not the
  // session: the same cookie still gets a 200 further down.
  AgeSessions(11);
  const std::string stale = "sign in again to change sign-in methods\n";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/account/passkeys/begin"},
           {"DELETE", "/api/account/passkeys/" + IDOf(a)},
           {"POST", "/api/account/totp/begin"},
           {"DELETE", "/api/account/totp"}}) {
    auto r = Call(method, path, cookie);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, stale) << path;
  }
  // No setup was begun, yet the answer is about the sign-in and not about a missing secret. The
  // age of the session is therefore tested before the waiting app is looked for.
  auto finish = Call("POST", "/api/account/totp/finish", cookie, R"({"code":"123456"})");
  EXPECT_EQ(finish.body, stale);
  EXPECT_EQ(Audit().back().type, "totp_add");
  EXPECT_FALSE(Audit().back().ok);
  EXPECT_EQ(Audit().back().detail, "sign-in not recent");
  // Looking, naming and ending sessions do not.
  EXPECT_EQ(Get("/api/account/passkeys", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(Call("PATCH", "/api/account/passkeys/" + IDOf(a), cookie, R"({"name":"k"})").status,
            200);
  EXPECT_EQ(Call("POST", "/api/account/sessions/revoke-others", cookie).status, 200);
  // A fresh sign-in may.
  const auto fresh = SignIn(a, "gus@example.org");
  // Signing in again is all that is needed. The new session was made after the ageing and is the
  // only recent one.
  EXPECT_EQ(AddPasskey(fresh, b).status, 201);
}

// A waiting app is sealed when it is put: one written into Redis in the clear, with a secret
// whoever wrote it knows, is refused and logged, and nothing is stored.
TEST_F(AccountTest, AWaitingAppWrittenIntoRedisInTheClearIsRefused) {
  SoftAuthenticator a;
  const auto id = ActivePasskeyUser(a, "una@example.org", "una");
  const auto cookie = SignIn(a, "una@example.org");
  // A regular begin comes first, so that a properly sealed entry is waiting. The write below then
  // replaces it under the same key.
  ASSERT_EQ(Call("POST", "/api/account/totp/begin", cookie).status, 200);
  const std::string known = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  ASSERT_TRUE(client().SetEX(totp::Pending::Key(id), known, totp::PendingTTL));
  AwayFromStepEdge();
  // The code is a correct one for the planted secret. The refusal can therefore only come from the
  // missing seal and not from a wrong code.
  auto r = Call("POST", "/api/account/totp/finish", cookie, R"({"code":")" + Code(known) + R"("})");
  // The person did nothing wrong, so this is a server error and not a 400, and the log has to hold
  // the reason exactly once.
  EXPECT_EQ(r.status, 500);
  const auto logged = Logged("totp add: read pending secret failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("level"), "ERROR");
  EXPECT_NE(logged[0].at("error").as_string().find("pending secret is not sealed"),
            std::string_view::npos);
  EXPECT_EQ(Count("totp_secrets"), 0);
}

// Takes one app through its life: finish before begin, a wrong code, the confirmation, a
// replacement, a refused removal and a successful one.
TEST_F(AccountTest, AuthenticatorAppIsSetUpReplacedAndRemoved) {
  SoftAuthenticator a;
  ActivePasskeyUser(a, "hal@example.org", "hal");
  const auto cookie = SignIn(a, "hal@example.org");
  auto early = Call("POST", "/api/account/totp/finish", cookie, R"({"code":"123456"})");
  EXPECT_EQ(early.body, "no TOTP secret found; start setup first\n");

  auto begun = Call("POST", "/api/account/totp/begin", cookie);
  ASSERT_EQ(begun.status, 200) << begun.body;
  const std::string first = json::value_to<std::string>(Body(begun).at("secret"));
  EXPECT_TRUE(Body(begun).at("qr_data_uri").as_string().starts_with("data:image/"));
  EXPECT_EQ(Count("totp_secrets"), 0);  // nothing stored before it is confirmed
  // A wrong code does not use up the waiting secret, because the right one below still confirms it
  // without a new begin.
  auto wrong = Call("POST", "/api/account/totp/finish", cookie, R"({"code":"000000"})");
  EXPECT_EQ(wrong.body, "invalid code\n");
  // Each time step signs in once per account, whichever app's code it is: the codes below keep
  // to steps nothing else used.
  AwayFromStepEdge();
  // The offsets count time steps from the current one and are spread on purpose: -1 confirms the
  // first app, +1 signs in with it, and 0 is left for the sign-in with the second app at the end.
  const std::string confirming = Code(first, -1);
  auto done = Call("POST", "/api/account/totp/finish", cookie,
                   R"({"code":")" + confirming + R"("})");
  ASSERT_EQ(done.status, 200) << done.body;
  // The account's passkey and the new app make two.
  EXPECT_EQ(Body(done).at("enrolled_count"), 2);
  EXPECT_EQ(Audit().back().detail, "authenticator app set up");
  // Confirming an app spends the time step of its code, so somebody who saw the code being typed
  // cannot sign in with it afterwards.
  auto watched = TOTPLogin("hal@example.org", confirming);
  EXPECT_EQ(watched.status, 401) << "the confirming code is used up";
  EXPECT_EQ(watched.body, "invalid code\n");
  EXPECT_EQ(Body(Get("/api/account", {{"Cookie", cookie}})).at("totp"),
            json::parse(R"({"enrolled":true,"verified":true})"));

  // While a replacement waits, the app in use keeps working.
  auto again = Call("POST", "/api/account/totp/begin", cookie);
  const std::string second = json::value_to<std::string>(Body(again).at("secret"));
  AwayFromStepEdge();
  // The second secret is only waiting at this point; until it is confirmed, the first one remains
  // the app of the account.
  EXPECT_EQ(TOTPLogin("hal@example.org", Code(first, 1)).status, 200);
  ASSERT_EQ(Call("POST", "/api/account/totp/finish", cookie,
                 R"({"code":")" + Code(second, 1) + R"("})")
                .status,
            200);
  EXPECT_EQ(Audit().back().detail, "authenticator app replaced");
  // Once the second app is confirmed the first is replaced, and a code made from the old secret no
  // longer signs in.
  EXPECT_EQ(TOTPLogin("hal@example.org", Code(first, -1)).status, 401);
  EXPECT_EQ(TOTPLogin("hal@example.org", Code(second)).status, 200);

  // With MinCredentialsForActive 2 the app is one of the two factors and stays.
  auto cfg = BaseConfig();
  cfg.MinCredentialsForActive = 2;
  // Restarting changes the configuration but not the stored rows: the same cookie is accepted
  // after both restarts. Under the first rule the app is needed beside the passkey, under the
  // second the passkey suffices.
  Start(cfg);
  const auto kept = Call("DELETE", "/api/account/totp", cookie);
  EXPECT_EQ(kept.status, 409);
  Start(BaseConfig());
  EXPECT_EQ(Call("DELETE", "/api/account/totp", cookie).status, 204);
  EXPECT_EQ(Audit().back().type, "totp_remove");
  EXPECT_EQ(Count("totp_secrets"), 0);
  auto none = Call("DELETE", "/api/account/totp", cookie);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "authenticator app not found\n");
}

// One line per event of the activity answer: its kind, method, reason and count.
std::vector<std::string> ActivityLines(const json::value& body) {
  // A refused code sign-in becomes "sign_in_refused:code/invalid_code" and one other session ended
  // becomes "sessions_ended#1". Members an event lacks add nothing, so the expected lists also
  // prove their absence.
  std::vector<std::string> out;
  for (const auto& v : body.at("events").as_array()) {
    const auto& e = v.as_object();
    std::string line = json::value_to<std::string>(e.at("kind"));
    if (e.contains("method")) line += ":" + json::value_to<std::string>(e.at("method"));
    if (e.contains("reason")) line += "/" + json::value_to<std::string>(e.at("reason"));
    if (e.contains("count")) line += "#" + std::to_string(e.at("count").as_int64());
    out.push_back(std::move(line));
  }
  return out;
}

// Builds up a history with one event after another, then compares the whole list, which reads
// backwards from the last removal to the registration. After that it follows how refusals turn
// from new to seen.
TEST_F(AccountTest, ActivityIsOnesOwnNewestFirstAndPointsOutRefusals) {
  SoftAuthenticator a, b, c;
  ActivePasskeyUser(a, "lea@example.org", "lea");
  ActivePasskeyUser(c, "max@example.org", "max");
  const auto cookie = SignIn(a, "lea@example.org", "agent/1");
  ASSERT_EQ(AddPasskey(cookie, b, R"("Phone")").status, 201);
  ASSERT_EQ(Call("PATCH", "/api/account/passkeys/" + IDOf(b), cookie, R"({"name":"Tablet"})")
                .status,
            200);
  auto begun = Call("POST", "/api/account/totp/begin", cookie);
  const std::string secret = json::value_to<std::string>(Body(begun).at("secret"));
  AwayFromStepEdge();
  ASSERT_EQ(Call("POST", "/api/account/totp/finish", cookie,
                 R"({"code":")" + Code(secret) + R"("})")
                .status,
            200);
  // Confirming the app has used the current time step, so this sign-in takes the code of the next
  // one.
  ASSERT_EQ(TOTPLogin("lea@example.org", Code(secret, 1), {{"User-Agent", "agent/2"}}).status, 200);
  EXPECT_EQ(TOTPLogin("lea@example.org", "000000").status, 401);
  EXPECT_EQ(LoginPasskey(a, "lea@example.org", {.tamperSignature = true}).status, 401);
  // The person's own refused change is no sign-in refused to them.
  ASSERT_EQ(Call("PATCH", "/api/account/passkeys/" + IDOf(b), cookie, R"({"name":""})").status,
            400);
  // The sign-in by code made the one other session. The two refused sign-ins made none, hence a
  // count of 1.
  ASSERT_EQ(Call("POST", "/api/account/sessions/revoke-others", cookie).body, "{\"revoked\":1}\n");
  ASSERT_EQ(Call("DELETE", "/api/account/passkeys/" + IDOf(b), cookie).status, 204);
  // Another account's events stay theirs.
  const auto theirs = SignIn(c, "max@example.org");
  EXPECT_EQ(LoginPasskey(c, "max@example.org", {.tamperSignature = true}).status, 401);

  EXPECT_EQ(Get("/api/account/activity").status, 401);
  // As the account page fetches it, or as a link from elsewhere has the browser fetch it.
  const auto look = [&](std::string_view as, std::string_view site = "same-origin") {
    auto r = Get("/api/account/activity", {{"Cookie", std::string(as)},
                                           {"Sec-Fetch-Site", std::string(site)}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r);
  };
  const auto first = look(cookie);
  // Ten events in all. The refused rename and the begin steps do not appear, and the last line is
  // the passkey from the registration.
  EXPECT_EQ(ActivityLines(first),
            (std::vector<std::string>{"passkey_removed", "sessions_ended#1",
                                      "sign_in_refused:passkey/passkey_failed",
                                      "sign_in_refused:code/invalid_code", "signed_in:code",
                                      "app_set_up", "passkey_renamed", "passkey_added",
                                      "signed_in:passkey", "passkey_added"}));
  // The text "9" sorts after a timestamp starting with "2", so the first event passes whatever its
  // time. From then on, an event must not sort after the one listed before it.
  std::string previous = "9";
  for (const auto& v : first.at("events").as_array()) {
    const auto& e = v.as_object();
    // What the events' details say is for operators.
    EXPECT_FALSE(e.contains("detail"));
    EXPECT_EQ(e.at("ip"), "127.0.0.1");
    // `ok` is false for refused sign-ins and true for the other kinds in this list.
    EXPECT_EQ(e.at("ok"), e.at("kind") != "sign_in_refused");
    const std::string at = json::value_to<std::string>(e.at("at"));
    EXPECT_LE(at, previous);
    previous = at;
  }
  const auto& events = first.at("events").as_array();
  // Entry 4 is the sign-in by code and entry 8 the one by passkey, each made with its own user
  // agent.
  EXPECT_EQ(events[4].at("user_agent"), "agent/2");
  EXPECT_EQ(events[8].at("user_agent"), "agent/1");
  // Nobody has looked before, so there is no earlier time to give, and both refusals so far count
  // as new.
  EXPECT_TRUE(first.at("seen_before").is_null());
  EXPECT_EQ(first.at("refused_since"), 2);
  EXPECT_EQ(ActivityLines(look(theirs)),
            (std::vector<std::string>{"sign_in_refused:passkey/passkey_failed",
                                      "signed_in:passkey", "passkey_added"}));

  // Looked at, the refusals are old news; the next one is new again.
  const auto second = look(cookie);
  EXPECT_TRUE(second.at("seen_before").is_string());
  EXPECT_EQ(second.at("refused_since"), 0);
  // Looking leaves no event of its own, so the second list equals the first.
  EXPECT_EQ(second.at("events"), first.at("events"));
  EXPECT_EQ(TOTPLogin("lea@example.org", "000000").status, 401);
  // Fetched from another site, or by a client that does not say, it answers the same but is no
  // look: the refusal stays new.
  const json::value lastLook = look(cookie, "cross-site").at("seen_before");
  EXPECT_NE(lastLook, second.at("seen_before"));
  for (const auto* site : {"cross-site", "same-site", "none", ""}) {
    const auto fetched = look(cookie, site);
    // The count stays at 1 through all four fetches; had one of them been recorded, the following
    // one would have found 0.
    EXPECT_EQ(fetched.at("refused_since"), 1) << site;
    EXPECT_EQ(fetched.at("seen_before"), lastLook) << site;
  }
  // This is a look again: it still reports the refusal as new, and by being recorded it makes the
  // count 0 for the fourth.
  const auto third = look(cookie);
  EXPECT_EQ(third.at("refused_since"), 1);
  EXPECT_EQ(third.at("seen_before"), lastLook);
  EXPECT_EQ(ActivityLines(third).front(), "sign_in_refused:code/invalid_code");
  const auto fourth = look(cookie);
  EXPECT_EQ(fourth.at("refused_since"), 0);
  EXPECT_NE(fourth.at("seen_before"), lastLook);
}

// Fifty events at most, the newest, though every refusal since the last look is counted.
TEST_F(AccountTest, ActivityShowsTheLastFiftyAndCountsEveryRefusal) {
  SoftAuthenticator a;
  const auto id = ActivePasskeyUser(a, "ned@example.org", "ned");
  // This sign-in happens now, which places it before the inserted ones that lie up to an hour
  // ahead, so it falls outside the fifty.
  const auto cookie = SignIn(a, "ned@example.org");
  // Refusals long ago, sign-ins after them, and newest of all the begins a sign-in shows none of.
  ASSERT_TRUE(pool().Exec(
      "INSERT INTO auth_events (user_id, type, ok, detail, ip, user_agent, created_at) "
      "SELECT $1::bigint, 'login_finish', false, 'totp code invalid', '', 'old', "
      "       now() - interval '1 day' - n * interval '1 second' FROM generate_series(1, 55) n "
      "UNION ALL SELECT $1, 'login_finish', true, 'session issued', '', 'ua' || n, "
      "       now() + interval '1 hour' - n * interval '1 second' FROM generate_series(0, 59) n "
      "UNION ALL SELECT $1, 'login_begin', true, 'challenge issued', '', 'begin', "
      "       now() + interval '2 hours' FROM generate_series(1, 5)",
      {postgres::Param::Int(id)}));
  // Of the 60 inserted sign-ins number 0 is the newest, at one hour from now, and each further one
  // is a second older. The newest fifty are therefore ua0 to ua49. The five begins are newer
  // still, yet take up none of the places.
  const auto body = Body(Get("/api/account/activity", {{"Cookie", cookie}}));
  const auto& events = body.at("events").as_array();
  ASSERT_EQ(events.size(), 50u);
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(json::value_to<std::string>(events[i].at("user_agent")), "ua" + std::to_string(i));
  // All 55 refusals are a day old and not one is in the list, so the count cannot have been taken
  // from the fifty events shown.
  EXPECT_EQ(body.at("refused_since"), 55);
}

// The site over a relay that counts its round trips to the database.
class AccountRoundTripTest : public AccountTest {
 protected:
  // The base set-up has to run first, since the relay is started with the address of its database.
  // The site is then started again on a pool that connects through the relay.
  void SetUp() override {
    AccountTest::SetUp();
    auto counter = RoundTripCounter::Start(dsn());
    ASSERT_TRUE(counter) << counter.error().message();
    counter_ = std::move(*counter);
    auto pg = postgres::Pool::New({}, counter_->DSN());
    ASSERT_TRUE(pg) << pg.error().message();
    pool_ = std::move(*pg);
    Start(BaseConfig(), *pool_);
  }
  void TearDown() override {
    AccountTest::TearDown();  // the site first, then the pool it used
    // The pool goes before the relay, because its connections run through the relay and should be
    // closed while it still stands.
    pool_.reset();
    counter_.reset();
  }
  template <class F>
  std::int64_t Trips(F&& request) {
    // Takes the difference of the counter around the request. Whatever else the site sends to the
    // database in the meantime is counted as well, so requests are measured one at a time.
    const auto before = counter_->Count();
    request();
    return counter_->Count() - before;
  }

  std::unique_ptr<RoundTripCounter> counter_;
  std::shared_ptr<postgres::Pool> pool_;
};

// Every change costs one round trip to read what it needs and one to write what it changes with
// its event, beyond the session's own lookup; most need no read at all.
TEST_F(AccountRoundTripTest, EachChangeReadsOnceAndWritesOnce) {
  SoftAuthenticator a, b;
  ActivePasskeyUser(a, "ivy@example.org", "ivy");
  const auto cookie = SignIn(a, "ivy@example.org");
  const auto other = SignIn(a, "ivy@example.org");
  const auto third = SignIn(a, "ivy@example.org");
  // A session's first lookup costs more than later ones; only later ones are counted.
  for (const auto& c : {cookie, other, third}) Get("/whoami", {{"Cookie", c}});
  // Measures what a request costs for its session alone. This share is taken off again below, so
  // the table can state the trips of the change itself.
  const auto lookup = Trips([&] { Get("/whoami", {{"Cookie", cookie}}); });
  // A result of 0 would mean that the relay is not counting, and the comparisons below would prove
  // nothing.
  ASSERT_GE(lookup, 1);

  std::string begun;
  std::string secret;
  struct Case {
    std::string name;
    std::function<void()> request;
    std::int64_t trips;  // beyond the lookup
  };
  // The rows share their state and must run in this order: one session is ended by name before the
  // rest, a passkey is added before it is removed, the app is begun before it is finished, and
  // signing out comes last because it ends the session in use.
  const std::vector<Case> cases{
      {"view", [&] { EXPECT_EQ(Get("/api/account", {{"Cookie", cookie}}).status, 200); }, 1},
      // The trail and the previous look, then the look and the refusals since the previous one.
      {"activity",
       [&] {
         const auto r = Get("/api/account/activity",
                            {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}});
         EXPECT_EQ(r.status, 200);
       },
       2},
      {"rename passkey",
       [&] {
         const auto r =
             Call("PATCH", "/api/account/passkeys/" + IDOf(a), cookie, R"({"name":"k"})");
         EXPECT_EQ(r.status, 200);
       },
       1},
      {"end one session",
       [&] {
         const auto r =
             Call("DELETE", "/api/account/sessions/" + SessionHandle(Sid(other)), cookie);
         EXPECT_EQ(r.status, 204);
       },
       2},
      {"end other sessions",
       [&] { EXPECT_EQ(Call("POST", "/api/account/sessions/revoke-others", cookie).status, 200); },
       1},
      {"add passkey", [&] { EXPECT_EQ(AddPasskey(cookie, b, R"("Laptop")").status, 201); }, 1 + 2},
      {"remove passkey",
       [&] {
         EXPECT_EQ(Call("DELETE", "/api/account/passkeys/" + IDOf(b), cookie).status, 204);
       },
       1},
      {"begin app",
       [&] {
         auto r = Call("POST", "/api/account/totp/begin", cookie);
         EXPECT_EQ(r.status, 200);
         // Kept outside the row for "finish app", which needs a code made from this secret.
         secret = json::value_to<std::string>(Body(r).at("secret"));
       },
       1},
      {"finish app",
       [&] {
         // Waiting inside the measured request is harmless, as it sends nothing to the database.
         AwayFromStepEdge();
         EXPECT_EQ(Call("POST", "/api/account/totp/finish", cookie,
                        R"({"code":")" + Code(secret) + R"("})")
                       .status,
                   200);
       },
       2},
      {"remove app",
       [&] { EXPECT_EQ(Call("DELETE", "/api/account/totp", cookie).status, 204); },
       1},
      {"sign out", [&] { EXPECT_EQ(Call("POST", "/auth/logout", cookie).status, 204); }, 1},
  };
  for (const auto& c : cases) {
    // Adding a passkey is two requests, each with its lookup.
    const std::int64_t lookups = c.name == "add passkey" ? 2 : 1;
    // With a lookup of 1 trip, adding a passkey is counted as 5: two lookups are taken off and 3
    // remain, the 1 + 2 of its row.
    EXPECT_EQ(Trips(c.request) - lookups * lookup, c.trips) << c.name;
  }
  // The last row did end the session, so its single trip was the real change.
  EXPECT_EQ(Get("/whoami", {{"Cookie", cookie}}).status, 401);
}

// The event of a change is written by the change's own statement: none for a change that did
// not happen, and none when the step's batch fails.
TEST_F(AccountTest, EventsOnlyForChangesThatHappened) {
  SoftAuthenticator a, b;
  ActivePasskeyUser(a, "joy@example.org", "joy");
  const auto cookie = SignIn(a, "joy@example.org");
  ASSERT_EQ(AddPasskey(cookie, b).status, 201);
  const auto events = [&](std::string_view type) {
    // Refused attempts are audited too, with `ok` false. Counting only the successful rows leaves
    // the changes that took place.
    return Count("auth_events WHERE ok AND type = '" + std::string(type) + "'");
  };
  ASSERT_EQ(Call("DELETE", "/api/account/passkeys/" + IDOf(b), cookie).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/account/passkeys/" + IDOf(b), cookie).status, 404);
  // Two removals were asked for and one found something to remove, so there is one event.
  EXPECT_EQ(events("passkey_remove"), 1);
  EXPECT_EQ(Call("PATCH", "/api/account/passkeys/" + IDOf(b), cookie, R"({"name":"x"})").status,
            404);
  EXPECT_EQ(events("passkey_rename"), 0);
  // Ending the other sessions when there are none still succeeds, and it does leave an event, with
  // a count of 0.
  EXPECT_EQ(Call("POST", "/api/account/sessions/revoke-others", cookie).body, "{\"revoked\":0}\n");
  EXPECT_EQ(Audit().back().detail, "0");

  // The same passkey again: its insert fails, and so neither its name nor its event is stored.
  SoftAuthenticator same = a;
  EXPECT_EQ(AddPasskey(cookie, same, R"("Again")").status, 400);
  // The one event is from adding `b` at the start.
  EXPECT_EQ(events("passkey_add"), 1);
  // `b` was added without a name, so a stored name could only stem from the failed attempt.
  EXPECT_EQ(Count("webauthn_credentials WHERE name IS NOT NULL"), 0);
}

// Two removals racing each other take turns: the later one counts what the earlier one left,
// so the account keeps its last passkey.
TEST_F(AccountTest, RacingRemovalsKeepTheLastPasskey) {
  // Forces an order on two removals that run at the same time. A lock held by the test stops the
  // first in the middle of its work, the second is started behind it, and then the lock is
  // released.
  SoftAuthenticator a, b;
  ActivePasskeyUser(a, "kim@example.org", "kim");
  const auto cookie = SignIn(a, "kim@example.org");
  ASSERT_EQ(AddPasskey(cookie, b).status, 201);
  // The test holds b's row, so that the removal of b stops at its delete, mid-transaction.
  PGconn* holder = PQconnectdb(dsn().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  // Without a COMMIT the transaction stays open after this call, and with it the lock on the row.
  // A connection of its own keeps it apart from the site's pool.
  PQclear(PQexec(holder, ("BEGIN; SELECT 1 FROM webauthn_credentials WHERE id = '\\x" +
                          encoding::HexEncode(b.CredentialID()) + "' FOR UPDATE")
                             .c_str()));
  const auto waiting = [&](std::int64_t n) {
    // Polls up to 500 times with pauses of 10 ms, so about 5 seconds, until at least `n`
    // connections to this database wait for a lock. Asking the server replaces guessing how long a
    // request takes to get there.
    for (int i = 0; i < 500; ++i) {
      if (Count("pg_stat_activity WHERE wait_event_type = 'Lock' "
                "AND datname = current_database()") >= n)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // Written by the threads and read only after both are joined.
  int removedB = 0, removedA = 0;
  const auto remove = [&](const SoftAuthenticator& k) {
    return Call("DELETE", "/api/account/passkeys/" + IDOf(k), cookie).status;
  };
  std::thread first([&] { removedB = remove(b); });
  // The second removal may start only once the first is known to be waiting, otherwise either
  // could come first. EXPECT is used because leaving the test here with a running thread would end
  // the whole program.
  EXPECT_TRUE(waiting(1));
  std::thread second([&] { removedA = remove(a); });
  // Two waiting connections mean that the first is held by the test's lock and the second is held
  // up too, though it removes a different passkey.
  EXPECT_TRUE(waiting(2)) << "the second removal did not wait for the first";
  // Ends the transaction and releases the row. The first removal can now finish, and the second
  // goes on after it.
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  first.join();
  second.join();
  EXPECT_EQ(removedB, 204);
  // By the time this removal counts, `b` is gone and `a` is the last passkey. Had it counted
  // before, it would have seen two and removed `a` as well.
  EXPECT_EQ(removedA, 409);
  EXPECT_EQ(Count("webauthn_credentials"), 1);
}

}  // namespace
}  // namespace kivaro::server::testing
