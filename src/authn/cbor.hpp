#pragma once
// CBOR as authenticators speak it, decoded into an owned tree. Decoding is bounded: every
// declared length is checked against the bytes actually present before anything is allocated,
// and nesting depth and the number of items are capped, so hostile input costs at most a
// small multiple of its own size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kivaro::authn::cbor {

struct Value {
  enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Float };
  Kind kind = Kind::Simple;
  // Unsigned: the value. Negative: n for the value -1 - n. Tag: the tag number. Simple: its value
  // (20 false, 21 true, 22 null, 23 undefined).
  std::uint64_t u = 0;
  double f = 0;
  std::string s;             // Bytes or Text
  std::vector<Value> items;  // Array: the items; Map: key, value, key, value...; Tag: the item

  bool IsInt() const { return kind == Kind::Unsigned || kind == Kind::Negative; }
  // The integer when it fits an int64_t.
  std::optional<std::int64_t> Int() const;
  bool IsBytes() const { return kind == Kind::Bytes; }
  bool IsText() const { return kind == Kind::Text; }
  bool IsArray() const { return kind == Kind::Array; }
  bool IsMap() const { return kind == Kind::Map; }
  std::size_t MapSize() const { return kind == Kind::Map ? items.size() / 2 : 0; }
  // Map look-ups; nullptr when absent or when this is not a map.
  const Value* Get(std::int64_t key) const;
  const Value* Get(std::string_view key) const;

  static Value Uint(std::uint64_t v);
  static Value Integer(std::int64_t v);
  static Value ByteString(std::string b);
  static Value TextString(std::string t);
  static Value MakeArray(std::vector<Value> v);
  static Value MakeMap(std::vector<std::pair<Value, Value>> entries);
  static Value Bool(bool b);
};

struct Limits {
  std::size_t maxDepth = 16;
  std::size_t maxItems = 4096;
};

inline constexpr Sentinel ErrMalformed{"malformed CBOR"};

// Decodes the first item of data; returns it and the number of bytes it took.
[[nodiscard]] Result<std::pair<Value, std::size_t>> DecodeFirst(std::string_view data,
                                                                Limits limits = {});
// Decodes data as exactly one item; trailing bytes are an error.
[[nodiscard]] Result<Value> Decode(std::string_view data, Limits limits = {});

// Shortest-form encoding, map entries in the order given. Used to build test inputs.
std::string Encode(const Value& v);

}  // namespace kivaro::authn::cbor
