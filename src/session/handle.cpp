/*
 * Shortens the SHA-256 of a session identifier to its first 8 bytes.
 */
#include "session/handle.hpp"

#include "common/crypto.hpp"
#include "common/encoding.hpp"

namespace kivaro::session {

std::string PublicHandle(std::string_view id) {
  return encoding::HexEncode(crypto::Sha256(id)).substr(0, 16);
}

}  // namespace kivaro::session
