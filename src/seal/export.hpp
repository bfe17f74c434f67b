#pragma once
// The trail as JSON Lines, to be checked on another machine: each seal's line, then the lines
// of the events it covers, then the events no seal covers yet. Every line is read back only if
// it is exactly what writing its values gives, so a changed byte is never read as the same.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "seal/canonical.hpp"

namespace kivaro::seal {

std::string Line(const Seal& s);   // {"seal":{...}}\n
std::string Line(const Event& e);  // {"event":{...}}\n
// The whole trail in the order above.
void Write(std::ostream& out, const Trail& trail);

// "line 3: not as written by kivaro audit export" for anything else.
[[nodiscard]] Result<Trail> Read(std::string_view text);

}  // namespace kivaro::seal
