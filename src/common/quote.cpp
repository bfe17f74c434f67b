/*
 * Escapes arbitrary bytes for two kinds of reader: AppendJSON writes a JSON string, while Text and
 * Visible share appendEscaped for plain-text lines. Both paths walk the input by index, handling
 * ASCII a byte at a time and handing the rest to utf8::Decode. They advance by the size it
 * reports, so that size must be at least 1 even for invalid input. IsPrint decides which non-ASCII
 * characters plain text shows unescaped.
 */
#include "common/quote.hpp"

#include "common/utf8.hpp"

namespace kivaro::quote {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low digits * 4 bits of v, highest nibble first, with leading zeros: 0x7 in 2 digits
// is "07".
void appendHex(std::string& out, unsigned v, int digits) {
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xf];
}

void appendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  appendHex(out, v, 4);
}

// U+0020 is absent because IsPrint settles values below 0xa0 before it asks here.
bool isSpace(char32_t r) {
  return r == 0x85 || r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 ||
         r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

}  // namespace

void AppendJSON(std::string& out, std::string_view s, Markup markup) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const utf8::Rune r = utf8::Decode(s, i);
      if (r.value == utf8::kInvalid) out += "\\ufffd";
      else if (r.value == 0x2028 || r.value == 0x2029) appendUnicodeEscape(out, r.value);
      else out.append(s.substr(i, r.size));
      i += r.size;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
        if (markup == Markup::Escape) appendUnicodeEscape(out, c);
        else out += static_cast<char>(c);
        break;
      default:
        if (c < 0x20) appendUnicodeEscape(out, c);
        else out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

bool IsPrint(char32_t r) {
  if (r < 0xa0) return r >= 0x20 && r < 0x7f && r != ' ';
  // Format and other invisible characters that could hide what the text says.
  if (r == 0xad || r == 0x61c || (r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) ||
      (r >= 0x2060 && r <= 0x206f) || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb))
    return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  // Matches the last two code points of a plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xfffe) == 0xfffe) return false;        // noncharacters
  return !isSpace(r);
}

namespace {

// The one escaping both spellings share; `quoted` also escapes the double quote that ends it.
void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += quoted ? "\\\"" : "\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // A plain space is copied here without asking IsPrint, which would refuse it.
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            appendHex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s, i);
    if (r.value == utf8::kInvalid) {
      // c is still the byte at i, so the reader sees the original value, 0xff as \xff, and not a
      // replacement character.
      out += "\\x";
      appendHex(out, c, 2);
    } else if (IsPrint(r.value)) {
      out.append(s.substr(i, r.size));
    } else if (r.value < 0x10000) {
      appendUnicodeEscape(out, r.value);
    } else {
      // Four digits cannot hold these; U+1FFFF becomes \U0001ffff.
      out += "\\U";
      appendHex(out, r.value, 8);
    }
    i += r.size;
  }
}

}  // namespace

std::string Text(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string Visible(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false);
  return out;
}

}  // namespace kivaro::quote
