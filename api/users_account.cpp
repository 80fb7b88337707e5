// Account operations of the users group: listing, creation, reads, e-mail and password changes,
// deletion, and the caller's own record and communities. None publishes an event.
#include <fmt/format.h>

#include "api/auth_middleware.hpp"
#include "api/community_icon.hpp"
#include "common/log.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "api/user_ref_path.hpp"
#include "api/users.hpp"
#include "common/utf8.hpp"
#include "db/community.hpp"
#include "db/user.hpp"
#include "models/account.hpp"
#include "models/community.hpp"

namespace vostrel_api::users {

namespace codes = rest::codes;
namespace messages = rest::messages;
namespace validation = vostrel_models::validation;
using auth_middleware::TokenBasedAuth;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::auth::User;

namespace {

// Must match the {userRef} placeholder in the route paths, because path_param looks the segment up
// by this name.
constexpr std::string_view kUserRefParam = "userRef";

// An account of another server keeps its credentials there; none can be set here.
rest::Failure federated_credentials() {
  // Chosen from the error of the write itself, not from a read beforehand, by both the e-mail and
  // the password change.
  return rest::api_error(409, codes::resource_conflict,
                         "This account belongs to another server: its e-mail address and password are kept there.");
}
// Shared by the operations that find no account: an empty optional from a read or an update, or a
// delete count of zero.
rest::Failure user_not_found() {
  return rest::api_error(404, codes::resource_not_found, messages::user_not_found);
}

// The report is logged at INFO under `label` and answered with 422.
rest::Failure refuse_body(std::string_view label, const validation::ValidationErrors& errors) {
  auto report = errors.report();
  // Logged before the return, which moves the report into the answer and leaves nothing reliable
  // to log.
  vostrel_common::log::info(kTarget, fmt::format("{}: {}", label, report));
  return rest::validation_error(std::move(report));
}

// A name with "@" cannot be told apart from its home server in a user reference, and one with
// white space at either end cannot be named by a path (references are trimmed there).
void check_username_form(validation::ValidationErrors& errors, std::string_view username) {
  // For example, "bob@x" on the server "h" would be written "bob@x@h", and the path parser refuses
  // a second "@". The errors are added to the caller's list, so one answer can name several
  // faults.
  if (username.find('@') != std::string_view::npos)
    errors.add("username", "format", "username must not contain '@'");
  char32_t first = 0;
  char32_t last = 0;
  bool any = false;
  // UTF-8 characters differ in length, so the name is walked from the front and the last one
  // decoded is kept. A name ending in the bytes C2 A0 thus yields U+00A0, a no-break space, and
  // not a lone A0.
  for (std::size_t i = 0; i < username.size();) {
    char32_t c = 0;
    std::size_t len = vostrel_common::utf8::decode(username, i, c);
    // A byte that does not decode counts as one character, which keeps the loop moving. The cast
    // to unsigned char stops bytes from 0x80 up from turning into huge values where char is
    // signed.
    if (len == 0) {
      c = static_cast<unsigned char>(username[i]);
      len = 1;
    }
    if (!any) first = c;
    last = c;
    any = true;
    i += len;
  }
  // An empty name leaves both ends at zero and adds no error here.
  if (any && (vostrel_common::utf8::is_white_space(first) || vostrel_common::utf8::is_white_space(last))) {
    errors.add("username", "format", "username must not begin or end with white space");
  }
}

// Sets the e-mail address of the account named by `user_ref`; the account as written.
boost::asio::awaitable<rest::Outcome<User>> apply_user_profile_update(
    const UsersApi& api, std::string user_ref, vostrel_models::auth::UserUpdateRequest body) {
  // The reference and the body are held by value and so live in the coroutine across the wait
  // below. The api is held by reference, and the caller must keep it alive until this finishes;
  // the handlers do so by awaiting the call directly.
  if (auto errors = body.validate(); !errors.empty()) {
    co_return std::unexpected(refuse_body("invalid user update request", errors));
  }
  // The result has two layers: the outer one fails when the write fails, the inner one is empty
  // when no account has this reference. Hence the three exits below, and the double dereference at
  // the end.
  auto changed = co_await vostrel_db::user::update_user_profile(api.pool(), user_ref, std::move(body.email));
  if (!changed) {
    // Has to come before the general write failure, which would otherwise answer for this case
    // too.
    if (vostrel_db::user::is_credentials_violation(changed.error())) co_return std::unexpected(federated_credentials());
    co_return std::unexpected(reply::write_failure(kTarget, "update_user_profile", changed.error()));
  }
  if (!*changed) co_return std::unexpected(user_not_found());
  co_return std::move(**changed);
}

// Sets a new password (the current one is not asked for) and revokes every refresh token of the
// account; the account as written.
boost::asio::awaitable<rest::Outcome<User>> apply_user_password_update(
    const UsersApi& api, std::string user_ref, vostrel_models::auth::UserPasswordUpdateRequest body) {
  if (auto errors = body.validate(); !errors.empty()) {
    co_return std::unexpected(refuse_body("invalid user password update request", errors));
  }
  // The new password and the revocation of the refresh tokens both depend on this one call; no
  // later step here would make up for a missing revocation.
  auto changed =
      co_await vostrel_db::user::update_user_password(api.pool(), user_ref, std::move(body.password));
  if (!changed) {
    if (vostrel_db::user::is_credentials_violation(changed.error())) co_return std::unexpected(federated_credentials());
    co_return std::unexpected(reply::write_failure(kTarget, "update_user_password", changed.error()));
  }
  if (!*changed) co_return std::unexpected(user_not_found());
  co_return std::move(**changed);
}

// Auth, the raw `userRef` segment, then the grant, and only then the reference itself.
rest::Outcome<std::string> target_of(const TokenBasedAuth& auth, const std::string& raw,
                                     std::string_view action) {
  // Checking the grant first means that a caller without it gets the same refusal for a malformed
  // reference as for a good one.
  if (auto allowed = rbac::validate_user_has_permission(auth.context, PermissionEntity::User, action, "*");
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto ref = user_ref_path::user_ref_from_path_param(raw);
  if (!ref) return std::unexpected(std::move(ref.error()));
  return ref->to_at_string();
}

}  // namespace

UsersApi::Answer UsersApi::users_list(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  if (auto allowed = rbac::validate_user_has_permission(auth->context, PermissionEntity::User, "view", "*");
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The list is read and sent whole, without paging, so the memory used and the size of the answer
  // grow with the number of accounts.
  auto users = co_await vostrel_db::user::list_users(api->pool());
  if (!users) co_return std::unexpected(reply::database_failure(kTarget, "list_users", users.error()));
  co_return reply::json(to_json(vostrel_models::auth::UserListResponse{std::move(*users)}));
}

UsersApi::Answer UsersApi::users_create(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  // The body is parsed before the grant is checked, so a malformed body is reported even to a
  // caller who may not create users. Its contents are validated after the grant.
  auto body = reply::body_as<vostrel_models::auth::UserCreateRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto allowed = rbac::validate_user_has_permission(auth->context, PermissionEntity::User, "create", "*");
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto errors = body->validate();
  // Adds to the list from validate(), so the answer covers both sets of rules at once.
  check_username_form(errors, body->username);
  if (!errors.empty()) co_return std::unexpected(refuse_body("invalid user create request", errors));
  // The home server comes from the configuration and not from the request. The body is moved away
  // here and must not be read afterwards.
  auto user =
      co_await vostrel_db::user::insert_user(api->pool(), api->config().auth.server_domain, std::move(*body));
  if (!user) {
    // The insert itself detects a taken name. A lookup beforehand would leave a gap in which
    // another request could create the same account. The pg part can be absent, so it is tested
    // before it is read.
    if (user.error().pg && vostrel_db::is_unique_violation(*user.error().pg))
      co_return std::unexpected(
          rest::api_error(409, codes::resource_conflict, messages::user_identity_taken));
    co_return std::unexpected(reply::database_failure(kTarget, "insert_user", user.error()));
  }
  co_return reply::json_text(to_json_text(*user), 201);
}

// The record the middleware loaded for this very request; nothing else is read.
UsersApi::Answer UsersApi::users_me(Self, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  co_return reply::json_text(to_json_text(auth->context.user));
}

UsersApi::Answer UsersApi::users_me_communities(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  // The reference comes from the authenticated context, so the list is the caller's own and no
  // grant is checked.
  auto communities = co_await vostrel_db::community::list_communities_for_user(
      api->pool(), auth->context.user.user_ref().to_at_string());
  if (!communities)
    co_return std::unexpected(reply::database_failure(kTarget, "list_communities_for_user", communities.error()));
  // Runs on the finished list before it is serialised. Its result is used directly, with no
  // failure branch, unlike the database call above.
  auto hydrated = co_await community_icon::hydrate_communities(api->storage(), std::move(*communities));
  co_return reply::json(to_json(vostrel_models::community::CommunityListResponse{std::move(hydrated)}));
}

UsersApi::Answer UsersApi::users_me_update(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto body = reply::body_as<vostrel_models::auth::UserUpdateRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The target is the caller's own reference and nothing in the request can name another account,
  // which is why no grant is needed here.
  auto user = co_await apply_user_profile_update(*api, auth->context.user.user_ref().to_at_string(),
                                                 std::move(*body));
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return reply::json_text(to_json_text(*user));
}

UsersApi::Answer UsersApi::users_me_password_update(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto body = reply::body_as<vostrel_models::auth::UserPasswordUpdateRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The refresh tokens revoked belong to the caller, those of the session making this request
  // included.
  auto user = co_await apply_user_password_update(*api, auth->context.user.user_ref().to_at_string(),
                                                  std::move(*body));
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return reply::json_text(to_json_text(*user));
}

UsersApi::Answer UsersApi::users_get(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto raw = rest::path_param(request, kUserRefParam);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // The steps run from authentication to the presence of the segment, the grant, the form of the
  // reference and last the database, so a 404 is seen only by callers who hold the view grant.
  auto target = target_of(*auth, *raw, "view");
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto user = co_await vostrel_db::user::get_user_by_user_ref(api->pool(), std::move(*target));
  if (!user) co_return std::unexpected(reply::database_failure(kTarget, "get_user_by_user_ref", user.error()));
  if (!*user) co_return std::unexpected(user_not_found());
  co_return reply::json_text(to_json_text(**user));
}

UsersApi::Answer UsersApi::users_update(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto raw = rest::path_param(request, kUserRefParam);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // Parsed before target_of, so a malformed body is answered ahead of a missing grant or a bad
  // reference.
  auto body = reply::body_as<vostrel_models::auth::UserUpdateRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto target = target_of(*auth, *raw, "update");
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto user = co_await apply_user_profile_update(*api, std::move(*target), std::move(*body));
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return reply::json_text(to_json_text(*user));
}

UsersApi::Answer UsersApi::users_password_update(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto raw = rest::path_param(request, kUserRefParam);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto body = reply::body_as<vostrel_models::auth::UserPasswordUpdateRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Asks for its own action, so the right to set passwords is granted separately from the "update"
  // used for account fields.
  auto target = target_of(*auth, *raw, "setPassword");
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto user = co_await apply_user_password_update(*api, std::move(*target), std::move(*body));
  if (!user) co_return std::unexpected(std::move(user.error()));
  co_return reply::json_text(to_json_text(*user));
}

UsersApi::Answer UsersApi::users_delete(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto raw = rest::path_param(request, kUserRefParam);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto target = target_of(*auth, *raw, "delete");
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The owner of a community or a room is refused by the database and nothing is deleted; the
  // caller is told what to hand over first.
  auto deleted = co_await vostrel_db::user::delete_user(api->pool(), *target);
  if (!deleted) {
    // 23503 is PostgreSQL's foreign key violation: rows elsewhere still point at this account.
    // Other failures fall through to the general write failure below.
    if (deleted.error().pg && deleted.error().pg->sqlstate == "23503") {
      // A second query made after the refused delete, so the counts describe this later moment.
      // Owning two communities and one room gives "still owns 2 communities and 1 direct message
      // rooms". The reference was only lent to the delete because it is needed again here, where
      // it can be moved.
      auto owned = co_await vostrel_db::user::count_owned(api->pool(), std::move(*target));
      if (!owned) co_return std::unexpected(reply::database_failure(kTarget, "count_owned", owned.error()));
      co_return std::unexpected(rest::api_error(
          409, codes::resource_conflict,
          fmt::format("The user still owns {} communities and {} direct message rooms; transfer or delete them first.",
                      owned->communities, owned->rooms)));
    }
    co_return std::unexpected(reply::write_failure(kTarget, "delete_user", deleted.error()));
  }
  // The delete reports a count, and zero is no database error: it means that no account had this
  // reference. A second delete of the same user therefore answers 404.
  if (*deleted == 0) co_return std::unexpected(user_not_found());
  co_return reply::empty();
}

}  // namespace vostrel_api::users
