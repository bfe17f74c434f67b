/*
 * Checks code generation and matching, the provisioning URI, the QR image and the cipher that
 * seals stored secrets, all without a database. Codes are compared with published vectors at fixed
 * times, so the clock plays no part. The QR cases parse the SVG back into a module grid and read
 * the correction level from it, and one case hands the image to external tools when they are
 * installed. The cipher cases seal a value, alter one input at a time and expect opening to fail.
 */
#include "totp/totp.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/encoding.hpp"
#include "totp/cipher.hpp"

namespace kivaro::totp {
namespace {

using std::chrono::seconds;

// Turns Unix seconds into the time type the validator takes, so that cases can pin the clock.
std::chrono::sys_seconds at(std::int64_t unix) { return std::chrono::sys_seconds(seconds(unix)); }

// RFC 6238 appendix B, SHA-1 column: the key is the ASCII text "12345678901234567890".
const std::string kRfcSecret = encoding::Base32Encode("12345678901234567890");

TEST(Validate, MatchesTheRfcVectors) {
  struct Case {
    std::int64_t t;
    std::string code;  // the low 6 digits of the published 8-digit value
  };
  const Case cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    // The division picks the step: 59 / 30 is 1. Computing the code and validating it are checked
    // separately, so a failure shows which half is wrong.
    EXPECT_EQ(codeAt(kRfcSecret, std::uint64_t(c.t / 30)), c.code);
    EXPECT_TRUE(Validate(c.code, kRfcSecret, at(c.t)));
  }
}

TEST(Validate, AcceptsOneStepEitherSideOnly) {
  // One second into step 37037037, which starts at 1111111110. The window is counted in whole
  // steps and not in seconds from now.
  const std::int64_t t = 1111111111;
  const auto c = std::uint64_t(t / 30);
  EXPECT_TRUE(Validate(codeAt(kRfcSecret, c - 1), kRfcSecret, at(t)));
  EXPECT_TRUE(Validate(codeAt(kRfcSecret, c + 1), kRfcSecret, at(t)));
  EXPECT_FALSE(Validate(codeAt(kRfcSecret, c - 2), kRfcSecret, at(t)));
  EXPECT_FALSE(Validate(codeAt(kRfcSecret, c + 2), kRfcSecret, at(t)));
  // The returned value must be the step the code belongs to, not the current one, or a caller
  // recording used steps would record the wrong one.
  EXPECT_EQ(MatchCounter(codeAt(kRfcSecret, c - 1), kRfcSecret, at(t)), c - 1);
  EXPECT_EQ(MatchCounter(codeAt(kRfcSecret, c + 1), kRfcSecret, at(t)), c + 1);
  EXPECT_EQ(MatchCounter(codeAt(kRfcSecret, c), kRfcSecret, at(t)), c);
  EXPECT_EQ(MatchCounter(codeAt(kRfcSecret, c + 2), kRfcSecret, at(t)), std::nullopt);
}

TEST(Validate, CodeAndSecretForms) {
  const auto now = at(1234567890);  // code 005924
  struct Case {
    std::string name, code, secret;
    bool want;
  };
  std::string lower = kRfcSecret;
  // The cast matters because tolower is undefined for negative values other than EOF.
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // The no-break space stands in a literal of its own because a hex escape would otherwise swallow
  // the digits after it. Among the refused secrets, "1" is outside the base32 alphabet, nine
  // characters leave a lone one in the last group, and "GE======" puts padding before the final
  // group.
  const Case cases[] = {
      {"plain", "005924", kRfcSecret, true},
      {"code in blanks", "  005924\t\n", kRfcSecret, true},
      {"code in Unicode blanks",
       "\xc2\xa0"
       "005924\xe3\x80\x80",
       kRfcSecret, true},
      {"five digits", "05924", kRfcSecret, false},
      {"seven digits", "0005924", kRfcSecret, false},
      {"inner blank", "005 924", kRfcSecret, false},
      {"wrong code", "005925", kRfcSecret, false},
      {"empty code", "", kRfcSecret, false},
      {"lower-case secret", "005924", lower, true},
      {"secret in blanks", "005924", "  " + kRfcSecret + "\n", true},
      {"secret already padded", "005924", kRfcSecret, true},
      {"secret with a bad character", "005924", kRfcSecret.substr(0, 31) + "1", false},
      {"secret of an impossible length", "005924", kRfcSecret.substr(0, 9), false},
      {"padding inside the secret", "005924", "GE======" + kRfcSecret, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Validate(c.code, c.secret, now), c.want);
  }
}

TEST(Validate, ShortSecretsDecodeLikeTheirPaddedForm) {
  // 16 characters (10 bytes) and 13 characters (8 bytes: a short last group) both work.
  const std::string ten = encoding::Base32Encode("0123456789");
  // 8 bytes are 64 bits, which need 13 characters: one full group and a short one of five.
  const std::string eight = encoding::Base32Encode("01234567");
  ASSERT_EQ(eight.size(), 13u);
  for (const auto& s : {ten, eight}) {
    SCOPED_TRACE(s);
    const std::string code = codeAt(s, 1000);
    ASSERT_EQ(code.size(), 6u);
    // Time 30000 falls exactly at the start of step 1000.
    EXPECT_TRUE(Validate(code, s, at(30000)));
    // Only the 13-character secret gets here; three padding characters complete its last group and
    // must not alter the code.
    if (s.size() % 8) {
      EXPECT_EQ(codeAt(s + std::string(8 - s.size() % 8, '='), 1000), code);
    }
  }
}

TEST(ProvisioningURI, FormAndEncoding) {
  EXPECT_EQ(provisioningURI("alice.b-c@example.org", "kivaro.example", "ABC234"),
            "otpauth://totp/kivaro.example:alice.b-c@example.org"
            "?algorithm=SHA1&digits=6&issuer=kivaro.example&period=30&secret=ABC234");
  struct Case {
    std::string in, path, segment;
  };
  // Only the "/;," row gives different results for the two encodings. The last row shows that
  // bytes are escaped one by one, even when they are not valid UTF-8.
  const Case cases[] = {
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"$&+=:@", "$&+=:@", "$&+=:@"},
      {"/;,", "/;,", "%2F%3B%2C"},
      {"a?b", "a%3Fb", "a%3Fb"},
      {"a b", "a%20b", "a%20b"},
      {"%#!*'()[]\"<>\\^`{|}", "%25%23%21%2A%27%28%29%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D",
       "%25%23%21%2A%27%28%29%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xc3\xa9\x01\xff", "%C3%A9%01%FF", "%C3%A9%01%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapePath(c.in), c.path);
    EXPECT_EQ(escapeSegment(c.in), c.segment);
  }
  // The slash in the account survives in the label, while the issuer's blank and question mark are
  // encoded both in the label and in the query.
  EXPECT_EQ(provisioningURI("a b/c", "Our Site?", "S"),
            "otpauth://totp/Our%20Site%3F:a%20b/c"
            "?algorithm=SHA1&digits=6&issuer=Our%20Site%3F&period=30&secret=S");
}

// The symbol read back from the SVG: size and dark modules.
struct Grid {
  // Modules per side, without the quiet zone.
  int size = 0;
  // Indexed by row first, then column.
  std::vector<std::vector<bool>> dark;
};

// Matches the whole document against the exact markup, then replays the path commands into a grid.
// It returns a value, so it cannot use ASSERT; on a mismatch it records a failure and returns an
// empty grid, whose size of 0 callers must allow for.
Grid parseSVG(const std::string& svg) {
  const std::regex whole(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 (\\d+) (\\d+)\" "
      "shape-rendering=\"crispEdges\"><rect width=\"(\\d+)\" height=\"(\\d+)\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"([^\"]*)\"/></svg>");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(svg, m, whole)) << svg.substr(0, 300);
  if (m.empty()) return {};
  const int total = std::stoi(m[1]);
  EXPECT_EQ(m[2], m[1]);
  EXPECT_EQ(m[3], m[1]);
  EXPECT_EQ(m[4], m[1]);
  Grid g;
  g.size = total - 8;
  g.dark.assign(std::size_t(g.size), std::vector<bool>(std::size_t(g.size), false));
  const std::string d = m[5];
  const std::regex cmd("M(\\d+) (\\d+)h1v1h-1z");
  // The iterator silently skips text that does not match. Requiring each match to start where the
  // previous one ended exposes any gap, and the comparison after the loop catches a leftover tail.
  std::size_t covered = 0;
  int lastX = -1, lastY = -1;
  for (std::sregex_iterator it(d.begin(), d.end(), cmd), end; it != end; ++it) {
    EXPECT_EQ(std::size_t(it->position()), covered) << "stray text in the path";
    covered += std::size_t(it->length());
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
    EXPECT_GE(x, 4);
    EXPECT_GE(y, 4);
    EXPECT_LE(x, g.size + 3);
    EXPECT_LE(y, g.size + 3);
    // The strict order also rules out drawing the same module twice.
    EXPECT_TRUE(y > lastY || (y == lastY && x > lastX)) << "rows top to bottom, left to right";
    lastX = x;
    lastY = y;
    // A failed EXPECT does not stop the loop, so the bounds are tested again before indexing.
    if (x >= 4 && y >= 4 && x < g.size + 4 && y < g.size + 4)
      g.dark[std::size_t(y - 4)][std::size_t(x - 4)] = true;
  }
  EXPECT_EQ(covered, d.size());
  return g;
}

// The error-correction level from the format information beside the top-left finder, with the
// standard's mask 101010000010010 removed: L=1, M=0, Q=3, H=2.
int eccLevel(const Grid& g) {
  int bits = 0;
  auto at = [&](int x, int y) { return g.dark[std::size_t(y)][std::size_t(x)] ? 1 : 0; };
  // Walks down column 8. Row 6 is left out because it holds the timing pattern, which is why bit 6
  // comes from row 7.
  for (int i = 0; i <= 5; ++i) bits |= at(8, i) << i;
  bits |= at(8, 7) << 6;
  bits |= at(8, 8) << 7;
  bits |= at(7, 8) << 8;
  // Bits 9 to 14 run leftwards along row 8, from column 5 to column 0; column 6 is timing again.
  for (int i = 9; i < 15; ++i) bits |= at(14 - i, 8) << i;
  // The top two of the 15 bits hold the level. Level M with mask 0 is stored as 0x5412 itself, so
  // removing the mask leaves 0.
  return ((bits ^ 0x5412) >> 13) & 3;
}

TEST(QrSVG, StructureSizeAndLevel) {
  struct Case {
    std::string text;
    int size;
  };
  // Each fits version 1 even at a higher level, which is where a raised level would show.
  const Case cases[] = {
      {"0123456789", 21},   // numeric
      {"HELLO WORLD", 21},  // alphanumeric
      {"hello", 21},        // byte
      {"otpauth://totp/kivaro.example:alice@example.org?algorithm=SHA1&digits=6"
       "&issuer=kivaro.example&period=30&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
       49},  // version 8 at level M
  };
  // Version v has 17 + 4v modules per side, hence 21 for version 1 and 49 for version 8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto svg = qrSVG(c.text);
    ASSERT_TRUE(svg) << svg.error().message();
    const Grid g = parseSVG(*svg);
    EXPECT_EQ(g.size, c.size);
    // Reading the level from an empty grid would index out of range.
    if (g.size) {
      EXPECT_EQ(eccLevel(g), 0) << "level M";
    }
  }
}

TEST(QrSVG, TooLongTextIsAnError) {
  // Even version 40 at level M holds fewer than 3000 bytes, so the encoder throws and the function
  // must turn that into an error.
  auto svg = qrSVG(std::string(3000, 'a'));
  ASSERT_FALSE(svg);
  EXPECT_FALSE(svg.error().message().empty());
}

TEST(QrSVG, DecodesBackToTheURI) {
  // A non-zero status means that at least one tool is absent, and the round trip is skipped rather
  // than failed.
  if (std::system("command -v zbarimg >/dev/null 2>&1 && command -v rsvg-convert >/dev/null 2>&1"))
    GTEST_SKIP() << "zbarimg or rsvg-convert not installed";
  const std::string uri = provisioningURI("alice@example.org", "kivaro.example", kRfcSecret);
  auto svg = qrSVG(uri);
  ASSERT_TRUE(svg);
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kivaro-qr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is flushed and closed at the end of this statement, before the converter
  // opens the file.
  std::ofstream(dir / "qr.svg") << *svg;
  const std::string cmd = "rsvg-convert -w 400 -h 400 -o '" + (dir / "qr.png").string() + "' '" +
                          (dir / "qr.svg").string() + "' && zbarimg -q --raw '" +
                          (dir / "qr.png").string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The scanner's trailing line break has been stripped, so this compares the bare URI.
  EXPECT_EQ(out, uri);
}

TEST(GenerateSecret, SecretAndImage) {
  auto g = GenerateSecret("alice@example.org", Issuer);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(std::regex_match(g->secret, std::regex("[A-Z2-7]{32}"))) << g->secret;
  const std::string prefix = "data:image/svg+xml;base64,";
  ASSERT_TRUE(g->qrDataURI.starts_with(prefix));
  auto svg = encoding::Base64Decode(g->qrDataURI.substr(prefix.size()));
  ASSERT_TRUE(svg);
  // The size follows from the length of the URI, so a longer or shorter issuer could move it to
  // another version.
  EXPECT_EQ(parseSVG(*svg).size, 49);
  auto other = GenerateSecret("alice@example.org", Issuer);
  ASSERT_TRUE(other);
  // Same names, different secret: the value comes from random bytes, not from the account.
  EXPECT_NE(other->secret, g->secret);
}

TEST(GenerateSecret, RefusesEmptyNames) {
  EXPECT_FALSE(GenerateSecret("", Issuer));
  EXPECT_FALSE(GenerateSecret("alice@example.org", ""));
}

TEST(Cipher, SealsAndOpens) {
  const std::string key = EncryptionKeyFrom(std::string(32, 'k'));
  const std::string secret = kRfcSecret;
  // The user id takes part in sealing, so the same id is needed to open the value.
  auto a = seal(key, 7, secret);
  auto b = seal(key, 7, secret);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("v1:"));
  EXPECT_EQ(a->find(secret), std::string::npos);
  EXPECT_NE(*a, *b) << "a fresh nonce each time";
  // 12-byte nonce, the ciphertext and a 16-byte tag.
  EXPECT_EQ(encoding::Base64Decode(a->substr(3))->size(), 12 + secret.size() + 16);
  EXPECT_EQ(open(key, 7, *a).value_or("?"), secret);
  EXPECT_EQ(open(key, 7, *b).value_or("?"), secret);
  // A value from before encryption is read as it is.
  EXPECT_EQ(open(key, 7, secret).value_or("?"), secret);
}

