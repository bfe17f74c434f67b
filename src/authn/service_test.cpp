// Options, stored state and both ceremonies end to end against the software authenticator.
#include <gtest/gtest.h>

#include "authn/service.hpp"
#include "authn/testing/soft_authenticator.hpp"
#include "common/encoding.hpp"

namespace kivaro::authn {
namespace {

using testing::AssertOptions;
using testing::RegisterOptions;
using testing::SoftAuthenticator;

// The port is part of the origin but not of the RP ID, which is the bare host "localhost". The
// same host on port 9443 is refused with ErrOriginMismatch further down.
const std::string kOrigin = "https://localhost:8443";

// ResidentKey and UserVerification stay empty here, so the tests using this helper see the default
// options. Tests that need either setting call New themselves.
Service service() {
  auto s = New({"localhost", "Kivaro", {kOrigin}}, ChallengeStore{});
  EXPECT_TRUE(s.has_value());
  return *s;
}

// Each call gives an equal user with the same 32-byte handle, so separate calls count as one
// account in the user checks. The credential list is empty, so a credential must be added before
// BeginLogin will succeed.
User alice() { return {std::string(32, 'h'), "alice@example.org", "Alice", {}}; }

// The JSON is compared as whole text, so the order of members and the absence of unset ones are
// both under test, not just the values.
TEST(Options, CreationOptionsAndStateAreExact) {
  User u = alice();
  u.Credentials.push_back({.ID = "existing", .Transports = {"usb"}});  // never excluded
  auto c = service().BeginRegistration(u);
  ASSERT_TRUE(c);
  const std::string ch = c->State.Challenge;
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(ch.size(), 43u);
  EXPECT_EQ(encoding::Base64URLDecode(ch)->size(), 32u);
  // The options carry the handle in the base64url alphabet without padding, while the stored state
  // below carries the same bytes in standard base64. Mixing the two up would break one of the
  // comparisons.
  const std::string handle = encoding::Base64URLEncode(u.ID);
  const std::string params =
      R"([{"type":"public-key","alg":-7},{"type":"public-key","alg":-35},)"
      R"({"type":"public-key","alg":-36},{"type":"public-key","alg":-257},)"
      R"({"type":"public-key","alg":-258},{"type":"public-key","alg":-259},)"
      R"({"type":"public-key","alg":-37},{"type":"public-key","alg":-38},)"
      R"({"type":"public-key","alg":-39},{"type":"public-key","alg":-8}])";
  // The selection object is written even when it has nothing in it, and the stored usb credential
  // leaves no trace in the text.
  EXPECT_EQ(c->Options,
            R"({"publicKey":{"rp":{"name":"Kivaro","id":"localhost"},)"
            R"("user":{"name":"alice@example.org","displayName":"Alice","id":")" + handle +
                R"("},"challenge":")" + ch + R"(","pubKeyCredParams":)" + params +
                R"(,"timeout":300000,"authenticatorSelection":{}}})");
  // Beginning a ceremony leaves the expiry at the zero time. The offered algorithms go into the
  // state because the finish step checks the new key against this list, not against the global
  // one.
  EXPECT_EQ(MarshalState(c->State).value(),
            R"({"challenge":")" + ch + R"(","rpId":"localhost","user_id":")" +
                encoding::Base64Encode(u.ID) +
                R"(","expires":"0001-01-01T00:00:00Z","credParams":)" + params + "}");
}

