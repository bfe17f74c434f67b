/*
 * Runs the secret store against the Postgres database that the shared fixture connects to. Cases
 * write through the store or by direct SQL and then read back through either route, which lets
 * them compare the stored text with the decrypted answer. They cover replacement, missing rows,
 * altered or moved values, and errors from a closed pool.
 */
#include "totp/store.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "testsupport/postgres_test.hpp"
#include "totp/cipher.hpp"
#include "totp/totp.hpp"

namespace kivaro::totp {
namespace {

using postgres::Param;

// Succeeding is turned into an error of its own, so a call that should have failed trips the later
// checks instead of having its absent error read.
template <class R>
Error errOf(const R& r) {
  return r ? Error::Fail("unexpectedly succeeded") : r.error();
}

class TOTPStoreTest : public testsupport::PostgresTest {
 protected:
  // Must stay declared above the store, because members are initialised in declaration order and
  // the store copies this key.
  const std::string key = EncryptionKeyFrom(std::string(32, 'k'));
  Store secrets = NewStore(pool(), key);
  Context ctx;

  // Reads the column without decrypting it. The result has two layers: the query may fail, or it
  // may succeed and find no row. Either one fails the test and yields an empty string.
  std::string rawSecret(std::int64_t userID) {
    auto row =
        pool().QueryRow("SELECT secret FROM totp_secrets WHERE user_id = $1", {Param::Int(userID)});
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->Text(0).value_or("") : "";
  }
};

TEST_F(TOTPStoreTest, StoredEncryptedReadBackPlain) {
  auto g = GenerateSecret("alice@example.org", Issuer);
  ASSERT_TRUE(g);
  ASSERT_TRUE(secrets.CreateOrUpdate(ctx, 1, g->secret));
  const std::string raw = rawSecret(1);
  EXPECT_TRUE(raw.starts_with("v1:")) << raw;
  EXPECT_EQ(raw.find(g->secret), std::string::npos) << "the secret never lies in the clear";
  EXPECT_EQ(secrets.GetSecret(ctx, 1).value_or(""), g->secret);
  // Another key cannot read it.
  const Store other = NewStore(pool(), EncryptionKeyFrom(std::string(32, 'o')));
  EXPECT_FALSE(other.GetSecret(ctx, 1));
}

TEST_F(TOTPStoreTest, VerifiedLifecycleAndReplacement) {
  const auto now = std::chrono::sys_seconds(std::chrono::seconds(1234567890));
  const std::string first = encoding::Base32Encode("12345678901234567890");
  ASSERT_TRUE(secrets.CreateOrUpdate(ctx, 1, first));
  // The fallback is the opposite of the expected value, so a database error cannot pass for the
  // right answer.
  EXPECT_EQ(secrets.HasVerified(ctx, 1).value_or(true), false);
  ASSERT_TRUE(secrets.MarkVerified(ctx, 1));
  EXPECT_EQ(secrets.HasVerified(ctx, 1).value_or(false), true);
  // Backdated by a day, so that the check for a stamp under a minute old can only pass if the
  // replacement renews it.
  ASSERT_TRUE(pool().Exec("UPDATE totp_secrets SET created_at = now() - interval '1 day'"));

  // A new enrolment replaces the secret, unverifies it and restamps it.
  const std::string second = encoding::Base32Encode("abcdefghijabcdefghij");
  ASSERT_TRUE(secrets.CreateOrUpdate(ctx, 1, second));
  EXPECT_EQ(secrets.HasVerified(ctx, 1).value_or(true), false);
  // The window count returns the table's total beside the row; a total of 1 shows the old row was
  // replaced, not joined by a second.
  auto fresh = pool().QueryRow(
      "SELECT created_at > now() - interval '1 minute', COUNT(*) OVER () FROM totp_secrets");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_TRUE(*(*fresh)->Bool(0));
  EXPECT_EQ(*(*fresh)->Int(1), 1);
  auto current = secrets.GetSecret(ctx, 1);
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, second);
  EXPECT_FALSE(Validate("005924", *current, now)) << "the old secret's code";
  EXPECT_TRUE(Validate(codeAt(second, 1234567890 / 30), *current, now));
}

TEST_F(TOTPStoreTest, NoRowAndMarkingNobody) {
  auto secret = secrets.GetSecret(ctx, 42);
  ASSERT_FALSE(secret);
  EXPECT_TRUE(secret.error().is(ErrNotFound));
  auto verified = secrets.HasVerified(ctx, 42);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().is(ErrNotFound));
  // An update that touches no row still counts as success, unlike the two reads above.
  EXPECT_TRUE(secrets.MarkVerified(ctx, 42));
}

TEST_F(TOTPStoreTest, LegacyPlainAndTamperedValues) {
  const std::string plain = encoding::Base32Encode("12345678901234567890");
  ASSERT_TRUE(RawSQL("INSERT INTO totp_secrets (user_id, secret) VALUES (1, '" + plain + "')"));
  EXPECT_EQ(secrets.GetSecret(ctx, 1).value_or(""), plain);

  ASSERT_TRUE(secrets.CreateOrUpdate(ctx, 2, plain));
  std::string raw = rawSecret(2);
  // Change one base64 character of the ciphertext: the tag no longer matches.
  const std::size_t i = raw.size() / 2;
  // Picking B when the character is already A guarantees that the text really changes.
  raw[i] = raw[i] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(
      pool().Exec("UPDATE totp_secrets SET secret = $1 WHERE user_id = 2", {Param::Text(raw)}));
  EXPECT_FALSE(secrets.GetSecret(ctx, 2));

  // A value copied into another user's row does not open there either.
  ASSERT_TRUE(secrets.CreateOrUpdate(ctx, 3, plain));
  ASSERT_TRUE(
      RawSQL("INSERT INTO totp_secrets (user_id, secret) SELECT 4, secret FROM "
             "totp_secrets WHERE user_id = 3"));
  EXPECT_FALSE(secrets.GetSecret(ctx, 4));
}

TEST_F(TOTPStoreTest, DatabaseErrorsComeBackUnwrapped) {
  // A separate pool is closed here, leaving the fixture's own pool usable.
  auto own = postgres::Pool::New({}, dsn());
  ASSERT_TRUE(own) << own.error().message();
  (*own)->Close();
  const Store s = NewStore(**own, key);
  const Error errs[] = {errOf(s.CreateOrUpdate(ctx, 1, "AAAA")), errOf(s.MarkVerified(ctx, 1)),
                        errOf(s.GetSecret(ctx, 1)), errOf(s.HasVerified(ctx, 1))};
  for (const auto& e : errs) {
    EXPECT_TRUE(e.is(postgres::ErrPoolClosed));
    // Comparing the whole message shows that no layer added a prefix.
    EXPECT_EQ(e.message(), postgres::ErrPoolClosed.message);
  }
}

}  // namespace
}  // namespace kivaro::totp
