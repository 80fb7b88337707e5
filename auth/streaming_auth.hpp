#pragma once
// What a real-time session's authentication can fail with, and the URI its DPoP proofs name.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/dpop.hpp"
#include "auth/jose.hpp"
#include "config/vostrel_config.hpp"

namespace vostrel_auth::streaming_auth {

struct StreamingAuthError {
  // Unavailable: the database could not check the credential now; it was not found wrong.
  enum class Kind { MissingCredential, InvalidBearer, InvalidDpop, Unavailable };
  Kind kind;
  std::optional<jose::JwtError> jwt;    // InvalidBearer: the source, not shown in text()
  std::optional<dpop::DpopError> dpop;  // InvalidDpop
  std::string cause;                    // Unavailable: the store's error

  // "missing authentication credential", "invalid bearer token", "invalid DPoP credential: {dpop}",
  // "credential check failed: {cause}".
  std::string text() const;
};

// The credential of a session's AuthenticateRequest.
struct BearerCredential {
  std::string token;
};
struct DpopCredential {
  std::string access_token;
  std::string proof;
};
using StreamingCredential = std::variant<BearerCredential, DpopCredential>;

// "https://" + authority + path, the authority being webtransport.public_authority when set and
// not empty, else the request's own.
std::string webtransport_session_uri_from_request(const vostrel_config::VostrelConfig& config,
                                                  std::string_view authority, std::string_view path);

}  // namespace vostrel_auth::streaming_auth
