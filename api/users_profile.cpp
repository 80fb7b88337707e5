#include "api/users.hpp"

namespace vostrel_api::users {

UsersApi::Answer UsersApi::users_me_profile_get(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_me_profile_put(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_profile_get(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_profile_put(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::profiles_list(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }

}  // namespace vostrel_api::users