TEST(Options, RequestOptionsListEveryCredentialWithStoredTransports) {
  User u = alice();
  // These two bytes tell the alphabets apart: fb ff splits into the 6-bit values 62, 63 and 60,
  // which is "-_8" in base64url and "+/8=" in standard base64.
  u.Credentials.push_back({.ID = std::string("\xfb\xff", 2), .Transports = {"usb", "nfc"}});
  // With no transports stored, the member is left out of the options and not written as an empty
  // array.
  u.Credentials.push_back({.ID = "second"});
  auto c = service().BeginLogin(u);
  ASSERT_TRUE(c);
  const std::string ch = c->State.Challenge;
  EXPECT_EQ(c->Options, R"({"publicKey":{"challenge":")" + ch +
                            R"(","timeout":300000,"rpId":"localhost","allowCredentials":[)"
                            R"({"type":"public-key","id":"-_8","transports":["usb","nfc"]},)"
                            R"({"type":"public-key","id":"c2Vjb25k"}]}})");
  // The login state lists the allowed IDs in the user's order and has no credParams, since no key
  // is created. "c2Vjb25k" is the same in both encodings because six bytes need no padding.
  EXPECT_EQ(MarshalState(c->State).value(),
            R"({"challenge":")" + ch + R"(","rpId":"localhost","user_id":")" +
                encoding::Base64Encode(u.ID) +
                R"(","allowed_credentials":["+/8=","c2Vjb25k"],"expires":"0001-01-01T00:00:00Z"})");

  // An account without passkeys is refused at begin, so a request with an empty allowCredentials
  // list is not sent out in its name.
  auto none = service().BeginLogin(alice());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoCredentials));
}

// Unset leaves the selection as it always was; "required" also sets the Level 1 boolean.
TEST(Options, ResidentKeyRequirementReachesTheSelection) {
  // The first value goes in as Config's fourth member, ResidentKey, by position. Reordering the
  // members of Config would silently send it to another string setting.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("authenticatorSelection":{})"},
      {"preferred", R"("authenticatorSelection":{"residentKey":"preferred"})"},
      {"required",
       R"("authenticatorSelection":{"residentKey":"required","requireResidentKey":true})"},
  };
  for (const auto& [rk, want] : cases) {
    SCOPED_TRACE(rk);
    auto svc = New({"localhost", "Kivaro", {kOrigin}, rk}, ChallengeStore{});
    ASSERT_TRUE(svc);
    auto c = svc->BeginRegistration(alice());
    ASSERT_TRUE(c);
    // The added braces close publicKey and the outer object, so the match also proves that the
    // selection is the last member and that nothing else was added to it.
    EXPECT_NE(c->Options.find(want + "}}"), std::string::npos) << c->Options;
  }
}

TEST(Options, DiscoverableRequestNamesNoUserAndNoCredentials) {
  auto c = service().BeginDiscoverableLogin();
  ASSERT_TRUE(c);
  const std::string ch = c->State.Challenge;
  EXPECT_EQ(encoding::Base64URLDecode(ch)->size(), 32u);
  // This request differs from BeginLogin's in two ways: rpId comes before timeout, and
  // userVerification is spelled out as "preferred" although the setting is empty.
  EXPECT_EQ(c->Options,
            R"({"publicKey":{"challenge":")" + ch +
                R"(","rpId":"localhost","timeout":300000,"userVerification":"preferred"}})");
  // The empty user ID and list mark the state as belonging to nobody yet. On finish, the user
  // handle in the assertion takes their place.
  EXPECT_TRUE(c->State.UserID.empty());
  EXPECT_TRUE(c->State.AllowedCredentialIDs.empty());
}

// User and configuration are equal in both calls, so the challenge is what keeps one ceremony's
// response from fitting another.
TEST(Options, EachBeginHasAFreshChallenge) {
  auto a = service().BeginRegistration(alice());
  auto b = service().BeginRegistration(alice());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->State.Challenge, b->State.Challenge);
}

