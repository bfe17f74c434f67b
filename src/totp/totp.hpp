#pragma once
// Time-based one-time codes: HMAC-SHA-1, 6 digits, 30-second steps from the Unix epoch, 20-byte
// secrets. These parameters reach every authenticator app through the provisioning URI, so they
// are fixed here and nowhere else.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/config.hpp"

namespace kivaro::totp {

inline constexpr std::size_t SecretBytes = 20;
inline constexpr int Digits = 6;
inline constexpr std::int64_t PeriodSeconds = 30;
// The issuer every provisioning URI names.
inline constexpr std::string_view Issuer = config::SiteDomain;

struct Generated {
  std::string secret{};     // 32 upper-case base32 characters, no padding
  std::string qrDataURI{};  // "data:image/svg+xml;base64,..." of the provisioning URI's QR symbol
};

// A fresh secret with the QR image of its provisioning URI. Empty names are refused.
[[nodiscard]] Result<Generated> GenerateSecret(std::string_view accountName,
                                               std::string_view issuer);

// "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=...&period=30&secret=...".
std::string provisioningURI(std::string_view accountName, std::string_view issuer,
                            std::string_view secret);
// Percent-encoding of the label (as a URL path) and of each value (as one path segment).
std::string escapePath(std::string_view s);
std::string escapeSegment(std::string_view s);

// The QR symbol (level M, automatic mode, smallest version, best mask) as a standalone SVG with
// a 4-module quiet zone. Fails when the text fits no symbol.
[[nodiscard]] Result<std::string> qrSVG(std::string_view content);

// True when `code` is the code of the current, next or previous time step for `secret`. The
// code and secret may carry surrounding white space; the secret may be lower case or unpadded.
bool Validate(std::string_view code, std::string_view secret, std::chrono::sys_seconds now);

// The counter (time step) whose code `code` is, trying the current, next and previous step in
// that order; nullopt when none matches. For callers that remember used steps.
std::optional<std::uint64_t> MatchCounter(std::string_view code, std::string_view secret,
                                          std::chrono::sys_seconds now);
// The same at the system clock's current second.
std::optional<std::uint64_t> MatchCounter(std::string_view code, std::string_view secret);

// The code for one counter value, or empty when the secret does not decode.
std::string codeAt(std::string_view secret, std::uint64_t counter);

}  // namespace kivaro::totp
