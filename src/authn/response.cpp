/*
 * Turns the JSON a browser posts after a WebAuthn ceremony into checked structures and reports bad
 * input as an error value. Both response parsers begin with commonFields(), decode the base64url
 * members, and hand clientDataJSON to ParseClientData() and the authenticator's bytes to
 * ParseAuthenticatorData(); registration first takes those bytes out of a CBOR attestation object.
 * Raw bytes are kept beside the parsed fields because hashes and signatures are computed over them
 * later. Nothing is compared here with an expected challenge, origin or user, which is the work of
 * Service.
 */
#include "authn/response.hpp"

#include <boost/json.hpp>

#include "authn/errors.hpp"
#include "common/encoding.hpp"

namespace kivaro::authn {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxCredentialIDLen = 1023;
// Transports are kept with the credential as the browser gave them, outside the signed data, so
// their number and length are bounded here.
constexpr std::size_t kMaxTransports = 16;
constexpr std::size_t kMaxTransportLen = 64;

auto invalid(std::string_view why) { return Wrap(Error(ErrInvalidResponse), why); }
auto badAuthData(std::string_view why) { return Wrap(Error(ErrMalformedAuthData), why); }

// Needs at least four bytes. Each byte passes through uint8_t first because char may be signed,
// and 0xff would otherwise widen to 0xffffffff and flood the upper bits.
std::uint32_t be32(std::string_view b) {
  return (std::uint32_t(std::uint8_t(b[0])) << 24) | (std::uint32_t(std::uint8_t(b[1])) << 16) |
         (std::uint32_t(std::uint8_t(b[2])) << 8) | std::uint32_t(std::uint8_t(b[3]));
}

std::optional<json::value> parseJSON(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = 16;
  boost::system::error_code ec;
  try {
    json::value v = json::parse(text, ec, {}, opt);
    if (ec) return std::nullopt;
    return v;
  } catch (...) {  // allocation failure; nothing else throws here
    return std::nullopt;
  }
}

// A missing member, one that is not a string and one that does not decode all give nullopt, so a
// caller for whom absence is fine has to look for the member first.
std::optional<std::string> binary(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return DecodeBinary(v->get_string());
}

// What registration and assertion responses share: the JSON itself, a credential ID that
// "id" and "rawId" agree on, type "public-key" and a "response" object.
struct Common {
  // response() points into root, so a reference taken from it lasts only as long as this Common.
  // It checks nothing itself: commonFields() returns a Common only after finding "response" to be
  // an object.
  json::value root;
  std::string id;
  const json::object& response() const { return root.get_object().at("response").get_object(); }
};

Result<Common> commonFields(std::string_view text) {
  auto root = parseJSON(text);
  if (!root) return invalid("not JSON");
  const auto* o = root->if_object();
  if (!o) return invalid("not a JSON object");
  const auto* id = o->if_contains("id");
  if (!id || !id->is_string() || id->get_string().empty()) return invalid("missing id");
  const std::string_view idText = id->get_string();
  if (idText.find('=') != std::string_view::npos) return invalid("id is padded");
  auto idBytes = DecodeBinary(idText);
  if (!idBytes) return invalid("id is not base64url");
  auto raw = binary(*o, "rawId");
  if (!raw) return invalid("missing rawId");
  // Bytes are compared, not text: id "aGk" and rawId "aGk=" agree.
  if (*raw != *idBytes) return invalid("id and rawId differ");
  const auto* type = o->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "public-key")
    return invalid("type is not public-key");
  const auto* resp = o->if_contains("response");
  if (!resp || !resp->is_object()) return invalid("missing response");
  return Common{std::move(*root), std::move(*raw)};
}

}  // namespace

std::optional<std::string> DecodeBinary(std::string_view text) {
  if (auto d = encoding::Base64URLDecode(text)) return d;
  std::string t(text);
  while (!t.empty() && t.back() == '=') t.pop_back();
  // Remainder 0 leaves no stray bits to clear, and remainder 1 is less than a byte. Input of
  // nothing but '=' also stops here, which keeps back() below off an empty string.
  if (t.size() % 4 < 2) return std::nullopt;  // only a short last group can carry stray bits
  static constexpr std::string_view kURL =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto v = kURL.find(t.back());
  if (v == std::string_view::npos) return std::nullopt;
  // The last character carries 4 (two left over) or 2 (three left over) bits beyond the bytes.
  const std::size_t mask = t.size() % 4 == 2 ? 0x30 : 0x3c;
  // Two characters carry 12 bits for one byte, so the low four are cleared: in "aB" the B is 1, 1
  // & 0x30 is 0, and "aA" decodes to "h".
  t.back() = kURL[v & mask];
  return encoding::Base64URLDecode(t);
}

Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw) {
  // 37 is the 32-byte RP ID hash, one flags byte and a four-byte counter.
  if (raw.size() < 37) return badAuthData("too short");
  AuthenticatorData a;
  a.Raw.assign(raw);
  a.RPIDHash.assign(raw.substr(0, 32));
  a.Flags = static_cast<std::uint8_t>(raw[32]);
  a.SignCount = be32(raw.substr(33, 4));
  std::string_view rest = raw.substr(37);
  if (a.Has(AuthenticatorData::kAT)) {
    if (rest.size() < 18) return badAuthData("attested credential data too short");
    a.AAGUID.assign(rest.substr(0, 16));
    const std::size_t idLen =
        (std::size_t(std::uint8_t(rest[16])) << 8) | std::size_t(std::uint8_t(rest[17]));
    rest.remove_prefix(18);
    if (idLen == 0 || idLen > kMaxCredentialIDLen) return badAuthData("credential ID length");
    if (rest.size() < idLen) return badAuthData("credential ID truncated");
    a.CredentialID.assign(rest.substr(0, idLen));
    rest.remove_prefix(idLen);
    // Nothing gives the key's length, so decoding one CBOR item is how its end is found.
    // key->second is the number of bytes it took, and extensions may follow.
    auto key = cbor::DecodeFirst(rest, {.maxDepth = 4, .maxItems = 64});
    if (!key) return badAuthData("credential public key is not CBOR");
    if (!key->first.IsMap()) return badAuthData("credential public key is not a map");
    a.CredentialPublicKey.assign(rest.substr(0, key->second));
    rest.remove_prefix(key->second);
  }
  if (a.Has(AuthenticatorData::kED)) {
    auto ext = cbor::Decode(rest, {.maxDepth = 8, .maxItems = 256});
    if (!ext || !ext->IsMap()) return badAuthData("extensions are not a CBOR map");
    a.Extensions.assign(rest);
    rest = {};
  }
  // Bytes that no flag announced are refused: with neither kAT nor kED set, the input has to be
  // exactly 37 bytes long.
  if (!rest.empty()) return badAuthData("trailing bytes");
  return a;
}

