#pragma once
// A small reader of ASN.1 DER (and the looser BER that some attestation certificates carry):
// enough to walk the few certificate extensions attestation statements define. It never
// allocates and never reads past its input.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivaro::authn::der {

enum Class : std::uint8_t { Universal = 0, Application = 1, ContextSpecific = 2, Private = 3 };

struct TLV {
  Class cls = Universal;
  bool constructed = false;
  std::uint32_t tag = 0;
  std::string_view content;
};

inline constexpr std::uint32_t kBoolean = 1, kInteger = 2, kOctetString = 4, kNull = 5,
                               kOID = 6, kEnumerated = 10, kSequence = 16, kSet = 17;

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  // The next element, or nullopt at the end or on malformed input (then Failed() is true).
  [[nodiscard]] std::optional<TLV> Next();
  bool AtEnd() const { return in_.empty(); }
  bool Failed() const { return failed_; }

 private:
  std::string_view in_;
  bool failed_ = false;
};

// One element that must be the whole of `in`.
[[nodiscard]] std::optional<TLV> Single(std::string_view in);
// A non-negative INTEGER or ENUMERATED that fits 63 bits.
std::optional<std::int64_t> SmallInt(const TLV& t);

}  // namespace kivaro::authn::der
