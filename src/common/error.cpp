/*
 * Builds and searches chains of errors. Wrap puts a new link with the joined text in front of the
 * error it is called on, and the lookups walk from the outermost link to the deepest cause.
 */
#include "common/error.hpp"

namespace kivaro {

Error Error::Fail(std::string text, std::string code) {
  Error e;
  e.text_ = std::move(text);
  e.code_ = std::move(code);
  return e;
}

Error Error::Wrap(std::string_view context) const {
  Error e;
  e.text_.reserve(context.size() + 2 + text_.size());
  e.text_.append(context).append(": ").append(text_);
  // The new link has no sentinel or code of its own; lookups find them through this copy.
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

bool Error::is(const Sentinel& s) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->sentinel_ == &s) return true;
  return false;
}

bool Error::has_code(std::string_view code) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (!e->code_.empty() && e->code_ == code) return true;
  return false;
}

std::string_view Error::code() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (!e->code_.empty()) return e->code_;
  return {};
}

}  // namespace kivaro
