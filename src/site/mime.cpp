/*
 * Picks the content type of a static file either from its name, through a fixed extension table,
 * or from its leading bytes. The two routes are independent: a name lookup that finds nothing
 * returns an empty view and leaves it to the caller to read bytes and sniff them. Sniffing tries
 * its tests in a fixed order and the first hit wins: HTML tags, the XML declaration, the signature
 * table, the MP4 header, then a scan for control bytes. Non-empty results are views of string
 * literals, so they stay valid for the whole run.
 */
#include "site/mime.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/ascii.hpp"

namespace kivaro::site {

namespace {

struct ExtType {
  std::string_view ext, type;
};

// Keys carry their dot and must be lower case, because typeByExtension lowers the name's extension
// and then compares exactly. The scan is linear, so the order of rows matters only if an extension
// appears twice.
constexpr ExtType kByExtension[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// Vertical tab (0x0B) is left out, unlike in std::isspace; isBinaryByte counts it as binary.
bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// An exact signature, optionally after leading whitespace. In `mask`, 0xFF keeps a byte, 0xDF
// ignores the letter case of an ASCII letter and 0x00 ignores the byte.
struct Signature {
  // An empty mask means every byte must be equal. Otherwise the mask must be as long as the
  // pattern, and since only the input byte is masked, the pattern must hold 0x00 wherever the mask
  // does.
  std::string_view pattern, mask, type;
  bool skipWhitespace = false;
};

bool matches(std::string_view head, const Signature& s) {
  std::size_t i = 0;
  if (s.skipWhitespace)
    while (i < head.size() && isWhitespace(static_cast<unsigned char>(head[i]))) ++i;
  // The loop above stops at the end of the input at the latest, so this subtraction cannot wrap.
  if (head.size() - i < s.pattern.size()) return false;
  for (std::size_t k = 0; k < s.pattern.size(); ++k) {
    const auto m = s.mask.empty() ? 0xFF : static_cast<unsigned char>(s.mask[k]);
    if ((static_cast<unsigned char>(head[i + k]) & m) != static_cast<unsigned char>(s.pattern[k]))
      return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Binary signatures: no leading whitespace, exact bytes unless masked.
const Signature kSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {".snd"sv, {}, "audio/basic"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00" "asm"sv, {}, "application/wasm"},
};

// Markup: after optional whitespace, a tag name in any letter case followed by a space or ">".
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

bool isHTML(std::string_view head) {
  std::size_t i = 0;
  while (i < head.size() && isWhitespace(static_cast<unsigned char>(head[i]))) ++i;
  const std::string_view rest = head.substr(i);
  for (const std::string_view tag : kHTMLTags) {
    // One byte must follow the tag, so input that ends right after it does not match, and the read
    // of rest[tag.size()] stays in bounds.
    if (rest.size() <= tag.size()) continue;
    bool same = true;
    // Only the input is upper-cased, so a tag with a lower-case letter in the table could not
    // match.
    for (std::size_t k = 0; k < tag.size() && same; ++k)
      same = std::toupper(static_cast<unsigned char>(rest[k])) == static_cast<unsigned char>(tag[k]);
    const char after = rest[tag.size()];
    // A failed terminator moves on to the next tag: "<body>" fails "<B" because 'o' follows, then
    // matches "<BODY".
    if (same && (after == ' ' || after == '>')) return true;
  }
  return false;
}

// An ISO base media file whose major or a compatible brand is an MP4 one.
bool isMP4(std::string_view head) {
  // Room for the box size, the box type and the major brand, four bytes each.
  if (head.size() < 12) return false;
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  // The box size is stored big-endian: 00 00 00 18 gives 24.
  const std::size_t boxSize = (std::size_t(u(0)) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  // The whole box must lie within the sniffed bytes, which also keeps the brand loop below in
  // bounds.
  if (head.size() < boxSize || boxSize % 4 != 0 || head.substr(4, 4) != "ftyp") return false;
  if (head.substr(8, 3) == "mp4") return true;
  // Compatible brands start at 16, after the four-byte minor version at 12. A box of 24 bytes is
  // checked at 16 and 20.
  for (std::size_t at = 16; at + 3 <= boxSize; at += 4)
    if (head.substr(at, 3) == "mp4") return true;
  return false;
}

// Bytes that never appear in text: control characters other than tab, line feeds, form feed,
// carriage return and escape.
bool isBinaryByte(unsigned char c) {
  // Bytes from 0x7F up count as text, so UTF-8 content is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view typeByExtension(std::string_view name) {
  // Directories are cut off first so that a dot in one is not mistaken for an extension:
  // "dir.d/README" yields an empty type.
  const auto slash = name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = ascii::Lower(base.substr(dot));
  for (const auto& e : kByExtension)
    if (e.ext == ext) return e.type;
  return {};
}

std::string_view sniffContentType(std::string_view head) {
  // Callers may pass more than the limit; the excess has no influence on the result.
  head = head.substr(0, std::min(head.size(), kSniffLen));
  if (isHTML(head)) return "text/html; charset=utf-8";
  if (matches(head, {"<?xml", {}, {}, true})) return "text/xml; charset=utf-8";
  for (const auto& s : kSignatures)
    if (matches(head, s)) return s.type;
  if (isMP4(head)) return "video/mp4";
  for (const char c : head)
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  // Empty input also ends here, as no test matches and the scan finds nothing.
  return "text/plain; charset=utf-8";
}

}  // namespace kivaro::site