TEST(State, RoundTripsEveryMemberAndReadsMissingOnesAsEmpty) {
  CeremonyState s;
  s.Challenge = "abc";
  s.RPID = "example.org";
  // The explicit length is needed because the first byte is NUL, and a plain literal would give an
  // empty string.
  s.UserID = std::string("\0\1\2", 3);
  // The second ID is not valid UTF-8 and becomes 96 characters of base64 ending in "==", so it
  // covers raw bytes, padding and a longer text.
  s.AllowedCredentialIDs = {"one", std::string(70, '\xff')};
  s.UserVerification = "preferred";
  // Extensions holds JSON text, not a parsed value, so it has to be well formed before it can be
  // placed in the state.
  s.Extensions = R"({"credProps":true})";
  s.CredParams = {{"public-key", -7}, {"public-key", -8}};
  s.Mediation = "conditional";
  s.Account = "ann@example.org";
  auto text = MarshalState(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(UnmarshalState(*text).value(), s);
  // The exponent is beyond the range of a double. Writing refuses such a number just as reading
  // does in the list below, so a state that could not be read back is not stored.
  s.Extensions = R"({"big":-1e400})";
  EXPECT_FALSE(MarshalState(s));

  auto sparse = UnmarshalState(R"({"challenge":"x"})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->Challenge, "x");
  EXPECT_TRUE(sparse->UserID.empty() && sparse->CredParams.empty());
  EXPECT_TRUE(timefmt::IsZero(sparse->Expires));

  // Each text breaks one thing: the outer type, the syntax, a member's type, the base64, the type
  // of a nested member, the time format or the range of a number. A missing member is fine, but a
  // malformed one fails the whole state.
  for (const char* bad : {"[]", "not json", R"({"challenge":1})", R"({"user_id":"%%"})",
                          R"({"allowed_credentials":"x"})", R"({"credParams":[{"alg":"x"}]})",
                          R"({"expires":"yesterday"})", R"({"extensions":{"a":[1e400]}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UnmarshalState(bad));
  }
}

TEST(Config, NewChecksOriginsAndRPID) {
  struct Case {
    std::string rpID;
    std::vector<std::string> origins;
    bool ok;
  };
  // "::1" passes despite its colons because it is an IP address, while "example.org:443" is a host
  // with a port and fails. "intranet" fails for having no full stop, which only "localhost" may
  // lack among host names.
  const Case cases[] = {
      {"example.org", {"https://example.org"}, true},
      {"localhost", {"http://localhost:8080"}, true},
      {"192.168.1.10", {"https://192.168.1.10"}, true},
      {"::1", {"https://[::1]"}, true},
      {"", {"https://example.org"}, true},  // not given: nothing to check
      {"example.org", {}, false},
      {"intranet", {"https://intranet"}, false},
      {"https://example.org", {"https://example.org"}, false},
      {"example.org:443", {"https://example.org"}, false},
      {"example.org/login", {"https://example.org"}, false},
      {"example.org?x=1", {"https://example.org"}, false},
      {"example.org#top", {"https://example.org"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rpID);
    auto s = New({c.rpID, "Kivaro", c.origins}, ChallengeStore{});
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      // The prefix is checked for both kinds of refusal, an empty origin list and a bad RP ID.
      EXPECT_TRUE(s.error().message().starts_with("webauthn config: "));
    }
  }
}

TEST(Origin, MatchesURLsWithoutCaseOrDefaultPortAndOtherTextExactly) {
  const std::vector<std::string> allowed = {"https://example.org", "http://localhost:8080",
                                            "android:apk-key-hash:abc"};
  struct Case {
    std::string origin;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.org", true},
      {"HTTPS://EXAMPLE.ORG:443", true},
      {"http://example.org", false},
      {"https://example.org:8443", false},
      {"https://sub.example.org", false},
      {"https://example.org/", false},
      {"http://LOCALHOST:8080", true},
      {"http://localhost", false},
      {"android:apk-key-hash:abc", true},
      {"ANDROID:apk-key-hash:abc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(OriginAllowed(c.origin, allowed), c.ok);
  }
}

// Registers with `auth` under a fresh ceremony and returns the credential.
Result<Credential> registerWith(const Service& svc, SoftAuthenticator& auth, const User& u,
                                const RegisterOptions& opts = {}) {
  // The state from this begin goes straight to the finish, without the ChallengeStore. An error
  // from any step is passed on unchanged, so a test can name the expected sentinel without knowing
  // which step found the problem.
  auto c = svc.BeginRegistration(u);
  if (!c) return std::unexpected(c.error());
  auto parsed = ParseRegistrationResponse(
      auth.Register(SoftAuthenticator::ChallengeOf(c->Options), kOrigin, opts));
  if (!parsed) return std::unexpected(parsed.error());
  return svc.FinishRegistration(u, c->State, *parsed);
}

Result<LoginResult> loginWith(const Service& svc, SoftAuthenticator& auth, const User& u,
                              const AssertOptions& opts = {}) {
  // The user must already hold the authenticator's credential, or this step ends with
  // ErrNoCredentials and nothing is signed.
  auto c = svc.BeginLogin(u);
  if (!c) return std::unexpected(c.error());
  auto parsed = ParseAssertionResponse(
      auth.Assert(SoftAuthenticator::ChallengeOf(c->Options), kOrigin, opts));
  if (!parsed) return std::unexpected(parsed.error());
  return svc.FinishLogin(u, c->State, *parsed);
}

TEST(Ceremonies, EveryOfferedAlgorithmRegistersAndSignsIn) {
  const Service svc = service();
  for (auto alg : OfferedAlgorithms) {
    const SoftAuthenticator key(alg);  // copies share the key: RSA keys are slow to make
    for (const std::string fmt : {"packed", "none"}) {
      SCOPED_TRACE(std::to_string(alg) + " " + fmt);
      // A new copy for each format starts with an unused counter, so the first sign-in reports 1
      // in both passes.
      SoftAuthenticator auth = key;
      User u = alice();
      auto cred = registerWith(svc, auth, u, {.format = fmt, .transports = {"usb", "hybrid"}});
      ASSERT_TRUE(cred) << cred.error().message();
      EXPECT_EQ(cred->ID, auth.CredentialID());
      EXPECT_EQ(cred->PublicKey, auth.PublicKeyCOSE());
      EXPECT_EQ(cred->AttestationFormat, fmt);
      // In "packed" form the authenticator signs with the new credential's own key, which is
      // reported as "self". "none" carries no signature to judge.
      EXPECT_EQ(cred->AttestationType, fmt == "packed" ? "self" : "none");
      EXPECT_EQ(cred->Transports, (std::vector<std::string>{"usb", "hybrid"}));
      EXPECT_TRUE(cred->UserVerified);
      // Verification returns the credential but does not add it to the user. The caller has to
      // store it before a login can begin.
      u.Credentials.push_back(*cred);
      auto login = loginWith(svc, auth, u);
      ASSERT_TRUE(login) << login.error().message();
      EXPECT_EQ(login->Credential.SignCount, 1u);
      // The stored count was 0 and the asserted one is 1, so the counter went up.
      EXPECT_FALSE(login->CloneWarning);
    }
  }
}

TEST(Ceremonies, RegistrationRefusals) {
  const Service svc = service();
  struct Case {
    std::string name;
    RegisterOptions opts;
    const Sentinel& want;
  };
  // Each case departs from an acceptable response in one respect, so the sentinel points to a
  // single check. Extra client data starts with a comma because it is appended after the existing
  // members. The top origin is refused even though it equals the allowed origin.
  const Case cases[] = {
      {"type", {.type = "webauthn.get"}, ErrClientDataType},
      {"RP ID hash", {.rpID = "example.org"}, ErrRPIDHash},
      {"user not present", {.flags = testing::UV}, ErrUserNotPresent},
      {"BS without BE", {.flags = testing::UP | testing::BS}, ErrBackupFlags},
      {"cross origin", {.extraClientData = R"(,"crossOrigin":true)"}, ErrCrossOrigin},
      {"top origin", {.extraClientData = R"(,"topOrigin":"https://localhost:8443")"}, ErrTopOrigin},
      {"token binding status", {.extraClientData = R"(,"tokenBinding":{"status":"on"})"},
       ErrTokenBinding},
      {"token binding as text", {.extraClientData = R"(,"tokenBinding":"present")"},
       ErrTokenBinding},
      {"tampered self attestation", {.tamperSignature = true}, ErrAttestation},
      {"unknown format", {.format = "x-custom"}, ErrUnsupportedFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator auth;
    auto r = registerWith(svc, auth, alice(), c.opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.want)) << r.error().message();
  }
  // Accepted token-binding statuses, and a crossOrigin of false.
  for (const char* extra : {R"(,"tokenBinding":{"status":"not-supported"})",
                            R"(,"tokenBinding":{"status":"supported"},"crossOrigin":false)"}) {
    SoftAuthenticator auth;
    EXPECT_TRUE(registerWith(svc, auth, alice(), {.extraClientData = extra})) << extra;
  }
}

TEST(Ceremonies, RegistrationChecksChallengeOriginUserAndOfferedAlgorithms) {
  const Service svc = service();
  // The key type matters for the last case: an RS256 key is valid in itself and is refused only
  // when the state offers ES256 alone.
  SoftAuthenticator auth(cose::RS256);
  auto c = svc.BeginRegistration(alice());
  ASSERT_TRUE(c);
  const std::string good = SoftAuthenticator::ChallengeOf(c->Options);
  auto finish = [&](const std::string& challenge, const std::string& origin, const User& u,
                    const CeremonyState& st) {
    auto p = ParseRegistrationResponse(auth.Register(challenge, origin));
    // The error is wrapped by hand because both returns of the lambda must have the same type for
    // its return type to be deduced.
    if (!p) return Result<Credential>(std::unexpected(p.error()));
    return svc.FinishRegistration(u, st, *p);
  };
  CeremonyState onlyES256 = c->State;
  onlyES256.CredParams = {{"public-key", cose::ES256}};
  User bob = alice();
  bob.ID = std::string(32, 'b');
  std::string nearly = good;
  // The replacement always differs from the original. 43 characters hold 258 bits for 256 bits of
  // data, so going from 'A' to 'B' changes only the two spare bits, and even that must be refused.
  nearly.back() = nearly.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    Result<Credential> got;
    const Sentinel& want;
  };
  // The ceremonies run while this table is being built. All of them share one state, which works
  // because the Service does not remember or use up a challenge; single use is not its task.
  const Case cases[] = {
      {"challenge", finish(nearly, kOrigin, alice(), c->State), ErrChallengeMismatch},
      {"origin", finish(good, "https://localhost:9443", alice(), c->State), ErrOriginMismatch},
      {"state of another user", finish(good, kOrigin, bob, c->State), ErrUserMismatch},
      {"algorithm not offered", finish(good, kOrigin, alice(), onlyES256), ErrAlgorithm},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    ASSERT_FALSE(cs.got);
    EXPECT_TRUE(cs.got.error().is(cs.want)) << cs.got.error().message();
  }
  // The unaltered input still succeeds after the refusals, so each failure above came from the one
  // value that was changed.
  EXPECT_TRUE(finish(good, kOrigin, alice(), c->State));
}

// GoogleTest builds a new fixture for each test, so changes to the user or the authenticator's
// counter do not carry over to the next one.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user = alice();
    auto cred = registerWith(svc, auth, user);
    // A fatal failure here keeps the test body from running, so the tests can rely on
    // Credentials[0] being present.
    ASSERT_TRUE(cred);
    user.Credentials.push_back(*cred);
  }
  // Unlike loginWith, this lets the origin vary. It reads the fixture's user on each call, so a
  // test can edit the stored credential between sign-ins and see the effect.
  Result<LoginResult> login(const AssertOptions& opts, const std::string& origin = kOrigin) {
    auto c = svc.BeginLogin(user);
    if (!c) return std::unexpected(c.error());
    auto p = ParseAssertionResponse(
        auth.Assert(SoftAuthenticator::ChallengeOf(c->Options), origin, opts));
    if (!p) return std::unexpected(p.error());
    return svc.FinishLogin(user, c->State, *p);
  }
  Service svc = service();
  SoftAuthenticator auth;
  User user;
};

TEST_F(LoginTest, Refusals) {
  SoftAuthenticator stranger;
  User withOther = user;
  withOther.Credentials.push_back(stranger.Stored());
  struct Case {
    std::string name;
    AssertOptions opts;
    const Sentinel& want;
  };
  // UP with BE is a valid pair of flags, but this credential was registered without BE, and
  // eligibility may not change afterwards. BS without BE is wrong whatever is stored. A user
  // handle may be absent here, but one that is returned must match.
  const Case cases[] = {
      {"type", {.type = "webauthn.create"}, ErrClientDataType},
      {"RP ID hash", {.rpID = "example.org"}, ErrRPIDHash},
      {"user not present", {.flags = testing::UV}, ErrUserNotPresent},
      {"BE differs from stored", {.flags = testing::UP | testing::BE}, ErrBackupFlags},
      {"BS without BE", {.flags = testing::UP | testing::BS}, ErrBackupFlags},
      {"tampered signature", {.tamperSignature = true}, ErrBadSignature},
      {"credential not in the allowed list", {.credentialID = stranger.CredentialID()},
       ErrCredentialNotAllowed},
      {"returned user handle of someone else", {.userHandle = std::string(32, 'x')},
       ErrUserMismatch},
      {"cross origin", {.extraClientData = R"(,"crossOrigin":true)"}, ErrCrossOrigin},
      {"top origin", {.extraClientData = R"(,"topOrigin":"https://a.example")"}, ErrTopOrigin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = login(c.opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.want)) << r.error().message();
  }
  auto wrongOrigin = login({}, "https://evil.example");
  ASSERT_FALSE(wrongOrigin);
  EXPECT_TRUE(wrongOrigin.error().is(ErrOriginMismatch));
  EXPECT_TRUE(login({.userHandle = user.ID}));  // the right handle is fine
}

TEST_F(LoginTest, StateAndCredentialMustBelongToTheUser) {
  auto c = svc.BeginLogin(user);
  ASSERT_TRUE(c);
  const std::string ch = SoftAuthenticator::ChallengeOf(c->Options);
  // One signed assertion serves every case below. Only the user or the state passed to FinishLogin
  // changes, so the signature itself is good throughout.
  auto p = ParseAssertionResponse(auth.Assert(ch, kOrigin));
  ASSERT_TRUE(p);

  std::string nearly = ch;
  nearly[0] = nearly[0] == 'A' ? 'B' : 'A';
  CeremonyState otherChallenge = c->State;
  otherChallenge.Challenge = nearly;
  CeremonyState noList = c->State;
  noList.AllowedCredentialIDs.clear();
  CeremonyState foreignInList = c->State;
  // The assertion uses a credential that is both listed and owned, yet the finish is refused:
  // every ID in the list has to belong to the user, not just the one that signed.
  foreignInList.AllowedCredentialIDs.push_back("someone else's");
  User bob = user;
  bob.ID = std::string(32, 'b');
  User noCreds = user;
  // This user is paired with the state that has no list. With the list in place, the missing
  // credential would be reported as ErrCredentialNotAllowed before the lookup was reached.
  noCreds.Credentials.clear();
  struct Case {
    std::string name;
    const User& u;
    const CeremonyState& st;
    const Sentinel& want;
  };
  const Case cases[] = {
      {"challenge", user, otherChallenge, ErrChallengeMismatch},
      {"state of another user", bob, c->State, ErrUserMismatch},
      {"list names a credential the user lacks", user, foreignInList, ErrCredentialNotAllowed},
      {"credential no longer stored", noCreds, noList, ErrUnknownCredential},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = svc.FinishLogin(cs.u, cs.st, *p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(cs.want)) << r.error().message();
  }
  EXPECT_TRUE(svc.FinishLogin(user, noList, *p));  // no list: any of the user's credentials
}

TEST_F(LoginTest, CounterRuleAndReportedFlags) {
  struct Case {
    std::uint32_t stored, asserted, want;
    bool warning;
  };
  // A higher count replaces the stored one. An equal or lower count keeps it and warns, so 5 then
  // 4 stays at 5 and the counter does not go backwards. 0 then 0 gives no warning, as for an
  // authenticator that does not count.
  const Case cases[] = {
      {5, 6, 6, false}, {5, 5, 5, true}, {5, 4, 5, true}, {5, 0, 5, true}, {0, 0, 0, false},
      {0, 7, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " -> " + std::to_string(c.asserted));
    user.Credentials[0].SignCount = c.stored;
    auto r = login({.signCount = c.asserted});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Credential.SignCount, c.want);
    EXPECT_EQ(r->CloneWarning, c.warning);
  }
  // The stored flag has to be set first, because the assertion below reports BE and a difference
  // from the stored value is refused with ErrBackupFlags.
  user.Credentials[0].BackupEligible = true;
  auto r = login({.flags = testing::UP | testing::BE | testing::BS});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Credential.UserPresent && r->Credential.BackupEligible &&
              r->Credential.BackupState);
  EXPECT_FALSE(r->Credential.UserVerified);  // never required
  EXPECT_EQ(r->Credential.ID, auth.CredentialID());
}

// Required by the setting or by the state a ceremony began with: either refuses a finish whose
// authenticator did not verify the person.
TEST_F(LoginTest, UserVerificationWhenRequired) {
  const AssertOptions presentOnly{.flags = testing::UP};
  EXPECT_TRUE(login(presentOnly));  // preferred: left to the authenticator
  auto c = svc.BeginLogin(user);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->State.UserVerification, "");
  // Only the state is changed, after the options were made, while the Service's own setting stays
  // empty. The refusal below therefore comes from the state alone.
  c->State.UserVerification = "required";
  auto p = ParseAssertionResponse(
      auth.Assert(SoftAuthenticator::ChallengeOf(c->Options), kOrigin, presentOnly));
  ASSERT_TRUE(p);
  auto byState = svc.FinishLogin(user, c->State, *p);
  ASSERT_FALSE(byState);
  EXPECT_TRUE(byState.error().is(ErrUserNotVerified)) << byState.error().message();

  auto strict = New({.RPID = "localhost", .RPDisplayName = "Kivaro", .RPOrigins = {kOrigin},
                     .UserVerification = "required"},
                    ChallengeStore{});
  ASSERT_TRUE(strict);
  auto begun = strict->BeginLogin(user);
  ASSERT_TRUE(begun);
  EXPECT_NE(begun->Options.find(R"("userVerification":"required")"), std::string::npos);
  // The setting is copied into the state at begin, so the requirement travels with the ceremony.
  EXPECT_EQ(begun->State.UserVerification, "required");
  auto refused = loginWith(*strict, auth, user, presentOnly);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrUserNotVerified)) << refused.error().message();
  // Without options the software authenticator reports the person as verified, so the same strict
  // Service accepts it.
  EXPECT_TRUE(loginWith(*strict, auth, user));
  SoftAuthenticator other;
  auto unverified = registerWith(*strict, other, alice(), {.flags = testing::UP});
  ASSERT_FALSE(unverified);
  EXPECT_TRUE(unverified.error().is(ErrUserNotVerified)) << unverified.error().message();
  // The same authenticator succeeds once it reports verification, so the refusal left nothing
  // behind that blocks a second try.
  EXPECT_TRUE(registerWith(*strict, other, alice()));
}

