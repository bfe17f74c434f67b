#pragma once
// What a seal covers, byte for byte: the canonical encoding of an auth_events row, the hash
// chain over those encodings, and the message a seal's signature is made over. The layouts are
// written down in docs/architecture.md; changing one changes every hash, so a new layout needs
// a new version label, never an edit of this one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.hpp"

namespace kivaro::seal {

// One auth_events row, every column.
struct Event {
  std::int64_t ID = 0;
  std::optional<std::int64_t> UserID{};
  std::string Type{};
  std::string IP{};
  std::string UserAgent{};
  bool OK = false;
  std::string Detail{};
  timefmt::Time CreatedAt{};
  bool operator==(const Event&) const = default;
};

// One seal as stored in audit_seals.
struct Seal {
  std::int64_t ID = 0;  // one more than the seal before it
  std::int64_t FirstID = 0, LastID = 0;  // inclusive
  std::int64_t Events = 0;
  std::string PrevHash{}, Hash{};  // 32 raw bytes each
  timefmt::Time SealedAt{};
  std::string Digests{};  // Events entries of 16 bytes: id, then the first 8 bytes of Digest(e)
  std::string Signature{};  // 64 bytes, Ed25519
};

// Seals in chain order and the events from the first one's range on, in id order.
struct Trail {
  std::vector<Seal> Seals;
  std::vector<Event> Events;
};

inline constexpr std::size_t HashBytes = 32;
inline constexpr std::size_t DigestEntryBytes = 16;
// The chain's value before the first event ever sealed.
std::string GenesisHash();

// The canonical encoding of an event and its SHA-256.
std::string Encode(const Event& e);
std::string Digest(const Event& e);
// The chain's next value after an event of this digest: SHA-256(prev || digest).
std::string Chain(std::string_view prev, std::string_view digest);
// One entry of Seal::Digests.
std::string DigestEntry(std::int64_t id, std::string_view digest);
// The digests' entries, read back; nullopt when the length is not a whole number of entries.
struct Entry {
  std::int64_t ID;
  std::string Prefix;  // 8 bytes
};
std::optional<std::vector<Entry>> Entries(std::string_view digests);

// The bytes a seal's signature covers: everything in it but the signature.
std::string Message(const Seal& s);

}  // namespace kivaro::seal
