// One-time codes and their secrets on untrusted text. Lines of the input: the code, the secret,
// a stored (sealed) secret; the first eight bytes of the rest are the time.
#include "totp/totp.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/encoding.hpp"
#include "totp/cipher.hpp"
#include "user/unicode.hpp"

namespace totp = kivaro::totp;

namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

std::string_view line(std::string_view& in) {
  const auto nl = in.find('\n');
  const auto out = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto code = line(in);
  const auto secret = line(in);
  const auto stored = line(in);
  std::int64_t t = 0;
  if (!in.empty()) std::memcpy(&t, in.data(), std::min<std::size_t>(in.size(), sizeof t));
  // Any instant a clock could show, from before the epoch to far past this century.
  const auto now = std::chrono::sys_seconds(std::chrono::seconds(t % (std::int64_t(1) << 40)));
  const auto step =
      static_cast<std::uint64_t>(now.time_since_epoch().count() / totp::PeriodSeconds);

  if (const auto k = totp::MatchCounter(code, secret, now)) {
    // Only the steps around now, and only with the very code of that step.
    FUZZ_CHECK(*k == step || *k == step + 1 || *k == step - 1);
    FUZZ_CHECK(totp::codeAt(secret, *k) == kivaro::user::TrimSpace(code));
  }
  const std::string current = totp::codeAt(secret, step);
  if (!current.empty()) {
    FUZZ_CHECK(current.size() == std::size_t(totp::Digits) &&
               current.find_first_not_of("0123456789") == std::string::npos);
    const auto k = totp::MatchCounter(" " + current + "\t", secret, now);
    FUZZ_CHECK(k && *k == step);
    // Letter case and padding are the writer's; the secret is the same.
    std::string lower(kivaro::user::TrimSpace(secret));
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    FUZZ_CHECK(totp::codeAt(lower + "\n", step) == current);
  }

  // Sealed secrets open for their owner only, as they were; text that is not one never opens
  // as some other secret.
  const auto sealed = totp::seal(kKey, 7, secret);
  FUZZ_CHECK(sealed.has_value());
  const auto opened = totp::open(kKey, 7, *sealed);
  FUZZ_CHECK(opened && *opened == secret);
  FUZZ_CHECK(!totp::open(kKey, 8, *sealed));
  if (const auto o = totp::open(kKey, 7, stored); o && stored.starts_with(totp::SealedPrefix))
    FUZZ_CHECK(
        kivaro::encoding::Base64Decode(stored.substr(totp::SealedPrefix.size())).has_value());
  return 0;
}
