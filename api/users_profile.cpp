/*
 * Serves the profile endpoints: reading and updating the caller's own profile or that of a named
 * user, and listing profiles. Handlers authenticate first and then work out the target; the two
 * PUT operations meet in one shared update and the two single reads in one shared read. An update
 * touches three places in a fixed order: object storage receives the new image, the database row
 * is changed to name it, and then the replaced image is dropped. Failures travel in the unexpected
 * arm and end the request at once, so each later step can rely on the earlier ones having
 * succeeded.
 */
#include <fmt/format.h>

#include "api/auth_middleware.hpp"
#include "api/events.hpp"
#include "common/log.hpp"
#include "api/profile_avatar.hpp"
#include "api/rbac.hpp"
#include "api/reply.hpp"
#include "api/user_ref_path.hpp"
#include "api/users.hpp"
#include "db/user_profile.hpp"
#include "models/account.hpp"
#include "models/core_json.hpp"

namespace vostrel_api::users {

namespace {

using auth_middleware::TokenBasedAuth;
using vostrel_models::auth::PermissionEntity;
using vostrel_models::auth::UserProfileListResponse;
using vostrel_models::auth::UserProfileUpdateRequest;
using vostrel_models::identity::UserProfile;
using vostrel_models::identity::UserRef;

// Shared by the plain read, the check before an update and the update that finds no row left, so
// the three cases give the client the same 404.
rest::Failure profile_not_found() {
  return rest::api_error(404, rest::codes::resource_not_found, rest::messages::user_profile_not_found);
}

void log_info(std::string_view message) { vostrel_common::log::info(kTarget, message); }

// The update shared by both PUT operations. The target is checked before anything is stored; a
// new avatar goes to a key of its own before the row names it, and is removed again when the row
// is not written. The answer and the event come from the row the update wrote.
boost::asio::awaitable<rest::Outcome<UserProfile>> apply_public_profile_update(
    UsersApi::Self api, UserRef target, UserProfileUpdateRequest body) {
  if (auto errors = body.validate(); !errors.empty()) {
    auto report = errors.report();
    // The report is formatted into the log line before the next statement moves it into the
    // answer.
    log_info(fmt::format("invalid user public profile update: {}", report));
    co_return std::unexpected(rest::validation_error(std::move(report)));
  }
  const std::string ref = target.to_at_string();

  std::optional<std::vector<std::uint8_t>> jpeg;
  // A missing avatar and an empty one differ: without the field the image steps below are skipped,
  // while an empty string is refused with 400.
  if (body.avatar) {
    if (body.avatar->empty()) {
      log_info("invalid user public profile update: empty avatar");
      co_return std::unexpected(rest::api_error(400, rest::codes::bad_request, rest::messages::avatar_empty));
    }
    auto decoded = profile_avatar::decode_validate_jpeg_base64(*body.avatar);
    if (!decoded) {
      log_info(fmt::format("avatar decode: {}", decoded.error()));
      co_return std::unexpected(
          rest::api_error(400, rest::codes::profile_avatar_invalid, std::move(decoded.error())));
    }
    jpeg = std::move(*decoded);
  }

  // The result has two layers: the outer one fails on a database error, the inner one is empty
  // when there is no such profile. Asking before the upload means that an unknown user costs no
  // object write.
  auto existing = co_await vostrel_db::user_profile::get_user_profile(api->pool(), ref);
  if (!existing) co_return std::unexpected(reply::database_failure(kTarget, "get_user_profile", existing.error()));
  if (!*existing) co_return std::unexpected(profile_not_found());

  const std::string prefix = profile_avatar::avatar_key_prefix(target);
  std::optional<std::string> new_key;
  std::optional<std::string> avatar_url;
  std::optional<std::string> data_url;
  if (jpeg) {
    // Built while the bytes are still here, because the upload below moves them out of jpeg.
    data_url = profile_avatar::encode_jpeg_data_url(
        std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
    auto stored = co_await profile_avatar::store_new_image(api->storage(), prefix, profile_avatar::kAvatarStem,
                                                           std::move(*jpeg));
    if (!stored) co_return std::unexpected(reply::database_failure(kTarget, "avatar PutObject failed", stored.error()));
    // The URL is derived from the stored key before the key is moved into new_key; swapping the
    // two would build it from a moved-from string.
    avatar_url = api->storage().public_object_url(*stored);
    log_info(fmt::format("upload URL: {}", *avatar_url));
    new_key = std::move(*stored);
  }

  // Without a new image avatar_url is still empty here, so the call itself tells the repository
  // whether an avatar came with the request.
  auto changed = co_await vostrel_db::user_profile::replace_public_user_profile(api->pool(), ref,
                                                                                std::move(body.description), avatar_url);
  if (!changed || !*changed) {
    // The uploaded image is removed when the row was not found, or when the write failed and
    // surely left nothing behind. If the failure may have come after the write took effect, the
    // row could already name the new key, so the image is kept.
    if (new_key && (changed || !changed.error().maybe_written()))
      co_await vostrel_storage::discard(api->storage(), *new_key, kTarget);
    if (!changed)
      co_return std::unexpected(reply::write_failure(kTarget, "update_public_user_profile", changed.error()));
    co_return std::unexpected(profile_not_found());
  }
  auto& update = **changed;
  // The previous image goes away only after the row names the new one, so a failure further up
  // leaves the old avatar usable. An update without a new image leaves the stored one alone.
  if (new_key && update.previous_avatar_url) {
    auto old_key = profile_avatar::image_key_of_url(prefix, profile_avatar::kAvatarStem, *update.previous_avatar_url);
    // Guards the image just uploaded: should the previous URL map to the same key, discarding it
    // would delete the new avatar.
    if (old_key != *new_key) co_await vostrel_storage::discard(api->storage(), std::move(old_key), kTarget);
  }
  UserProfile profile = std::move(update.profile);
  // A fresh avatar is answered from the bytes already held in memory, which saves reading the
  // image back from storage; otherwise the stored one is fetched.
  if (data_url) profile.avatar = std::move(*data_url);
  else profile = co_await profile_avatar::hydrate_user_profile(api->storage(), std::move(profile));

  // The producer is optional, and without one the update still succeeds. The payload is built from
  // the profile before the return below moves it away, and the detached call is not awaited.
  if (const auto& producer = api->producer()) {
    producer->produce_user_status_event_detached(ref, events::envelope_of(events::user_profile_updated_payload(profile)));
  }
  co_return std::move(profile);
}

// One profile with its avatar filled in: 404 when the account or its profile row is missing.
boost::asio::awaitable<rest::Outcome<UserProfile>> read_profile(UsersApi::Self api, std::string ref) {
  auto read = vostrel_db::user_profile::get_user_profile(api->pool(), std::move(ref));
  auto profile = co_await std::move(read);
  if (!profile)
    co_return std::unexpected(reply::database_failure(kTarget, "get_user_profile", profile.error()));
  if (!*profile) co_return std::unexpected(profile_not_found());
  // The two dereferences pass through the error layer and the may-be-missing layer, both checked
  // above.
  auto hydrate = profile_avatar::hydrate_user_profile(api->storage(), std::move(**profile));
  co_return co_await std::move(hydrate);
}

}  // namespace

// The reference is built from the authenticated context and not from the request, so this
// operation can reach no profile but the caller's own.
UsersApi::Answer UsersApi::users_me_profile_get(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  const auto& user = auth->context.user;
  std::string ref = UserRef{user.username, user.home_server}.to_at_string();
  auto read = read_profile(std::move(api), std::move(ref));
  auto profile = co_await std::move(read);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  co_return reply::json(vostrel_models::identity::to_json(*profile));
}

// Asks for no grant, since the target is the caller as named by the authenticated context.
UsersApi::Answer UsersApi::users_me_profile_put(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto body = reply::body_as<UserProfileUpdateRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  UserRef self{auth->context.user.username, auth->context.user.home_server};
  auto update = apply_public_profile_update(std::move(api), std::move(self), std::move(*body));
  auto updated = co_await std::move(update);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return reply::json(vostrel_models::identity::to_json(*updated));
}

// Any authenticated caller may read a named profile; unlike the PUT on the same path, no grant is
// asked for.
UsersApi::Answer UsersApi::users_profile_get(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto raw = rest::path_param(request, "userRef");
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto target = user_ref_path::user_ref_from_path_param(*raw);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto read = read_profile(std::move(api), target->to_at_string());
  auto profile = co_await std::move(read);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  co_return reply::json(vostrel_models::identity::to_json(*profile));
}

// The body is parsed before the grant is checked, so a malformed body is reported ahead of a
// missing permission.
UsersApi::Answer UsersApi::users_profile_put(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto raw = rest::path_param(request, "userRef");
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto body = reply::body_as<UserProfileUpdateRequest>(request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The grant is checked before the reference is interpreted: a caller without it learns
  // nothing about which references are well formed.
  if (auto allowed =
          rbac::validate_user_has_permission(auth->context, PermissionEntity::User, "setProfile", "*");
      !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto target = user_ref_path::user_ref_from_path_param(*raw);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto update = apply_public_profile_update(std::move(api), std::move(*target), std::move(*body));
  auto updated = co_await std::move(update);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return reply::json(vostrel_models::identity::to_json(*updated));
}

UsersApi::Answer UsersApi::profiles_list(Self api, http::Request request) {
  auto auth = TokenBasedAuth::from_request(request);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  auto list = vostrel_db::user_profile::list_user_profiles(api->pool());
  auto profiles = co_await std::move(list);
  if (!profiles)
    co_return std::unexpected(reply::database_failure(kTarget, "list_user_profiles", profiles.error()));
  // Hydrating the list has no error arm: once the rows are read, the handler goes straight on to
  // the answer.
  auto hydrate = profile_avatar::hydrate_user_profiles(api->storage(), std::move(*profiles));
  auto hydrated = co_await std::move(hydrate);
  co_return reply::json(to_json(UserProfileListResponse{std::move(hydrated)}));
}

}  // namespace vostrel_api::users
