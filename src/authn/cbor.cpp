/*
 * Turns CBOR bytes into an owned Value tree and back. DecodeFirst first runs PreScan, which finds
 * where the first item ends and enforces the limits; only then does libcbor parse exactly that
 * many bytes, and convert copies the result into Values. Decode adds the demand that nothing
 * follows the item. The later steps lean on the scan: convert recurses without a depth check of
 * its own because the nesting is already bounded. Encode goes the other way, with putHead writing
 * the head of each item except floats.
 */
#include "authn/cbor.hpp"

#include <cbor.h>

#include <cstring>
#include <memory>

namespace kivaro::authn::cbor {

namespace {

// Walks the encoding without allocating, so that libcbor is only ever handed input whose
// declared lengths are all backed by real bytes: a nine-byte header claiming 2^60 array items
// would otherwise make it reserve memory for them before noticing the input is short.
class PreScan {
 public:
  // The view is not copied, so the scanned bytes must outlive the scanner. An instance is good for
  // one Run, since the position and item count are not reset.
  PreScan(std::string_view d, Limits l) : d_(d), limits_(l) {}

  // Length of the first item, or nullopt when malformed, truncated or over the limits.
  std::optional<std::size_t> Run() {
    if (!item(0)) return std::nullopt;
    return pos_;
  }

 private:
  struct Head {
    int major;
    int info;
    std::uint64_t arg;
    bool indefinite;
  };

