#include "api/users.hpp"

namespace vostrel_api::users {

UsersApi::Answer UsersApi::users_me_directmessages(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_me_channels_unread(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_me_channels_read(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_me_directmessages_unread(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }
UsersApi::Answer UsersApi::users_me_directmessages_read(Self, http::Request) { co_return std::unexpected(rest::other_failure(501, "not built")); }

}  // namespace vostrel_api::users
