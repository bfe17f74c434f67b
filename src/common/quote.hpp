#pragma once
// Text put inside quotes for a reader that must not be confused by it: a JSON string, or a
// plain-text line. Both take any bytes and never fail.
#include <string>
#include <string_view>

namespace kivaro::quote {

// Whether "<", ">" and "&" are escaped too (as \u003c, \u003e, \u0026): for JSON that a
// browser might sniff or embed as HTML.
enum class Markup { Keep, Escape };

// Appends s as a JSON string literal. Bytes that are not well-formed UTF-8 become \ufffd, so the
// result is valid JSON whatever s holds; U+2028 and U+2029 are escaped so that no reader splits
// a line on them.
void AppendJSON(std::string& out, std::string_view s, Markup markup = Markup::Keep);

// s in double quotes with backslash escapes: printable characters stay as they are, bytes that
// are not UTF-8 become \xNN, and other invisible characters \a, \n ..., \uNNNN or \UNNNNNNNN.
std::string Text(std::string_view s);

// The same escapes without the quotes, and with double quotes left as they are: for text a
// terminal shows among other text (a table's cell), where no control or bidirectional override
// may reach the terminal and a backslash always starts an escape.
std::string Visible(std::string_view s);

// A character that shows as itself: not a control, space, format or private-use character
// and not a noncharacter.
bool IsPrint(char32_t c);

}  // namespace kivaro::quote