  // Reads the initial byte and its argument, leaving pos_ on the first byte after them. The top
  // three bits are the major type and the low five the info: 0x82 gives major 4, info 2, an array
  // of two items.
  bool head(Head& h) {
    if (pos_ >= d_.size()) return false;
    const auto b = static_cast<std::uint8_t>(d_[pos_++]);
    h.major = b >> 5;
    h.info = b & 31;
    h.indefinite = false;
    h.arg = 0;
    if (h.info < 24) {
      h.arg = std::uint64_t(h.info);
      return true;
    }
    // Info 31 has no argument. It opens an indefinite-length item, or, under major type 7, is the
    // break byte 0xff; item() decides which majors may carry it.
    if (h.info == 31) {
      h.indefinite = true;
      return true;
    }
    // Info 28 to 30 is reserved in CBOR, so it is malformed rather than a longer argument.
    if (h.info > 27) return false;
    // Info 24, 25, 26 and 27 give 1, 2, 4 and 8 argument bytes, stored big-endian: 0x19 0x01 0xf4
    // has info 25 and yields 500.
    const std::size_t n = std::size_t(1) << (h.info - 24);
    if (d_.size() - pos_ < n) return false;
    for (std::size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | static_cast<std::uint8_t>(d_[pos_++]);
    return true;
  }

  // Counts before comparing, so exactly maxItems items pass and the next one fails. String chunks
  // are counted too, which bounds a long run of empty chunks.
  bool count() { return ++items_ <= limits_.maxItems; }
  std::size_t left() const { return d_.size() - pos_; }
  bool atBreak() const { return pos_ < d_.size() && static_cast<std::uint8_t>(d_[pos_]) == 0xff; }

  // Steps over one complete item, including everything nested in it, and returns false at the
  // first violation. The outermost item is at depth 0, so maxDepth is the number of levels allowed
  // beneath it. On failure pos_ is left wherever the scan stopped, which is harmless because Run
  // then discards it.
  bool item(std::size_t depth) {
    if (depth > limits_.maxDepth || !count()) return false;
    Head h;
    if (!head(h)) return false;
    switch (h.major) {
      case 0:
      case 1:
        return !h.indefinite;
      case 2:
      case 3:
        if (!h.indefinite) {
          // Compared as 64-bit values before the cast, so a huge declared length cannot wrap pos_.
          if (h.arg > left()) return false;
          pos_ += std::size_t(h.arg);
          return true;
        }
        // Chunks of the same major type with definite lengths, then a break.
        while (!atBreak()) {
          if (!count()) return false;
          Head c;
          if (!head(c) || c.major != h.major || c.indefinite || c.arg > left()) return false;
          pos_ += std::size_t(c.arg);
        }
        // The loop ends only on a break byte, because running out of input makes head() fail
        // inside it. This steps over that break.
        ++pos_;
        return true;
      case 4:
      case 5: {
        // A map entry is two items, a key and a value. Dividing the remaining bytes by this,
        // instead of multiplying the count, keeps the check free of overflow: with 5 bytes left a
        // map may declare at most 2 entries.
        const std::uint64_t per = h.major == 4 ? 1 : 2;
        if (!h.indefinite) {
          // Every item takes at least one byte.
          if (h.arg > left() / per) return false;
          for (std::uint64_t i = 0; i < h.arg * per; ++i)
            if (!item(depth + 1)) return false;
          return true;
        }
        std::uint64_t n = 0;
        while (!atBreak()) {
          if (!item(depth + 1)) return false;
          ++n;
        }
        ++pos_;
        // An indefinite-length map that breaks after a key has an odd count and is refused. For
        // arrays per is 1, so this always holds.
        return n % per == 0;
      }
      case 6:
        return !h.indefinite && item(depth + 1);
      case 7:
        // Simple values 24..31 in one extra byte are not well-formed below 32.
        if (h.indefinite) return false;  // a lone break
        if (h.info == 24 && h.arg < 32) return false;
        // Nothing more to skip: for floats, head() has already consumed the 2, 4 or 8 payload
        // bytes as the argument.
        return true;
    }
    return false;
  }

  std::string_view d_;
  Limits limits_;
  std::size_t pos_ = 0;
  std::size_t items_ = 0;
};

// Drops one reference, and libcbor frees the item when the last one goes. cbor_decref wants the
// address of the pointer because it may null it; here that only touches the local parameter.
struct ItemFree {
  void operator()(cbor_item_t* p) const {
    if (p) cbor_decref(&p);
  }
};
using Item = std::unique_ptr<cbor_item_t, ItemFree>;

// Integers are compared by value, not by encoding, so a key 1 written as 0x01 and again as 0x18
// 0x01 counts as the same key. The kind takes part, so the integer 1 and the text "1" stay
// distinct.
bool sameKey(const Value& a, const Value& b) {
  return a.kind == b.kind && a.u == b.u && a.s == b.s && a.items.empty() && b.items.empty();
}

// Joins the chunks in order, so an indefinite-length string sent as "ab" and "c" becomes the same
// Value as a definite "abc". Reading each chunk directly is possible because the scan allowed only
// definite-length chunks.
bool appendChunks(cbor_item_t** chunks, std::size_t n, bool text, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto* c = chunks[i];
    if (text) {
      out.append(reinterpret_cast<const char*>(cbor_string_handle(c)), cbor_string_length(c));
    } else {
      out.append(reinterpret_cast<const char*>(cbor_bytestring_handle(c)),
                 cbor_bytestring_length(c));
    }
  }
  return true;
}

// Copies the libcbor tree into a Value recursively. Nothing in the result points back into
// libcbor's memory, so the caller may release the tree straight afterwards. An error in a nested
// item is passed up unchanged and the partly built Value is dropped.
Result<Value> convert(const cbor_item_t* it) {
  Value v;
  switch (cbor_typeof(it)) {
    case CBOR_TYPE_UINT:
      v.kind = Value::Kind::Unsigned;
      v.u = cbor_get_int(it);
      return v;
    case CBOR_TYPE_NEGINT:
      v.kind = Value::Kind::Negative;
      // libcbor returns the raw argument n of the value -1 - n, which is the form Value keeps: -7
      // arrives as 6.
      v.u = cbor_get_int(it);
      return v;
    case CBOR_TYPE_BYTESTRING:
      v.kind = Value::Kind::Bytes;
      if (cbor_bytestring_is_definite(it)) {
        v.s.assign(reinterpret_cast<const char*>(cbor_bytestring_handle(it)),
                   cbor_bytestring_length(it));
      } else {
        appendChunks(cbor_bytestring_chunks_handle(it), cbor_bytestring_chunk_count(it), false, v.s);
      }
      return v;
    case CBOR_TYPE_STRING:
      v.kind = Value::Kind::Text;
      if (cbor_string_is_definite(it)) {
        v.s.assign(reinterpret_cast<const char*>(cbor_string_handle(it)), cbor_string_length(it));
      } else {
        appendChunks(cbor_string_chunks_handle(it), cbor_string_chunk_count(it), true, v.s);
      }
      return v;
    case CBOR_TYPE_ARRAY: {
      v.kind = Value::Kind::Array;
      const std::size_t n = cbor_array_size(it);
      // The handle lends the array's own pointers without taking references, so they must not be
      // released here, unlike the tag item below.
      cbor_item_t** h = cbor_array_handle(it);
      v.items.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto c = convert(h[i]);
        if (!c) return c;
        v.items.push_back(std::move(*c));
      }
      return v;
    }
    case CBOR_TYPE_MAP: {
      v.kind = Value::Kind::Map;
      const std::size_t n = cbor_map_size(it);
      const cbor_pair* h = cbor_map_handle(it);
      v.items.reserve(n * 2);
      for (std::size_t i = 0; i < n; ++i) {
        auto k = convert(h[i].key);
        if (!k) return k;
        auto val = convert(h[i].value);
        if (!val) return val;
        // Two entries under one key would let two readers see two different statements.
        for (std::size_t j = 0; j < v.items.size(); j += 2)
          if (sameKey(v.items[j], *k)) return Wrap(Error(ErrMalformed), "duplicate map key");
        v.items.push_back(std::move(*k));
        v.items.push_back(std::move(*val));
      }
      return v;
    }
    case CBOR_TYPE_TAG: {
      v.kind = Value::Kind::Tag;
      v.u = cbor_tag_value(it);
      Item inner(cbor_tag_item(it));  // cbor_tag_item hands out a new reference
      auto c = convert(inner.get());
      if (!c) return c;
      v.items.push_back(std::move(*c));
      return v;
    }
    case CBOR_TYPE_FLOAT_CTRL:
      // Width 0 marks simple values such as false and null; the other widths are real floats, all
      // widened to double.
      if (cbor_float_get_width(it) == CBOR_FLOAT_0) {
        v.kind = Value::Kind::Simple;
        v.u = cbor_ctrl_value(it);
      } else {
        v.kind = Value::Kind::Float;
        v.f = cbor_float_get_float(it);
      }
      return v;
  }
  return Wrap(Error(ErrMalformed), "unknown item type");
}

// Writes the initial byte and the argument in the fewest bytes that hold it. For major 0, 23 is
// the single byte 0x17, 24 becomes 0x18 0x18 and 500 becomes 0x19 0x01 0xf4.
void putHead(std::string& out, int major, std::uint64_t arg) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out += static_cast<char>(m | arg);
    return;
  }
  int n = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffffULL ? 4 : 8;
  out += static_cast<char>(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27));
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((arg >> (8 * i)) & 0xff);
}

