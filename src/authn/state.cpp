/*
 * Turns a CeremonyState into JSON text and back. MarshalState writes the members one after another
 * and leaves out empty optional ones; UnmarshalState reads a missing or null member as empty, so
 * the two agree on what absence means. Both report bad input through Result and put extensions
 * through the same finite check, so neither direction lets in a number the other would refuse. The
 * functions share no state, and a failed read returns no half-filled CeremonyState.
 */
#include "authn/state.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>

#include "common/encoding.hpp"

namespace kivaro::authn {

namespace json = boost::json;

namespace {

// The reader takes a number beyond the range of a double (1e400) as infinity, which the writer
// then spells "Infinity": text no reader takes back. Such extensions are no JSON to keep.
bool finite(const json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  // Arrays and objects recurse, so a number is found at whatever depth it sits; integers, strings,
  // booleans and null fall through to true.
  if (const auto* a = v.if_array()) return std::ranges::all_of(*a, finite);
  if (const auto* o = v.if_object())
    return std::ranges::all_of(*o,
                               [](const json::key_value_pair& kv) { return finite(kv.value()); });
  return true;
}

}  // namespace

Result<std::string> MarshalState(const CeremonyState& s) {
  json::object o;
  // Written even when empty, as expires is below; the other members appear only when they hold
  // something.
  o["challenge"] = s.Challenge;
  if (!s.RPID.empty()) o["rpId"] = s.RPID;
  if (!s.UserID.empty()) o["user_id"] = encoding::Base64Encode(s.UserID);
  if (!s.AllowedCredentialIDs.empty()) {
    json::array a;
    for (const auto& id : s.AllowedCredentialIDs) a.emplace_back(encoding::Base64Encode(id));
    o["allowed_credentials"] = std::move(a);
  }
  o["expires"] = timefmt::RFC3339NanoUTC(s.Expires);
  if (!s.UserVerification.empty()) o["userVerification"] = s.UserVerification;
  if (!s.Extensions.empty()) {
    boost::system::error_code ec;
    json::value ext = json::parse(s.Extensions, ec);
    if (ec || !ext.is_object() || !finite(ext))
      return Fail("extensions are not a JSON object");
    // Extensions of "{}" pass the checks but are left out, so they read back as an empty string,
    // not as "{}".
    if (!ext.get_object().empty()) o["extensions"] = std::move(ext);
  }
  if (!s.CredParams.empty()) {
    json::array a;
    for (const auto& p : s.CredParams) a.emplace_back(json::object{{"type", p.Type}, {"alg", p.Alg}});
    o["credParams"] = std::move(a);
  }
  if (!s.Mediation.empty()) o["mediation"] = s.Mediation;
  if (!s.Account.empty()) o[kAccountMember] = s.Account;
  return json::serialize(o);
}

Result<CeremonyState> UnmarshalState(std::string_view text) {
  boost::system::error_code ec;
  json::value v;
  // The error code covers malformed text, but building the value can still throw when memory runs
  // out; the catch turns that into a Result too.
  try {
    v = json::parse(text, ec);
  } catch (...) {
    return Fail("out of memory");
  }
  if (ec) return Fail(ec.message());
  const auto* o = v.if_object();
  if (!o) return Fail("state is not a JSON object");
  CeremonyState s;
  // Missing and null both leave the target at its empty default and count as success; false means
  // a member of another type.
  auto text_ = [&](std::string_view key, std::string& out) -> bool {
    const auto* m = o->if_contains(key);
    if (!m || m->is_null()) return true;
    if (!m->is_string()) return false;
    out.assign(m->get_string().data(), m->get_string().size());
    return true;
  };
  std::string userID, expires;
  if (!text_("challenge", s.Challenge) || !text_("rpId", s.RPID) || !text_("user_id", userID) ||
      !text_("expires", expires) || !text_("userVerification", s.UserVerification) ||
      !text_("mediation", s.Mediation) || !text_(kAccountMember, s.Account))
    return Fail("member of the wrong type");
  if (!userID.empty()) {
    auto raw = encoding::Base64Decode(userID);
    if (!raw) return Fail("user_id is not base64");
    s.UserID = std::move(*raw);
  }
  if (!expires.empty()) {
    auto t = timefmt::ParseTimestamp(expires);
    if (!t) return Fail("expires is not a timestamp");
    s.Expires = *t;
  }
  if (const auto* a = o->if_contains("allowed_credentials"); a && !a->is_null()) {
    if (!a->is_array()) return Fail("allowed_credentials is not an array");
    for (const auto& e : a->get_array()) {
      auto raw = e.is_string() ? encoding::Base64Decode(e.get_string()) : std::nullopt;
      // One bad entry fails the whole state instead of quietly shortening the list of allowed
      // credentials.
      if (!raw) return Fail("allowed credential is not base64");
      s.AllowedCredentialIDs.push_back(std::move(*raw));
    }
  }
  if (const auto* e = o->if_contains("extensions"); e && !e->is_null()) {
    if (!e->is_object() || !finite(*e)) return Fail("extensions is not an object");
    // Serialized afresh from the parsed value, so whitespace from the original text is not kept.
    if (!e->get_object().empty()) s.Extensions = json::serialize(*e);
  }
  if (const auto* a = o->if_contains("credParams"); a && !a->is_null()) {
    if (!a->is_array()) return Fail("credParams is not an array");
    for (const auto& e : a->get_array()) {
      const auto* p = e.if_object();
      const auto* type = p ? p->if_contains("type") : nullptr;
      const auto* alg = p ? p->if_contains("alg") : nullptr;
      // Integers within the signed 64-bit range are accepted: -7 passes, while -7.0 parses as a
      // double and is refused. An entry that is no object leaves both pointers null and fails here
      // too.
      if (!type || !type->is_string() || !alg || !alg->is_int64())
        return Fail("credParams entry");
      s.CredParams.push_back({std::string(type->get_string()), alg->get_int64()});
    }
  }
  return s;
}

}  // namespace kivaro::authn
