/*
 * Binds each account and session body to its JSON form through constexpr field tables that pair a
 * JSON name with a member pointer. One table per body feeds both the published schema and the
 * reader or writer, so the two cannot drift apart in names. A request body goes through parse,
 * which fills the struct by read_object, and where it has rules through validate, which collects
 * the failures in a list. A response body goes the other way, through to_json and write_object.
 * The length and e-mail rules come from body_rules, and nothing here keeps state between calls.
 */
#include "models/account.hpp"

#include "models/body_rules.hpp"
#include "models/core_json.hpp"
#include "models/json_body.hpp"

namespace vostrel_models::auth {

namespace jb = json_body;

namespace {

// The string is the wire name and the pointer is the C++ side: renaming a member leaves clients
// untouched, while editing the string changes the API for reading and schema together.
constexpr auto kCredentialsFields =
    std::tuple{jb::field("username", &UserCredentials::username), jb::field("password", &UserCredentials::password)};
constexpr auto kCreateFields =
    std::tuple{jb::field("username", &UserCreateRequest::username), jb::field("password", &UserCreateRequest::password),
               jb::field("email", &UserCreateRequest::email)};
// Holds email alone. The username has no entry, so this body has no member through which a rename
// could reach the account.
constexpr auto kUpdateFields = std::tuple{jb::field("email", &UserUpdateRequest::email)};
constexpr auto kPasswordFields = std::tuple{jb::field("password", &UserPasswordUpdateRequest::password)};
constexpr auto kProfileUpdateFields = std::tuple{jb::field("description", &UserProfileUpdateRequest::description),
                                                 jb::field("avatar", &UserProfileUpdateRequest::avatar)};
constexpr auto kRefreshFields =
    std::tuple{jb::field("token", &RefreshRequest::token), jb::field("expiresOn", &RefreshRequest::expires_on)};
// Used in three places: the schema, to_json and to_json_text. A property added here reaches all
// three at once, which keeps the two writers in step.
constexpr auto kUserFields =
    std::tuple{jb::field("username", &User::username), jb::field("homeServer", &User::home_server),
               jb::field("email", &User::email), jb::field("dateCreated", &User::date_created)};
constexpr auto kUserListFields = std::tuple{jb::field("users", &UserListResponse::users)};
constexpr auto kProfileListFields = std::tuple{jb::field("profiles", &UserProfileListResponse::profiles)};
constexpr auto kPermissionsFields = std::tuple{jb::field("permissions", &UserEffectivePermissionsResponse::permissions)};
// JWT needs a table of its own because it has no refresh_token or refresh_expires_on member, so
// token_fields would not compile for it.
constexpr auto kJwtFields = std::tuple{jb::field("token", &JWT::token), jb::field("expiresOn", &JWT::expires_on),
                                       jb::field("user", &JWT::user)};

// The one property list for BearerToken and DpopAccessToken. The member pointers are taken from T,
// so both structs must keep members with these exact names; renaming one in a single struct stops
// that instantiation from compiling.
template <class T>
constexpr auto token_fields() {
  return std::tuple{jb::field("token", &T::token), jb::field("expiresOn", &T::expires_on),
                    jb::field("refreshToken", &T::refresh_token),
                    jb::field("refreshExpiresOn", &T::refresh_expires_on), jb::field("user", &T::user)};
}

// Shared by account creation and e-mail update, so both accept the same addresses. An empty string
// is refused too, because is_valid_email needs an '@'; neither request can therefore blank out an
// address.
void check_email(validation::ValidationErrors& errors, const std::string& email) {
  if (!body_rules::is_valid_email(email)) {
    // An address is personal data: the failure names the rule, not the refused text.
    errors.add("email", validation::ValidationError::with_params("email", {}));
  }
}

}  // namespace

// The second string is the qualified C++ name given to the registry next to the short schema_name.
// It is typed by hand, so the compiler does not notice when the type or namespace is renamed.
void UserCredentials::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::auth::UserCredentials",
                             kCredentialsFields, {.description = "User/pass credentials."});
}
jb::ParseResult<UserCredentials> UserCredentials::parse(const boost::json::value& value) {
  return jb::read_object<UserCredentials>(value, schema_name, kCredentialsFields);
}
// Looser than the creation rules at both ends: a username may have 256 characters here but 64 at
// creation, and a password needs only 1 character instead of 8. Login thus turns away only empty
// or oversized input at this stage.
validation::ValidationErrors UserCredentials::validate() const {
  validation::ValidationErrors errors;
  // Uses the plain length rule, so a refused username is copied into the error, unlike the
  // password below.
  body_rules::check_length(errors, "username", username, 1, 256);
  // A password that account creation allows must be able to log in.
  body_rules::check_secret_length(errors, "password", password, 1, 1024);
  return errors;
}

void UserCreateRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::UserCreateRequest", kCreateFields,
      {.description = "Registration / create-user payload: username, password, and email."});
}
jb::ParseResult<UserCreateRequest> UserCreateRequest::parse(const boost::json::value& value) {
  return jb::read_object<UserCreateRequest>(value, schema_name, kCreateFields);
}
// Runs the three checks without stopping at the first failure, so a body with an empty username, a
// 3-character password and the address "x" gets all three errors in one answer.
validation::ValidationErrors UserCreateRequest::validate() const {
  validation::ValidationErrors errors;
  body_rules::check_length(errors, "username", username, 1, 64);
  // Counts characters, not bytes: 7 two-byte letters take 14 bytes but still fail the minimum of
  // 8. Keep these bounds equal to those in UserPasswordUpdateRequest::validate, and the upper one
  // no higher than the login limit, or a new password could be set that login then refuses.
  body_rules::check_secret_length(errors, "password", password, 8, 1024);
  check_email(errors, email);
  return errors;
}

void UserUpdateRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::UserUpdateRequest", kUpdateFields,
      {.description = "Body for `PUT /api/v1/users/me` and `PUT /api/v1/users/{userId}`. Username is not "
                      "editable. Password is changed via `PUT .../password`."});
}
jb::ParseResult<UserUpdateRequest> UserUpdateRequest::parse(const boost::json::value& value) {
  return jb::read_object<UserUpdateRequest>(value, schema_name, kUpdateFields);
}
// The address is the whole body, so a request that leaves it empty fails here instead of meaning
// "no change".
validation::ValidationErrors UserUpdateRequest::validate() const {
  validation::ValidationErrors errors;
  check_email(errors, email);
  return errors;
}

void UserPasswordUpdateRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::UserPasswordUpdateRequest", kPasswordFields,
      {.description = "Body for `PUT /api/v1/users/me/password` and `PUT /api/v1/users/{userId}/password`."});
}
jb::ParseResult<UserPasswordUpdateRequest> UserPasswordUpdateRequest::parse(const boost::json::value& value) {
  return jb::read_object<UserPasswordUpdateRequest>(value, schema_name, kPasswordFields);
}
validation::ValidationErrors UserPasswordUpdateRequest::validate() const {
  validation::ValidationErrors errors;
  // Same bounds as at account creation. The secret variant is needed because check_length would
  // put the refused password into the error.
  body_rules::check_secret_length(errors, "password", password, 8, 1024);
  return errors;
}

void UserProfileUpdateRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::UserProfileUpdateRequest", kProfileUpdateFields,
      {.description = "Body for `PUT /api/v1/users/me/profile` and admin `PUT .../users/{userId}/profile`."});
}
jb::ParseResult<UserProfileUpdateRequest> UserProfileUpdateRequest::parse(const boost::json::value& value) {
  return jb::read_object<UserProfileUpdateRequest>(value, schema_name, kProfileUpdateFields);
}
// With no minimum, an empty description passes and can be used to clear the text. The maximum is
// inclusive: 512 characters pass, 513 fail. The avatar goes through without any check at this
// point.
validation::ValidationErrors UserProfileUpdateRequest::validate() const {
  validation::ValidationErrors errors;
  body_rules::check_length(errors, "description", description, std::nullopt, 512);
  return errors;
}

