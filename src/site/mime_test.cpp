/*
 * Table-driven checks of the extension lookup and of content sniffing, plus one check of the
 * sniffing limit. Expectations do not stop at a failure, so the remaining rows still run, and each
 * failure prints the name of its row.
 */
#include "site/mime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivaro::site {
namespace {

using namespace std::string_literals;

TEST(TypeByExtension, KnownExtensionsAnyCase) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"dir.v2/APP.JS", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"game.wasm", "application/wasm"},
      {"logo.svg", "image/svg+xml"},
      {"archive.tar.gz", "application/gzip"},
      {"README", ""},
      {"dir.d/README", ""},
      {"file.unknownext", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(typeByExtension(c.name), c.want) << c.name;
}

TEST(SniffContentType, RecognisesSignaturesAndFallsBack) {
  struct Case {
    std::string name, head, want;
  };
  // Rows containing a zero byte use the s suffix, because a std::string built from a plain literal
  // would end at the first one. The mp4 literal is split after \x18 since the f of "ftyp" would
  // otherwise be read as another hex digit.
  const Case cases[] = {
      {"html after whitespace, any case", " \n\t<hTmL><body>", "text/html; charset=utf-8"},
      {"doctype", "<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag prefix needs a terminator", "<bodyguard>", "text/plain; charset=utf-8"},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"gif", "GIF89a\x01\0"s, "image/gif"},
      {"jpeg", "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"webp: size bytes ignored", "RIFF\x12\x34\x56\x78WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"woff2", "wOF2\0\1\0\0"s, "font/woff2"},
      {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},
      {"gzip", "\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"mp4", "\0\0\0\x18" "ftypmp42\0\0\0\0isommp42"s, "video/mp4"},
      {"utf-8 bom", "\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
      {"plain text", "just words\r\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary bytes", "abc\x01\x02", "application/octet-stream"},
      {"escape is text", "a\x1b[0m", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.head), c.want) << c.name;
}

TEST(SniffContentType, LooksOnlyAtTheFirstBytes) {
  // The control byte sits at index 512, the first one past the limit; if it were looked at, the
  // answer would be "application/octet-stream".
  const std::string head = std::string(kSniffLen, 'a') + "\x01";
  EXPECT_EQ(sniffContentType(head), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kivaro::site
