/*
 * Turns events and seals into fixed byte layouts and hashes them. An event is encoded and
 * digested, and Chain folds each digest into the value before it, starting from GenesisHash. A
 * seal's message then binds the resulting hashes, the range and the packed digest entries.
 */
#include "seal/canonical.hpp"

#include "common/crypto.hpp"

namespace kivaro::seal {
namespace {

constexpr std::string_view kEventLabel = "kivaro audit event v1";
constexpr std::string_view kSealLabel = "kivaro audit seal v1";

// Highest byte first, whatever the machine's byte order: 258 ends in the bytes 1 and 2.
void put64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
// The length in front keeps neighbouring fields apart: "ab" then "c" encodes differently from "a"
// then "bc".
void putText(std::string& out, std::string_view s) {
  put32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}
std::uint64_t get64(std::string_view b) {
  std::uint64_t v = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and overwrite the
  // higher bits.
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

}  // namespace

std::string GenesisHash() { return std::string(HashBytes, '\0'); }

std::string Encode(const Event& e) {
  std::string out;
  // The 64 covers the 46 bytes of lengths, flags and numbers around the texts.
  out.reserve(kEventLabel.size() + 64 + e.Type.size() + e.IP.size() + e.UserAgent.size() +
              e.Detail.size());
  // The label's length first, so that no encoding is the prefix of another layout's.
  putText(out, kEventLabel);
  put64(out, static_cast<std::uint64_t>(e.ID));
  // The flag tells an event without a user from one whose user id is 0.
  out.push_back(e.UserID ? 1 : 0);
  put64(out, static_cast<std::uint64_t>(e.UserID.value_or(0)));
  putText(out, e.Type);
  putText(out, e.IP);
  putText(out, e.UserAgent);
  out.push_back(e.OK ? 1 : 0);
  putText(out, e.Detail);
  put64(out, static_cast<std::uint64_t>(e.CreatedAt.time_since_epoch().count()));
  return out;
}

std::string Digest(const Event& e) { return crypto::Sha256(Encode(e)); }

std::string Chain(std::string_view prev, std::string_view digest) {
  std::string block(prev);
  block += digest;
  return crypto::Sha256(block);
}

std::string DigestEntry(std::int64_t id, std::string_view digest) {
  std::string out;
  put64(out, static_cast<std::uint64_t>(id));
  out += digest.substr(0, 8);
  return out;
}

std::optional<std::vector<Entry>> Entries(std::string_view digests) {
  // 40 bytes give nullopt, as 8 are left over; empty input gives an empty list.
  if (digests.size() % DigestEntryBytes != 0) return std::nullopt;
  std::vector<Entry> out;
  out.reserve(digests.size() / DigestEntryBytes);
  for (std::size_t i = 0; i < digests.size(); i += DigestEntryBytes)
    out.push_back({static_cast<std::int64_t>(get64(digests.substr(i))),
                   std::string(digests.substr(i + 8, 8))});
  return out;
}

std::string Message(const Seal& s) {
  std::string out;
  putText(out, kSealLabel);
  put64(out, static_cast<std::uint64_t>(s.ID));
  put64(out, static_cast<std::uint64_t>(s.FirstID));
  put64(out, static_cast<std::uint64_t>(s.LastID));
  put64(out, static_cast<std::uint64_t>(s.Events));
  put64(out, static_cast<std::uint64_t>(s.SealedAt.time_since_epoch().count()));
  putText(out, s.PrevHash);
  putText(out, s.Hash);
  // Hashed first, so the message does not grow with the number of events.
  out += crypto::Sha256(s.Digests);
  return out;
}

}  // namespace kivaro::seal
