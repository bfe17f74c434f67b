// User names, e-mail addresses and the Unicode folding behind their normalised forms, on
// untrusted text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/utf8.hpp"
#include "user/unicode.hpp"
#include "user/user.hpp"

namespace user = kivaro::user;
namespace utf8 = kivaro::utf8;

namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool startsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  const auto r = utf8::Decode(s, 0);
  return r.value != utf8::kInvalid && user::IsSpace(r.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Folding is idempotent, keeps text well-formed, and keeps stray bytes as they are.
  const std::string lower = user::ToLower(in);
  FUZZ_CHECK(user::ToLower(lower) == lower);
  if (utf8::StorableText(in)) FUZZ_CHECK(utf8::StorableText(lower));
  FUZZ_CHECK(utf8::ScrubText(in).size() - in.size() ==
             utf8::ScrubText(lower).size() - lower.size());

  const std::string_view trimmed = user::TrimSpace(in);
  FUZZ_CHECK(user::TrimSpace(trimmed) == trimmed);
  FUZZ_CHECK(!startsWithSpace(trimmed));
  FUZZ_CHECK(trimmed.empty() || in.find(trimmed) != std::string_view::npos);

  // An address is looked up by one form, whichever way it was written.
  const std::string email = user::NormalizeEmail(in);
  FUZZ_CHECK(user::NormalizeEmail(email) == email);
  if (user::ValidateEmail(email)) {
    FUZZ_CHECK(email.size() <= 254 && email.find('@') != std::string::npos);
    FUZZ_CHECK(email.find('@') == email.rfind('@') && email.front() != '@' && email.back() != '@');
    FUZZ_CHECK(utf8::StorableText(email));
    FUZZ_CHECK(user::ValidateEmail(user::NormalizeEmail(email)).has_value());
  }

  // A valid user name is ASCII, so its case-insensitive form is the ASCII one, and letter case
  // never makes a reserved name valid.
  if (user::ValidateUsername(in)) {
    FUZZ_CHECK(in.size() >= user::usernameMinLen && in.size() <= user::usernameMaxLen);
    FUZZ_CHECK(user::normalizeCI(in) == asciiLower(in));
    FUZZ_CHECK(!user::ReservedUsernames().contains(asciiLower(in)));
    FUZZ_CHECK(user::ValidateUsername(asciiLower(in)).has_value());
  } else if (user::ValidateUsername(asciiLower(in)).has_value()) {
    FUZZ_CHECK(false);
  }
  return 0;
}
