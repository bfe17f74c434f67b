/*
 * Maps text to HTML byte by byte, so UTF-8 sequences pass through unchanged and the ampersand of
 * an existing entity is escaped again.
 */
#include "common/html.hpp"

namespace kivaro::html {

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kivaro::html