Result<ClientData> ParseClientData(std::string_view text) {
  auto root = parseJSON(text);
  if (!root || !root->is_object()) return invalid("client data is not a JSON object");
  const auto& o = root->get_object();
  auto str = [&](std::string_view k) -> const json::string* {
    const auto* v = o.if_contains(k);
    return v ? v->if_string() : nullptr;
  };
  const auto* type = str("type");
  const auto* challenge = str("challenge");
  const auto* origin = str("origin");
  if (!type || !challenge || !origin) return invalid("client data lacks type, challenge or origin");
  ClientData c;
  c.Raw.assign(text);
  c.Type.assign(type->data(), type->size());
  c.Challenge.assign(challenge->data(), challenge->size());
  c.Origin.assign(origin->data(), origin->size());
  if (const auto* co = o.if_contains("crossOrigin")) {
    if (!co->is_bool()) return invalid("client data crossOrigin is not a boolean");
    c.CrossOrigin = co->get_bool();
  }
  // Presence alone counts, whatever the value, even null; Service::checkClientData() refuses on
  // it.
  c.HasTopOrigin = o.contains("topOrigin");
  if (const auto* tb = o.if_contains("tokenBinding")) {
    c.HasTokenBinding = true;
    if (const auto* tbo = tb->if_object())
      if (const auto* st = tbo->if_contains("status"); st && st->is_string())
        c.TokenBindingStatus.assign(st->get_string().data(), st->get_string().size());
  }
  return c;
}

Result<ParsedRegistration> ParseRegistrationResponse(std::string_view text) {
  auto common = commonFields(text);
  if (!common) return Up(common);
  const json::object& r = common->response();
  auto cdj = binary(r, "clientDataJSON");
  auto att = binary(r, "attestationObject");
  if (!cdj || !att) return invalid("missing clientDataJSON or attestationObject");
  ParsedRegistration p;
  p.ID = std::move(common->id);
  auto client = ParseClientData(*cdj);
  if (!client) return Up(client);
  p.Client = std::move(*client);
  if (const auto* t = r.if_contains("transports"); t && !t->is_null()) {
    const auto* arr = t->if_array();
    if (!arr || arr->size() > kMaxTransports) return invalid("transports");
    for (const auto& e : *arr) {
      const auto* s = e.if_string();
      if (!s || s->empty() || s->size() > kMaxTransportLen) return invalid("transports");
      p.Transports.emplace_back(s->data(), s->size());
    }
  }
  auto obj = cbor::Decode(*att);
  if (!obj || !obj->IsMap()) return invalid("attestation object is not a CBOR map");
  const auto* fmt = obj->Get("fmt");
  const auto* stmt = obj->Get("attStmt");
  const auto* authData = obj->Get("authData");
  // attStmt may be any CBOR type at this point, since a compound statement is an array and not a
  // map.
  if (!fmt || !fmt->IsText() || !stmt || !authData || !authData->IsBytes())
    return invalid("attestation object lacks fmt, attStmt or authData");
  auto ad = ParseAuthenticatorData(authData->s);
  if (!ad) return Up(ad);
  // A login may come without this part, but a registration would have no public key to store.
  if (!ad->Has(AuthenticatorData::kAT)) return badAuthData("no attested credential data");
  p.AttestationObject = std::move(*att);
  p.Format = fmt->s;
  p.AttStmt = *stmt;
  p.AuthData = std::move(*ad);
  return p;
}

Result<ParsedAssertion> ParseAssertionResponse(std::string_view text) {
  auto common = commonFields(text);
  if (!common) return Up(common);
  const json::object& r = common->response();
  auto cdj = binary(r, "clientDataJSON");
  auto ad = binary(r, "authenticatorData");
  auto sig = binary(r, "signature");
  if (!cdj || !ad || !sig) return invalid("missing clientDataJSON, authenticatorData or signature");
  ParsedAssertion p;
  p.ID = std::move(common->id);
  // A null and an empty handle both leave UserHandle unset, so a login that depends on the handle
  // sees it as not returned.
  if (const auto* uh = r.if_contains("userHandle"); uh && !uh->is_null()) {
    auto h = binary(r, "userHandle");
    if (!h) return invalid("userHandle is not base64url");
    if (!h->empty()) p.UserHandle = std::move(*h);
  }
  auto client = ParseClientData(*cdj);
  if (!client) return Up(client);
  p.Client = std::move(*client);
  auto parsed = ParseAuthenticatorData(*ad);
  if (!parsed) return Up(parsed);
  p.AuthData = std::move(*parsed);
  p.Signature = std::move(*sig);
  return p;
}

}  // namespace kivaro::authn
