#pragma once
#include <string>
#include <string_view>

namespace kivaro::html {

// Escapes the five characters that matter in element content and quoted attributes:
// & < > ' " become &amp; &lt; &gt; &#39; &#34;.
std::string Escape(std::string_view text);

}  // namespace kivaro::html
