#pragma once
// What a request says about the client behind it.
#include <string>

#include "account/deps.hpp"
#include "clientaddr/keeper.hpp"
#include "common/netaddr.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"

namespace kivaro::server {

// The client as the pipeline found it, once per request.
struct Client {
  std::string IP;               // the address itself: for rate-limit keys and log lines
  std::string KeptIP{};         // the same as session rows and audit rows keep it
  bool HTTPS = false;
  bool ViaTrustedProxy = false;  // the peer is a trusted proxy: its X-Forwarded-* count
};

// Forwarded headers count only from a trusted peer. Then X-Forwarded-For (all its fields, as
// one list) is walked from the right, past entries that are themselves trusted proxies, to the
// first that is not; a malformed entry ends the walk at the peer. When every entry is trusted,
// the leftmost is the client. Otherwise the client is the peer's host without the port.
// HTTPS: the connection is TLS, or a trusted peer's first X-Forwarded-Proto says "https".
Client resolveClient(const http::Request& req, const netaddr::PrefixList& trusted);

// Resolves the client of every request before the next stage runs, and the form of its address
// that rows keep.
http::Middleware resolveClients(const netaddr::PrefixList& trusted, clientaddr::Keeper keeper);

// What resolveClients found; on a request it never saw, the peer, trusting no header.
std::string clientIP(const http::Request& req);
bool isHTTPS(const http::Request& req);
bool viaTrustedProxy(const http::Request& req);

// The request as a use case sees it: its context, address (as rows keep it, and itself for rate
// limits) and User-Agent (its first 512 bytes, cut between characters, with what is not UTF-8
// replaced). On a request resolveClients never saw, no address is kept at all.
account::Attempt attempt(const http::Request& req);

}  // namespace kivaro::server