void RefreshRequest::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::auth::RefreshRequest", kRefreshFields,
                             {.description = "Body for `POST /auth/refresh` and `POST /auth/logout`: the "
                                             "opaque refresh token (`expiresOn` is ignored if present)."});
}
jb::ParseResult<RefreshRequest> RefreshRequest::parse(const boost::json::value& value) {
  return jb::read_object<RefreshRequest>(value, schema_name, kRefreshFields);
}

// Of the members of User only email is optional, so nullable_optionals bears on that property. The
// request bodies with optional members, UserProfileUpdateRequest and RefreshRequest, leave the
// option off.
void User::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::auth::User", kUserFields,
                             {.description = "User record returned by user APIs (includes email). Identity "
                                             "is [`UserRef`] (`username` + `home_server`).",
                              .nullable_optionals = true});
}
boost::json::value to_json(const User& body) { return jb::write_object(body, kUserFields); }
// Appends straight into one string instead of building a JSON tree first. Its output must stay
// equal to the serialized to_json value, so any special handling added to one writer has to be
// added to the other.
std::string to_json_text(const User& body) {
  std::string text;
  // Only a starting capacity that spares early reallocations; a longer record simply makes the
  // string grow.
  text.reserve(256);
  // The table is a template argument here, not a function argument, so kUserFields has to stay a
  // constexpr object with a name.
  jb::append_object<kUserFields>(text, body);
  return text;
}

void UserListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::auth::UserListResponse", kUserListFields,
                             {.description = "Response body for `GET /api/v1/users`."});
}
boost::json::value to_json(const UserListResponse& body) { return jb::write_object(body, kUserListFields); }

void UserProfileListResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::UserProfileListResponse", kProfileListFields,
      {.description = "Response body for `GET /api/v1/users/profiles` and community member lists."});
}
boost::json::value to_json(const UserProfileListResponse& body) { return jb::write_object(body, kProfileListFields); }

void UserEffectivePermissionsResponse::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::auth::UserEffectivePermissionsResponse",
                             kPermissionsFields,
                             {.description = "Response body for `GET /api/v1/users/me/permissions`."});
}
// Writes the permissions as they stand in the body. Repeated grants are not merged here; that is
// the work of dedupe_permissions.
boost::json::value to_json(const UserEffectivePermissionsResponse& body) {
  return jb::write_object(body, kPermissionsFields);
}

void JWT::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "vostrel_models::auth::JWT", kJwtFields,
                             {.description = "JWT (login response: opaque refresh token + user identity)."});
}
boost::json::value to_json(const JWT& body) { return jb::write_object(body, kJwtFields); }

// Calls token_fields again for each use instead of keeping a named table; the function is
// constexpr and takes no arguments, so the schema and to_json get identical lists.
void BearerToken::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::BearerToken", token_fields<BearerToken>(),
      {.description =
           "Bearer token (refresh response: short-lived bearer JWT, rotated refresh token, user identity)."});
}
boost::json::value to_json(const BearerToken& body) { return jb::write_object(body, token_fields<BearerToken>()); }

void DpopAccessToken::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::DpopAccessToken", token_fields<DpopAccessToken>(),
      {.description = "DPoP access token (`POST /auth/dpop` response: sender-constrained ES256 JWT, rotated "
                      "refresh token, user identity)."});
}
// Produces the same property names as the BearerToken writer, so a client can read both answers
// with one shape; what differs is the schema name and description.
boost::json::value to_json(const DpopAccessToken& body) {
  return jb::write_object(body, token_fields<DpopAccessToken>());
}

}  // namespace vostrel_models::auth
