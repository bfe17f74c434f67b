#pragma once
// What the browser sends back from navigator.credentials.create() and .get(), in its JSON form,
// parsed into checked parts. Every function here is total: malformed input of any size or shape
// gives an error, never an exception or a crash, so each is also a fuzzing entry point.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authn/cbor.hpp"
#include "common/error.hpp"

namespace kivaro::authn {

// Base64url as browsers and libraries write it: "=" padding optional, and bits past the last
// whole byte ignored rather than required to be zero.
[[nodiscard]] std::optional<std::string> DecodeBinary(std::string_view text);

struct AuthenticatorData {
  static constexpr std::uint8_t kUP = 0x01, kUV = 0x04, kBE = 0x08, kBS = 0x10, kAT = 0x40,
                                kED = 0x80;
  std::string Raw;
  std::string RPIDHash;  // 32 bytes
  std::uint8_t Flags = 0;
  std::uint32_t SignCount = 0;
  // Attested credential data, present when kAT is set.
  std::string AAGUID;               // 16 bytes
  std::string CredentialID;
  std::string CredentialPublicKey;  // the COSE_Key bytes exactly as they stand
  std::string Extensions;           // the extensions map's bytes, when kED is set

  bool Has(std::uint8_t flag) const { return (Flags & flag) != 0; }
};

// Error: ErrMalformedAuthData.
[[nodiscard]] Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw);

struct ClientData {
  std::string Raw;  // clientDataJSON as sent; its hash is what the authenticator signed
  std::string Type, Challenge, Origin;
  bool CrossOrigin = false;
  bool HasTopOrigin = false;
  bool HasTokenBinding = false;
  std::string TokenBindingStatus;  // empty when the member is not an object with a text status
};

// clientDataJSON must be a JSON object with text "type", "challenge" and "origin"; a
// "crossOrigin" that is present must be a boolean. Other members are ignored. Error:
// ErrInvalidResponse.
[[nodiscard]] Result<ClientData> ParseClientData(std::string_view json);

struct ParsedRegistration {
  std::string ID;  // rawId
  ClientData Client;
  std::string AttestationObject;
  std::string Format;
  cbor::Value AttStmt;
  AuthenticatorData AuthData;  // with attested credential data
  std::vector<std::string> Transports;
};

struct ParsedAssertion {
  std::string ID;  // rawId
  ClientData Client;
  AuthenticatorData AuthData;
  std::string Signature;
  std::optional<std::string> UserHandle;  // absent when not returned or empty
};

// The PublicKeyCredential JSON posted by the browser: "id" non-empty base64url without padding
// and naming the same bytes as "rawId", "type" "public-key", binary members base64url with or
// without padding. "authenticatorAttachment" and "clientExtensionResults" are ignored. Errors:
// ErrInvalidResponse, ErrMalformedAuthData.
[[nodiscard]] Result<ParsedRegistration> ParseRegistrationResponse(std::string_view json);
[[nodiscard]] Result<ParsedAssertion> ParseAssertionResponse(std::string_view json);

}  // namespace kivaro::authn
