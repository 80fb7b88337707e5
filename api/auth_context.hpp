#pragma once
// The caller of an authenticated REST request: the user record and the effective grants
// (server roles, community roles, owned communities), repeats removed. Plain value.

#include <vector>

#include "models/account.hpp"
#include "models/auth.hpp"

namespace vostrel_api::auth_middleware {

struct AuthenticatedContext {
  vostrel_models::auth::User user;
  std::vector<vostrel_models::auth::Permission> permissions;
};

}  // namespace vostrel_api::auth_middleware
