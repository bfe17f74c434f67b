/*
 * Turns the text in which PostgreSQL returns column values into C++ values, and writes string
 * lists as array literals for parameters. The typed readers go through Text, which settles the
 * range and NULL checks, then parse the whole string and report a malformed value with its column
 * index. The nullable readers and TextArray look for NULL before that, so a column that exists and
 * is NULL gives an empty result while an index past the end stays an error.
 */
#include <cctype>
#include <charconv>

#include "common/encoding.hpp"
#include "postgres/pool.hpp"

namespace kivaro::postgres {
namespace {

Error nullColumn(std::size_t i) {
  return Error::Fail("column " + std::to_string(i) + " is NULL");
}

Error badValue(std::size_t i, std::string_view type) {
  return Error::Fail("column " + std::to_string(i) + ": malformed " + std::string(type));
}

int octal(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

// The "escape" output format, for servers configured with bytea_output = escape.
std::optional<std::string> decodeEscapedBytea(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < s.size() && octal(s[i + 1]) >= 0 && octal(s[i + 2]) >= 0 &&
               octal(s[i + 3]) >= 0 && octal(s[i + 1]) <= 3) {
      // Three octal digits make one byte: \101 is 1*64 + 0*8 + 1 = 65, the letter A. The first
      // digit may be at most 3, so the largest escape is \377 = 255 and the sum fits a byte.
      out += static_cast<char>(octal(s[i + 1]) * 64 + octal(s[i + 2]) * 8 + octal(s[i + 3]));
      i += 3;
    } else {
      // A lone backslash or a cut-off escape rejects the whole value instead of passing through as
      // data.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

Param Param::TextArray(const std::vector<std::string>& items) {
  // Every element is quoted, so commas, braces, blanks and the word NULL stay plain text.
  std::string lit = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) lit += ',';
    lit += '"';
    for (char c : items[i]) {
      // Within quotes only these two characters need a backslash: a"b is written as "a\"b". An
      // empty item becomes "", which keeps it apart from an empty list, written {}.
      if (c == '"' || c == '\\') lit += '\\';
      lit += c;
    }
    lit += '"';
  }
  lit += '}';
  return Param(std::move(lit), false);
}

Row Row::Columns(std::size_t first, std::size_t count) const {
  // Clamping `first` and then `count` to what is left keeps both iterators within the row: of 5
  // columns, Columns(3, 4) gives the last two and Columns(9, 1) an empty row. The copy numbers its
  // columns from 0 again.
  const auto begin = cols_.begin() + static_cast<std::ptrdiff_t>(std::min(first, cols_.size()));
  const auto end = begin + static_cast<std::ptrdiff_t>(
                               std::min(count, static_cast<std::size_t>(cols_.end() - begin)));
  return Row(std::vector<std::optional<std::string>>(begin, end));
}

// An index past the end counts as NULL here, while Text reports it as out of range.
bool Row::IsNull(std::size_t i) const { return i >= cols_.size() || !cols_[i]; }

Result<std::string> Row::Text(std::size_t i) const {
  if (i >= cols_.size()) return Fail("column " + std::to_string(i) + " out of range");
  if (!cols_[i]) return std::unexpected(nullColumn(i));
  return *cols_[i];
}

Result<std::string> Row::Bytes(std::size_t i) const {
  auto text = Text(i);
  if (!text) return text;
  const std::string_view s = *text;
  std::optional<std::string> out;
  // The prefix tells the two output formats apart. The escape format doubles a backslash in the
  // data, so its text cannot begin with \x.
  if (s.starts_with("\\x")) out = encoding::HexDecode(s.substr(2));
  else out = decodeEscapedBytea(s);
  if (!out) return std::unexpected(badValue(i, "bytea"));
  return *out;
}

Result<std::optional<std::string>> Row::NullableBytes(std::size_t i) const {
  // The range check matters: a missing column must not pass for NULL, so it falls through to Bytes
  // and fails there.
  if (i < cols_.size() && !cols_[i]) return std::optional<std::string>{};
  auto b = Bytes(i);
  if (!b) return Up(b);
  return std::optional<std::string>(std::move(*b));
}

Result<std::int64_t> Row::Int(std::size_t i) const {
  auto text = Text(i);
  if (!text) return Up(text);
  std::int64_t v = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  // from_chars succeeds on a numeric prefix, so the parse must also have reached the end: "7x"
  // yields 7 with ptr at the x and is refused. A number beyond 64 bits sets ec.
  if (ec != std::errc() || ptr != end || text->empty()) return std::unexpected(badValue(i, "integer"));
  return v;
}

Result<bool> Row::Bool(std::size_t i) const {
  auto text = Text(i);
  if (!text) return Up(text);
  if (*text == "t") return true;
  if (*text == "f") return false;
  return std::unexpected(badValue(i, "boolean"));
}

Result<timefmt::Time> Row::Time(std::size_t i) const {
  auto text = Text(i);
  if (!text) return Up(text);
  auto t = timefmt::ParseTimestamp(*text);
  if (!t) return std::unexpected(badValue(i, "timestamp"));
  return *t;
}

Result<std::optional<timefmt::Time>> Row::NullableTime(std::size_t i) const {
  if (i < cols_.size() && !cols_[i]) return std::optional<timefmt::Time>{};
  auto t = Time(i);
  if (!t) return Up(t);
  return std::optional<timefmt::Time>(*t);
}

Result<std::vector<std::string>> Row::TextArray(std::size_t i) const {
  if (i < cols_.size() && !cols_[i]) return std::vector<std::string>{};
  auto text = Text(i);
  if (!text) return Up(text);
  std::string_view s = *text;
  // Arrays with explicit bounds print them first: "[0:1]={a,b}".
  if (s.starts_with('[')) {
    // In "[0:1]={a,b}" the first '=' is at index 5, which leaves "{a,b}". The bounds are dropped,
    // and the result is indexed from 0 whatever they said.
    const auto eq = s.find('=');
    if (eq == std::string_view::npos) return std::unexpected(badValue(i, "array"));
    s.remove_prefix(eq + 1);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}')
    return std::unexpected(badValue(i, "array"));
  s = s.substr(1, s.size() - 2);
  std::vector<std::string> out;
  // Without this return the loop would read "{}" as one empty unquoted element and refuse it.
  if (s.empty()) return out;
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t p = 0;
  // Each pass reads one element and then needs a comma or the end. After a comma another element
  // must follow, so "{a,}" fails on the empty one.
  while (true) {
    while (p < s.size() && isSpace(s[p])) ++p;
    std::string item;
    bool literal = false;  // quoted or escaped: never the NULL marker
    if (p < s.size() && s[p] == '"') {
      literal = true;
      ++p;
      while (true) {
        if (p >= s.size()) return std::unexpected(badValue(i, "array"));
        if (s[p] == '"') break;
        if (s[p] == '\\') {
          if (++p >= s.size()) return std::unexpected(badValue(i, "array"));
        }
        item += s[p++];
      }
      ++p;
      while (p < s.size() && isSpace(s[p])) ++p;
    } else {
      // The length of the item up to its last character that is escaped or not blank. Cutting
      // there drops trailing blanks but keeps inner and escaped ones: "a b  " becomes "a b".
      std::size_t lastSignificant = 0;
      while (p < s.size() && s[p] != ',') {
        // Nested braces would be a second dimension, which a list of strings cannot hold.
        if (s[p] == '{' || s[p] == '}' || s[p] == '"') return std::unexpected(badValue(i, "array"));
        if (s[p] == '\\') {
          if (++p >= s.size()) return std::unexpected(badValue(i, "array"));
          literal = true;
          item += s[p++];
          lastSignificant = item.size();
          continue;
        }
        item += s[p++];
        if (!isSpace(item.back())) lastSignificant = item.size();
      }
      item.resize(lastSignificant);
      // An empty string has to be quoted, so "{a,,b}" is malformed.
      if (item.empty()) return std::unexpected(badValue(i, "array"));
    }
    // Only the bare word, in any letter case, marks a NULL; "NULL" in quotes is text. A list of
    // strings has no place for a NULL, so the read fails rather than make it an empty string.
    if (!literal && item.size() == 4 && std::toupper(item[0]) == 'N' && std::toupper(item[1]) == 'U' &&
        std::toupper(item[2]) == 'L' && std::toupper(item[3]) == 'L')
      return Fail("column " + std::to_string(i) + ": NULL array element");
    out.push_back(std::move(item));
    if (p == s.size()) return out;
    if (s[p] != ',') return std::unexpected(badValue(i, "array"));
    ++p;
  }
}

}  // namespace kivaro::postgres
