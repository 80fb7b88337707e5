#include "api/users.hpp"

#include "api/auth_middleware.hpp"
#include "api/reply.hpp"
#include "models/account.hpp"

namespace vostrel_api::users {

UsersApi::Answer UsersApi::users_list(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_create(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
// The record the middleware loaded for this very request; nothing else is read.
UsersApi::Answer UsersApi::users_me(Self, http::Request request) {
  auto auth = auth_middleware::TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  co_return reply::json(to_json(auth->context.user));
}
UsersApi::Answer UsersApi::users_me_communities(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_me_update(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_me_password_update(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_get(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_update(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_password_update(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_delete(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }

}  // namespace vostrel_api::users
