#include "api/users.hpp"

namespace vostrel_api::users {

UsersApi::Answer UsersApi::users_me_permissions(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_roles(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_roles_update(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }

}  // namespace vostrel_api::users
