/*
 * Reads DER elements one after another from a byte view. Next() cuts the first element off the
 * input and remembers a failure, so after malformed data it yields nothing more. Contents are
 * views into the input, not copies.
 */
#include "authn/der.hpp"

namespace kivaro::authn::der {

std::optional<TLV> Reader::Next() {
  if (in_.empty() || failed_) return std::nullopt;
  auto fail = [this]() -> std::optional<TLV> {
    failed_ = true;
    return std::nullopt;
  };
  std::size_t p = 0;
  const auto b0 = static_cast<std::uint8_t>(in_[p++]);
  TLV t;
  t.cls = static_cast<Class>(b0 >> 6);
  t.constructed = (b0 & 0x20) != 0;
  t.tag = b0 & 0x1f;
  if (t.tag == 0x1f) {  // high tag number form, base 128
    t.tag = 0;
    for (int n = 0;; ++n) {
      // At most four tag bytes, so the tag stays within 28 bits. The bytes 0x85 0x44 give 5 * 128
      // + 68 = 708.
      if (p >= in_.size() || n == 4) return fail();
      const auto b = static_cast<std::uint8_t>(in_[p++]);
      t.tag = (t.tag << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
  }
  if (p >= in_.size()) return fail();
  std::size_t len = static_cast<std::uint8_t>(in_[p++]);
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in_.size() - p < n) return fail();  // no indefinite lengths
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<std::uint8_t>(in_[p++]);
  }
  if (len > in_.size() - p) return fail();
  t.content = in_.substr(p, len);
  in_.remove_prefix(p + len);
  return t;
}

std::optional<TLV> Single(std::string_view in) {
  Reader r(in);
  auto t = r.Next();
  if (!t || !r.AtEnd()) return std::nullopt;
  return t;
}

std::optional<std::int64_t> SmallInt(const TLV& t) {
  if (t.constructed || t.content.empty() || t.content.size() > 9) return std::nullopt;
  if (static_cast<std::uint8_t>(t.content[0]) & 0x80) return std::nullopt;  // negative
  std::uint64_t v = 0;
  for (char c : t.content) {
    // Keeps the result below 2^63: the shift by 8 is allowed only while v is under 2^55. Nine
    // bytes fit only with a leading zero.
    if (v >> 55) return std::nullopt;
    v = (v << 8) | static_cast<std::uint8_t>(c);
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace kivaro::authn::der
