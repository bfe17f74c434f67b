/*
 * Creates authenticator secrets and checks the codes computed from them. For set-up, random bytes
 * become base32 text, which goes into a provisioning URI and from there into an SVG QR image
 * carried as a data URI. For checking, the typed code is compared with codes recomputed from the
 * secret for the time steps around the given moment. No state is kept between calls, so a caller
 * that wants each code to work once must remember the counter MatchCounter returns.
 */
#include "totp/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <optional>
#include <qrcodegen.hpp>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "user/unicode.hpp"

namespace kivaro::totp {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// `keep` lists the reserved characters left as they are.
std::string escape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Unsigned before shifting: where char is signed, a byte such as 0xC3 would be negative and
    // index outside kHex. UTF-8 text is encoded byte by byte, so C3 A9 becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Standard base32 over text already padded to whole 8-character groups. Padding may only end
// the last group and must leave 2, 4, 5, 7 or 8 characters of data in it; anything else, or a
// character outside A-Z and 2-7, is refused.
std::optional<std::string> decodeBase32Padded(std::string_view s) {
  if (s.size() % 8 != 0) return std::nullopt;
  std::string out;
  for (std::size_t g = 0; g < s.size(); g += 8) {
    const std::string_view group = s.substr(g, 8);
    std::size_t data = group.find('=');
    if (data == std::string_view::npos) data = 8;
    if (data < 8) {
      if (g + 8 != s.size()) return std::nullopt;
      if (group.find_first_not_of('=', data) != std::string_view::npos) return std::nullopt;
      // With 1, 3 or 6 characters the last one completes no byte: 3 characters hold 15 bits, still
      // one byte, just as 2 do. A group of padding alone is refused too.
      if (data == 0 || data == 1 || data == 3 || data == 6) return std::nullopt;
    }
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      std::uint64_t v = 0;
      if (i < data) {
        const char c = group[i];
        if (c >= 'A' && c <= 'Z')
          v = std::uint64_t(c - 'A');
        else if (c >= '2' && c <= '7')
          v = std::uint64_t(c - '2' + 26);
        else
          return std::nullopt;
      }
      // Padding shifts in zeros, so the data stays at the top of the 40 bits and the first byte is
      // at bit 32 whatever the group's length.
      acc = (acc << 5) | v;
    }
    // 8 characters carry 40 bits; a short group carries the whole bytes its data covers.
    const std::size_t bytes = data == 8 ? 5 : (data * 5) / 8;
    // "MY======" has two data characters, 12 and 24, so 10 bits and one byte: 0x66. The two bits
    // left over are dropped.
    for (std::size_t b = 0; b < bytes; ++b) out += static_cast<char>((acc >> (32 - 8 * b)) & 0xFF);
  }
  return out;
}

// Trims before padding, so that surrounding white space does not count towards the group length: "
// my " becomes "MY======".
std::optional<std::string> decodeSecret(std::string_view secret) {
  std::string s(user::TrimSpace(secret));
  if (s.size() % 8 != 0) s.append(8 - s.size() % 8, '=');
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return decodeBase32Padded(s);
}

std::string hotp(std::string_view key, std::uint64_t counter) {
  std::array<unsigned char, 8> msg;
  // The counter goes in big-endian, filled from the last byte back.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[std::size_t(i)] = counter & 0xFF;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac, &len);
  // The low four bits of the last MAC byte choose where to read. A SHA-1 MAC has 20 bytes and the
  // offset is at most 15, so the four bytes read end at index 18 at the latest. Masking the first
  // with 0x7F keeps the number within 31 bits.
  const unsigned offset = mac[len - 1] & 0x0F;
  const std::uint32_t bin = (std::uint32_t(mac[offset] & 0x7F) << 24) |
                            (std::uint32_t(mac[offset + 1]) << 16) |
                            (std::uint32_t(mac[offset + 2]) << 8) | std::uint32_t(mac[offset + 3]);
  char buf[16];
  // Leading zeros belong to the code: 1234005678 gives "005678".
  std::snprintf(buf, sizeof buf, "%06u", bin % 1000000u);
  return buf;
}

}  // namespace

// The two forms differ in '/', ';' and ',': "A/B" stays as it is in a path and becomes "A%2FB" as
// a segment.
std::string escapePath(std::string_view s) { return escape(s, "$&+=:@/;,"); }
std::string escapeSegment(std::string_view s) { return escape(s, "$&+=:@"); }

