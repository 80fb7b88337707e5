#pragma once
// The credential of a real-time service's AuthenticateRequest, as streaming authentication takes
// it; none when the request carries neither kind. Header only: its users link the proto codec.

#include <optional>
#include <string>

#include "auth/streaming_auth.hpp"
#include "models/proto/messages.hpp"

namespace vostrel_auth::streaming_auth {

inline std::optional<StreamingCredential> credential_of(const vostrel_models::proto::AuthenticateRequest& request) {
  if (const auto* bearer = std::get_if<vostrel_models::proto::BearerAuthenticate>(&request.credential)) {
    return BearerCredential{std::string(bearer->token)};
  }
  if (const auto* dpop = std::get_if<vostrel_models::proto::DpopAuthenticate>(&request.credential)) {
    return DpopCredential{std::string(dpop->access_token), std::string(dpop->proof)};
  }
  return std::nullopt;
}

}  // namespace vostrel_auth::streaming_auth