// Nobody named at begin: the returned user handle alone decides whose credential it is.
TEST_F(LoginTest, DiscoverableSignInNeedsTheOwnersHandle) {
  auto c = svc.BeginDiscoverableLogin();
  ASSERT_TRUE(c);
  const std::string ch = SoftAuthenticator::ChallengeOf(c->Options);
  SoftAuthenticator stranger;
  User withStranger = user;
  withStranger.Credentials.push_back(stranger.Stored());
  struct Case {
    std::string name;
    AssertOptions opts;
    // A pointer is used here, where the other tables have a reference, because one case expects no
    // error at all.
    const Sentinel* want;  // nullptr: accepted
  };
  // Leaving out the handle is refused here although a login for a named user allows it, since
  // nothing else says whose credential it is. With no allowed list to fail against, a foreign
  // credential ID is reported as ErrUnknownCredential.
  const Case cases[] = {
      {"the owner's handle", {.userHandle = user.ID}, nullptr},
      {"no handle", {}, &ErrUserMismatch},
      {"another user's handle", {.userHandle = std::string(32, 'x')}, &ErrUserMismatch},
      {"a credential the user lacks", {.userHandle = user.ID, .credentialID = "elsewhere"},
       &ErrUnknownCredential},
      {"tampered signature", {.userHandle = user.ID, .tamperSignature = true}, &ErrBadSignature},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto p = ParseAssertionResponse(auth.Assert(ch, kOrigin, cs.opts));
    ASSERT_TRUE(p);
    // The caller supplies the user, and FinishLogin still compares that user's ID with the
    // returned handle, so looking up the wrong account ends in ErrUserMismatch.
    auto r = svc.FinishLogin(user, c->State, *p);
    if (!cs.want) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(*cs.want)) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace kivaro::authn
