#pragma once

// The session tokens of the stand-in sign-in service, which the stand-in
// register endpoint accepts: "sess_" + hex(user ":" organisation ":" nonce)
// + "." + hex(HMAC-SHA256 of that hex under a secret both are started with).

#include <optional>
#include <string>

namespace taviscor::tools {

struct SessionClaims {
  std::string user_id;
  std::string org_id;  // empty: no organisation chosen
};

// A fresh token for `claims` (a random nonce each time).
std::string make_session_token(const std::string& secret, const SessionClaims& claims);

// The claims of a token made with `secret`; none for anything else.
std::optional<SessionClaims> verify_session_token(const std::string& secret, const std::string& token);

// `count` random bytes as lower-case hex.
std::string random_hex(std::size_t count);

}  // namespace taviscor::tools