TEST(Cipher, RefusesWhatItDidNotSeal) {
  const std::string key = EncryptionKeyFrom(std::string(32, 'k'));
  auto sealed = seal(key, 7, kRfcSecret);
  ASSERT_TRUE(sealed);
  // Skips the "v1:" prefix and decodes to 60 bytes: 12 of nonce, 32 of ciphertext and 16 of tag.
  std::string raw = *encoding::Base64Decode(sealed->substr(3));
  struct Case {
    std::string name, key;
    std::int64_t user;
    std::string stored;
  };
  // 27 bytes is one short of a nonce and tag together, the least that a sealed value can hold.
  std::vector<Case> cases = {
      {"another user's row", key, 8, *sealed},
      {"another key", EncryptionKeyFrom(std::string(32, 'x')), 7, *sealed},
      {"not base64", key, 7, "v1:***"},
      {"too short", key, 7, "v1:" + encoding::Base64Encode(raw.substr(0, 27))},
  };
  // Byte 0 lies in the nonce, byte 15 in the ciphertext, which starts at 12, and the last byte in
  // the tag. A single changed bit in any of them must make opening fail.
  for (std::size_t i : {std::size_t(0), std::size_t(15), raw.size() - 1}) {  // nonce, body, tag
    std::string t = raw;
    t[i] = char(t[i] ^ 1);
    cases.push_back(
        {"flipped byte " + std::to_string(i), key, 7, "v1:" + encoding::Base64Encode(t)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = open(c.key, c.user, c.stored);
    EXPECT_FALSE(got) << *got;
  }
}

// The config is changed step by step, so the order of the checks matters. With no key of its own,
// the cipher key derives from the session key; once one is set, that takes over. The result is 32
// bytes either way, even from a 64-byte setting.
TEST(Cipher, KeyDerivation) {
  config::Config cfg;
  cfg.SessionHMACKey = std::string(32, 's');
  const std::string fromSession = EncryptionKey(cfg);
  EXPECT_EQ(fromSession.size(), 32u);
  EXPECT_NE(fromSession, cfg.SessionHMACKey) << "never the session key itself";
  cfg.TOTPEncryptionKey = std::string(64, 't');
  const std::string own = EncryptionKey(cfg);
  EXPECT_EQ(own.size(), 32u);
  EXPECT_NE(own, fromSession);
  // Changing the session key must not alter the result now, or secrets already stored would stop
  // opening.
  cfg.SessionHMACKey = std::string(32, 'z');
  EXPECT_EQ(EncryptionKey(cfg), own) << "the session key no longer matters";
}

}  // namespace
}  // namespace kivaro::totp