std::string provisioningURI(std::string_view accountName, std::string_view issuer,
                            std::string_view secret) {
  std::string label(issuer);
  label += ':';
  label += accountName;
  // Sorted by name, as authenticator apps have always been shown them.
  return "otpauth://totp/" + escapePath(label) +
         "?algorithm=SHA1&digits=" + std::to_string(Digits) + "&issuer=" + escapeSegment(issuer) +
         "&period=" + std::to_string(PeriodSeconds) + "&secret=" + escapeSegment(secret);
}

Result<std::string> qrSVG(std::string_view content) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  // The encoder throws when the text is too long for a symbol; the catch below turns that into an
  // error result.
  try {
    // A NUL cannot travel through the C-string entry point; such text is byte mode anyway.
    const std::string text(content);
    std::vector<QrSegment> segs;
    if (text.find('\0') != std::string::npos)
      segs.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    else
      segs = QrSegment::makeSegments(text.c_str());
    // Level M exactly: the encoder would otherwise raise it when the version has room to spare.
    const QrCode qr = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    const int size = qr.getSize();
    // Four modules of margin on each side: a 21-module symbol gives a 29-unit view box, with its
    // first module at 4,4.
    const int total = size + 8;
    std::string path;
    char cmd[48];
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        if (qr.getModule(x, y)) {
          // Each dark module is a closed unit square. The largest symbol has 177 modules a side,
          // so the longest command, "M180 180h1v1h-1z", is 16 characters and fits the buffer.
          const int n = std::snprintf(cmd, sizeof cmd, "M%d %dh1v1h-1z", x + 4, y + 4);
          path.append(cmd, std::size_t(n));
        }
    const std::string t = std::to_string(total);
    std::string svg;
    svg.reserve(path.size() + 200);
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + t + " " + t +
           "\" shape-rendering=\"crispEdges\">";
    svg += "<rect width=\"" + t + "\" height=\"" + t + "\" fill=\"#fff\"/>";
    svg += "<path fill=\"#000\" d=\"" + path + "\"/>";
    svg += "</svg>";
    return svg;
  } catch (const std::exception& e) {
    return Fail(std::string("qr encode: ") + e.what());
  }
}

Result<Generated> GenerateSecret(std::string_view accountName, std::string_view issuer) {
  if (issuer.empty()) return Fail("totp: issuer must not be empty");
  if (accountName.empty()) return Fail("totp: account name must not be empty");
  auto key = crypto::RandomBytes(SecretBytes);
  if (!key) return Up(key);
  Generated g;
  g.secret = encoding::Base32Encode(*key);
  auto svg = qrSVG(provisioningURI(accountName, issuer, g.secret));
  if (!svg) return Up(svg);
  // Base64 because the SVG holds '#' and quotes, which could not stand unescaped in a data URI.
  g.qrDataURI = "data:image/svg+xml;base64," + encoding::Base64Encode(*svg);
  return g;
}

std::string codeAt(std::string_view secret, std::uint64_t counter) {
  auto key = decodeSecret(secret);
  if (!key) return {};
  return hotp(*key, counter);
}

std::optional<std::uint64_t> MatchCounter(std::string_view code, std::string_view secret) {
  return MatchCounter(code, secret,
                      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

bool Validate(std::string_view code, std::string_view secret, std::chrono::sys_seconds now) {
  return MatchCounter(code, secret, now).has_value();
}

std::optional<std::uint64_t> MatchCounter(std::string_view code, std::string_view secret,
                                          std::chrono::sys_seconds now) {
  code = user::TrimSpace(code);
  if (code.size() != std::size_t(Digits)) return std::nullopt;
  const auto key = decodeSecret(secret);
  if (!key) return std::nullopt;
  // Unsigned like the counter itself: the step before the epoch's first wraps, harmlessly.
  const auto c = static_cast<std::uint64_t>(now.time_since_epoch().count() / PeriodSeconds);
  // At second 65 the current step is 2, so steps 2, 3 and 1 are tried. Step 1 covers seconds 30 to
  // 59, and its code is accepted from second 0 to 89. The step returned is the one that matched,
  // not the current one, so a code entered again a step later yields the same counter.
  for (const std::uint64_t counter : {c, c + 1, c - 1})
    if (crypto::ConstantTimeEqual(hotp(*key, counter), code)) return counter;
  return std::nullopt;
}

}  // namespace kivaro::totp
