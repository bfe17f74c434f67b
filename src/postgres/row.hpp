#pragma once
// One result row, copied out of libpq, and the reading of its columns into typed values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/timefmt.hpp"

namespace kivaro::postgres {

// A bytea column's destination for Row::Scan: the same std::string as a text column would use,
// so the column's type has to be named where it is read.
template <class T>
struct BytesInto {
  T& out;
};
inline BytesInto<std::string> AsBytes(std::string& out) { return {out}; }
inline BytesInto<std::optional<std::string>> AsBytes(std::optional<std::string>& out) {
  return {out};
}

// Accessors fail (never throw) on NULL or malformed text.
class Row {
 public:
  explicit Row(std::vector<std::optional<std::string>> cols) : cols_(std::move(cols)) {}
  std::size_t Size() const { return cols_.size(); }
  // The `count` columns from `first` on as a row of their own (fewer past the end), for a
  // statement that selects two records side by side.
  Row Columns(std::size_t first, std::size_t count) const;
  bool IsNull(std::size_t i) const;
  [[nodiscard]] Result<std::string> Text(std::size_t i) const;
  [[nodiscard]] Result<std::string> Bytes(std::size_t i) const;  // bytea
  [[nodiscard]] Result<std::optional<std::string>> NullableBytes(std::size_t i) const;
  [[nodiscard]] Result<std::int64_t> Int(std::size_t i) const;
  [[nodiscard]] Result<bool> Bool(std::size_t i) const;
  [[nodiscard]] Result<timefmt::Time> Time(std::size_t i) const;  // timestamptz
  [[nodiscard]] Result<std::optional<timefmt::Time>> NullableTime(std::size_t i) const;
  [[nodiscard]] Result<std::vector<std::string>> TextArray(std::size_t i) const;  // NULL: empty

  // Reads every column, in order, into one destination each: std::int64_t, std::string (text),
  // bool, timefmt::Time (timestamptz), std::vector<std::string> (text[], NULL reads as empty),
  // AsBytes(s) for bytea, and std::optional of any of these where the column may be NULL.
  // Fails with the first column's error as the accessors word it, or when the row has another
  // number of columns than destinations; destinations before the failing column are written.
  template <class... T>
  [[nodiscard]] Status Scan(T&&... out) const {
    if (sizeof...(T) != cols_.size())
      return Fail("scan: " + std::to_string(cols_.size()) + " columns into " +
                  std::to_string(sizeof...(T)) + " values");
    std::size_t i = 0;
    Status st;
    (void)((st = read(i++, out), st.has_value()) && ...);
    return st;
  }

 private:
  [[nodiscard]] Status read(std::size_t i, std::int64_t& out) const { return assign(Int(i), out); }
  [[nodiscard]] Status read(std::size_t i, std::string& out) const { return assign(Text(i), out); }
  [[nodiscard]] Status read(std::size_t i, bool& out) const { return assign(Bool(i), out); }
  [[nodiscard]] Status read(std::size_t i, timefmt::Time& out) const {
    return assign(Time(i), out);
  }
  [[nodiscard]] Status read(std::size_t i, std::vector<std::string>& out) const {
    return assign(TextArray(i), out);
  }
  [[nodiscard]] Status read(std::size_t i, BytesInto<std::string> b) const {
    return assign(Bytes(i), b.out);
  }
  [[nodiscard]] Status read(std::size_t i, BytesInto<std::optional<std::string>> b) const {
    return assign(NullableBytes(i), b.out);
  }
  template <class U>
  [[nodiscard]] Status read(std::size_t i, std::optional<U>& out) const {
    if (i < cols_.size() && !cols_[i]) {
      out.reset();
      return {};
    }
    U v{};
    if (auto ok = read(i, v); !ok) return ok;
    out = std::move(v);
    return {};
  }
  template <class U>
  [[nodiscard]] static Status assign(Result<U>&& got, U& out) {
    if (!got) return Up(got);
    out = std::move(*got);
    return {};
  }

  std::vector<std::optional<std::string>> cols_;
};

}  // namespace kivaro::postgres
