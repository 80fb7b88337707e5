/*
 * Declares plain value structs for the account endpoints, with the hooks that the REST layer calls
 * by name. Each struct carries a schema_name and a static register_schema. Request structs add a
 * static parse that yields either a filled struct or an error, and all but RefreshRequest add
 * validate, a separate call that returns the list of broken rules. Response structs have no parse;
 * a free to_json overload turns them into JSON. The members are public and unguarded, so a struct
 * filled by hand has passed no rule until validate is called.
 */
#pragma once
// REST bodies of accounts, profiles, sessions and effective permissions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/auth.hpp"
#include "models/body_types.hpp"
#include "models/identity.hpp"
#include "models/json_fwd.hpp"
#include "models/validation.hpp"

namespace vostrel_models::auth {

// Body of POST /auth/login.
struct UserCredentials {
  // Up to 256 characters at login, against 64 when an account is created.
  std::string username;
  std::string password;

  static constexpr std::string_view schema_name = "UserCredentials";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UserCredentials> parse(const boost::json::value& value);
  // username and password 1 to 256 characters each.
  validation::ValidationErrors validate() const;
};

// All three members are plain strings, not optionals, so an absent value cannot be told from an
// empty one once the struct exists; validate refuses empty strings in each of them.
struct UserCreateRequest {
  std::string username;
  std::string password;
  std::string email;

  static constexpr std::string_view schema_name = "UserCreateRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UserCreateRequest> parse(const boost::json::value& value);
  // username 1 to 64 characters, password 8 to 1024, email by the e-mail rule.
  validation::ValidationErrors validate() const;
};

struct UserUpdateRequest {
  std::string email;

  static constexpr std::string_view schema_name = "UserUpdateRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UserUpdateRequest> parse(const boost::json::value& value);
  // Applies the e-mail rule alone, so an empty address is refused.
  validation::ValidationErrors validate() const;
};

struct UserPasswordUpdateRequest {
  std::string password;

  static constexpr std::string_view schema_name = "UserPasswordUpdateRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UserPasswordUpdateRequest> parse(const boost::json::value& value);
  // The password needs 8 to 1024 characters, the same range as at creation. A failure reports the
  // bounds without the password.
  validation::ValidationErrors validate() const;
};

struct UserProfileUpdateRequest {
  // May be empty: the rule sets only an upper limit.
  std::string description;
  std::optional<std::string> avatar;  // checked by the API core, not here

  static constexpr std::string_view schema_name = "UserProfileUpdateRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<UserProfileUpdateRequest> parse(const boost::json::value& value);
  // description at most 512 characters.
  validation::ValidationErrors validate() const;
};

// Body of POST /auth/refresh, /auth/logout and /auth/dpop; no validation rules.
struct RefreshRequest {
  // With no validate on this type, an empty token can get past parsing, so the code that looks it
  // up must cope with one.
  std::string token;
  std::optional<DateTime> expires_on;

  static constexpr std::string_view schema_name = "RefreshRequest";
  static void register_schema(openapi::SchemaRegistry& registry);
  static json_body::ParseResult<RefreshRequest> parse(const boost::json::value& value);
};

// The account record; its user reference is written flat.
struct User {
  std::string username;
  std::string home_server;
  // Optional in the record although creation demands an address, so readers must test it before
  // use.
  std::optional<std::string> email;
  DateTime date_created;

  // Builds the reference anew on each call, so it follows later changes to the two members. Their
  // order matters: both are strings, and the compiler would not notice a swap.
  identity::UserRef user_ref() const { return identity::UserRef{username, home_server}; }

  static constexpr std::string_view schema_name = "User";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const User& body);
// The same text as boost::json::serialize(to_json(body)), written without building the value.
std::string to_json_text(const User& body);

struct UserListResponse {
  // An empty vector is an ordinary value here and stands for no users.
  std::vector<User> users;

  static constexpr std::string_view schema_name = "UserListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const UserListResponse& body);

struct UserProfileListResponse {
  std::vector<identity::UserProfile> profiles;

  static constexpr std::string_view schema_name = "UserProfileListResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const UserProfileListResponse& body);

struct UserEffectivePermissionsResponse {
  // The order is whatever the filler chose. Run dedupe_permissions first when the list is merged
  // from several sources, since nothing in this type prevents repeats.
  std::vector<Permission> permissions;

  static constexpr std::string_view schema_name = "UserEffectivePermissionsResponse";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const UserEffectivePermissionsResponse& body);

// Answer of the login operation.
struct JWT {
  std::string token;
  DateTime expires_on;
  // Sits under a single "user" property, whereas User spreads the same identity over "username"
  // and "homeServer".
  identity::UserRef user;

  static constexpr std::string_view schema_name = "JWT";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const JWT& body);

// Answer of the refresh operation.
struct BearerToken {
  // The names of these five members are used by the token_fields template in account.cpp, which
  // takes the address of each one.
  std::string token;
  // The expiry of token alone; refresh_token has its own in refresh_expires_on, so the two can end
  // at different times.
  DateTime expires_on;
  std::string refresh_token;
  DateTime refresh_expires_on;
  identity::UserRef user;

  static constexpr std::string_view schema_name = "BearerToken";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const BearerToken& body);

// Answer of POST /auth/dpop; the same properties as BearerToken.
struct DpopAccessToken {
  // Kept a separate type from BearerToken despite the equal members, which gives it its own schema
  // name and to_json overload. The five names must match those in BearerToken, because one
  // template lists them for both.
  std::string token;
  DateTime expires_on;
  std::string refresh_token;
  DateTime refresh_expires_on;
  identity::UserRef user;

  static constexpr std::string_view schema_name = "DpopAccessToken";
  static void register_schema(openapi::SchemaRegistry& registry);
};
boost::json::value to_json(const DpopAccessToken& body);

}  // namespace vostrel_models::auth
