#pragma once
// The public suffix list: the names under which anyone may register a name of their own ("com",
// "co.uk", "github.io"). A cookie domain or a trusted redirect suffix at one of them would reach
// other people's sites. Read once, when the configuration is loaded.
#include <string>
#include <string_view>
#include <unordered_set>

namespace kivaro::publicsuffix {

// Where Debian's publicsuffix package puts the list.
inline constexpr std::string_view kDebianPath = "/usr/share/publicsuffix/public_suffix_list.dat";

class List {
 public:
  // The list's own format: a rule per line, the first word of it; "//" starts a comment;
  // "*.ck" makes every name directly below "ck" a suffix, "!www.ck" takes one back. Rules
  // written in Unicode are held in their ASCII ("xn--") form, the one host names here take.
  static List Parse(std::string_view text);
  // The file at `path`; a missing or unreadable file gives a list without rules.
  static List Load(const std::string& path);

  // Whether `host` (lower case ASCII, as netaddr::IsHostName accepts) is itself a public suffix.
  // Without a rule naming it, a single label is one, and nothing longer is: the list's default.
  bool IsPublic(std::string_view host) const;

  bool empty() const { return rules_.empty() && wildcards_.empty() && exceptions_.empty(); }

 private:
  std::unordered_set<std::string> rules_;       // "co.uk"
  std::unordered_set<std::string> wildcards_;   // "ck" for "*.ck"
  std::unordered_set<std::string> exceptions_;  // "www.ck" for "!www.ck"
};

// A label in its ASCII form: itself when ASCII, else "xn--" and its Punycode (RFC 3492).
// Empty when the label is not well-formed UTF-8.
std::string ASCIILabel(std::string_view label);

}  // namespace kivaro::publicsuffix