void encode(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::Unsigned: putHead(out, 0, v.u); break;
    case Value::Kind::Negative: putHead(out, 1, v.u); break;
    case Value::Kind::Bytes: putHead(out, 2, v.s.size()); out += v.s; break;
    case Value::Kind::Text: putHead(out, 3, v.s.size()); out += v.s; break;
    case Value::Kind::Array:
      putHead(out, 4, v.items.size());
      for (const auto& i : v.items) encode(i, out);
      break;
    case Value::Kind::Map:
      // items holds keys and values alternately, while the CBOR head counts entries, hence the
      // half.
      putHead(out, 5, v.items.size() / 2);
      for (const auto& i : v.items) encode(i, out);
      break;
    case Value::Kind::Tag:
      putHead(out, 6, v.u);
      for (const auto& i : v.items) encode(i, out);
      break;
    case Value::Kind::Simple: putHead(out, 7, v.u); break;
    case Value::Kind::Float: {
      std::uint64_t bits;
      // Copies the bit pattern of the double, which is then written high byte first behind 0xfb,
      // major 7 with info 27. Floats take this 8-byte form whatever their value.
      std::memcpy(&bits, &v.f, sizeof bits);
      out += static_cast<char>(0xfb);
      for (int i = 7; i >= 0; --i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
      break;
    }
  }
}

}  // namespace

