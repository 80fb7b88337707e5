/*
 * Turns a streaming authentication failure into one line of text and builds the URI that a
 * session's DPoP proof has to name.
 */
#include "auth/streaming_auth.hpp"

namespace vostrel_auth::streaming_auth {

std::string StreamingAuthError::text() const {
  switch (kind) {
    case Kind::MissingCredential: return "missing authentication credential";
    case Kind::InvalidBearer: return "invalid bearer token";
    // With no dpop set, the text ends after the colon; the empty optional is not read.
    case Kind::InvalidDpop: return "invalid DPoP credential: " + (dpop ? dpop->text() : std::string());
    case Kind::Unavailable: return "credential check failed: " + cause;
  }
  return {};
}

std::string webtransport_session_uri_from_request(const vostrel_config::VostrelConfig& config,
                                                  std::string_view authority, std::string_view path) {
  std::string_view chosen = config.webtransport.public_authority().value_or(authority);
  return "https://" + std::string(chosen) + std::string(path);
}

}  // namespace vostrel_auth::streaming_auth
