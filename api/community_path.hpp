#pragma once
// The opening shared by handlers under /api/v1/communities/{communityId}/...: the caller, then
// the community's id, then the id of the item the path names when it names one. Each step
// answers its own failure, in that order, before the handler does anything else.

#include <string_view>
#include <utility>

#include "api/auth_middleware.hpp"
#include "api/reply.hpp"
#include "models/uuid7.hpp"

namespace vostrel_api::community_path {

namespace http = vostrel_net::http;
namespace rest = vostrel_net::rest;

struct Opening {
  auth_middleware::TokenBasedAuth auth;
  vostrel_models::uuid7::Uuid7 community_id;
  vostrel_models::uuid7::Uuid7 item_id;  // nil when the path names no item

  const auth_middleware::AuthenticatedContext& context() const { return auth.context; }
};

inline rest::Outcome<Opening> open(const http::Request& request, std::string_view item_param = {}) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto community_id = reply::id_path_param(request, "communityId");
  if (!community_id) return std::unexpected(std::move(community_id.error()));
  auto item_id = vostrel_models::uuid7::Uuid7::nil();
  if (!item_param.empty()) {
    auto id = reply::id_path_param(request, item_param);
    if (!id) return std::unexpected(std::move(id.error()));
    item_id = *id;
  }
  return Opening{std::move(*auth), *community_id, item_id};
}

}  // namespace vostrel_api::community_path