std::optional<std::int64_t> Value::Int() const {
  if (kind == Kind::Unsigned && u <= std::uint64_t(INT64_MAX)) return std::int64_t(u);
  // With u at most INT64_MAX the subtraction cannot overflow: u = 6 gives -7, and u = INT64_MAX
  // gives exactly INT64_MIN.
  if (kind == Kind::Negative && u <= std::uint64_t(INT64_MAX)) return -1 - std::int64_t(u);
  return std::nullopt;
}

// Scans the keys at even positions. The pointer returned leads into this Value's items, so it is
// valid only while the map lives unchanged. Integer keys too large for int64_t yield an empty
// optional and never match.
const Value* Value::Get(std::int64_t key) const {
  if (kind != Kind::Map) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    if (items[i].IsInt() && items[i].Int() == key) return &items[i + 1];
  return nullptr;
}

const Value* Value::Get(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    if (items[i].IsText() && items[i].s == key) return &items[i + 1];
  return nullptr;
}

Value Value::Uint(std::uint64_t x) {
  Value v;
  v.kind = Kind::Unsigned;
  v.u = x;
  return v;
}
Value Value::Integer(std::int64_t x) {
  if (x >= 0) return Uint(std::uint64_t(x));
  Value v;
  v.kind = Kind::Negative;
  // The mirror of Int(): -7 is stored as 6. Computing -1 - x instead of negating x keeps INT64_MIN
  // in range.
  v.u = std::uint64_t(-1 - x);
  return v;
}
Value Value::ByteString(std::string b) {
  Value v;
  v.kind = Kind::Bytes;
  v.s = std::move(b);
  return v;
}
Value Value::TextString(std::string t) {
  Value v;
  v.kind = Kind::Text;
  v.s = std::move(t);
  return v;
}
Value Value::MakeArray(std::vector<Value> items) {
  Value v;
  v.kind = Kind::Array;
  v.items = std::move(items);
  return v;
}
// Flattens the pairs into the key, value, key, value order that Get and encode expect. Duplicate
// keys are not looked for here; only decoding refuses them.
Value Value::MakeMap(std::vector<std::pair<Value, Value>> entries) {
  Value v;
  v.kind = Kind::Map;
  for (auto& [k, val] : entries) {
    v.items.push_back(std::move(k));
    v.items.push_back(std::move(val));
  }
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::Simple;
  v.u = b ? 21 : 20;
  return v;
}

Result<std::pair<Value, std::size_t>> DecodeFirst(std::string_view data, Limits limits) {
  const auto len = PreScan(data, limits).Run();
  if (!len) return Unexpected(ErrMalformed);
  cbor_load_result res{};
  // libcbor sees only the scanned length, so bytes after the first item cannot influence it. The
  // check below also requires it to have read exactly that much, so both parsers must agree on
  // where the item ends.
  Item root(cbor_load(reinterpret_cast<cbor_data>(data.data()), *len, &res));
  if (!root || res.error.code != CBOR_ERR_NONE || res.read != *len)
    return Unexpected(ErrMalformed);
  auto v = convert(root.get());
  if (!v) return Up(v);
  return std::pair<Value, std::size_t>{std::move(*v), *len};
}

Result<Value> Decode(std::string_view data, Limits limits) {
  auto r = DecodeFirst(data, limits);
  if (!r) return Up(r);
  if (r->second != data.size()) return Wrap(Error(ErrMalformed), "trailing bytes");
  return std::move(r->first);
}

std::string Encode(const Value& v) {
  std::string out;
  encode(v, out);
  return out;
}

}  // namespace kivaro::authn::cbor
