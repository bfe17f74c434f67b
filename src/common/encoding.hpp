#pragma once
// Text codecs. Decoders are total: malformed input gives std::nullopt, never an exception.
#include <optional>
#include <string>
#include <string_view>

namespace kivaro::encoding {

std::string HexEncode(std::string_view bytes);  // lower case
[[nodiscard]] std::optional<std::string> HexDecode(std::string_view hex);  // either case

std::string Base64Encode(std::string_view bytes);     // standard alphabet, "=" padding
std::string Base64URLEncode(std::string_view bytes);  // URL alphabet, no padding
// Strict standard alphabet; padding required when `padded`, forbidden otherwise.
[[nodiscard]] std::optional<std::string> Base64Decode(std::string_view text);
// URL alphabet; trailing "=" padding accepted but not required.
[[nodiscard]] std::optional<std::string> Base64URLDecode(std::string_view text);

std::string Base32Encode(std::string_view bytes);  // RFC 4648 alphabet, upper case, no padding
// RFC 4648 alphabet, either case, "=" padding optional.
[[nodiscard]] std::optional<std::string> Base32Decode(std::string_view text);

}  // namespace kivaro::encoding
