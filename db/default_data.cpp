/*
 * Seeds a database with the accounts, server roles, communities, channels and community roles a
 * new server starts with, and adds certain missing parts again on later runs.
 * bootstrap_default_data() takes a PostgreSQL advisory lock on a connection of its own and then
 * lets run_steps() work through the steps over the pool. The steps hand no values to one another:
 * a step that builds on earlier ones finds their rows in the database by name, so the order of the
 * steps matters. When such a row is absent the dependent step does nothing and still succeeds. A
 * step that fails is logged by report(), and the next one runs all the same.
 */
#include "db/default_data.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/community_member.hpp"
#include "common/log.hpp"
#include "db/server_settings.hpp"
#include "models/channel.hpp"
#include "models/core_json.hpp"
#include "models/role.hpp"

namespace vostrel_db::default_data {

using boost::asio::awaitable;
using vostrel_models::channels::ChannelCapabilities;
using vostrel_models::channels::CreateChannelRequest;
using E = CommunityRepoError;

namespace {

constexpr std::string_view kDefaultDataTarget = "vostrel_api::server";

// Both names are used to insert the role and to find it again, so a changed constant no longer
// matches rows already stored. With a new kServerAdmin the role count is not zero, so nothing is
// inserted and the sync finds no row; with a new kMember a second role is inserted beside the old
// one.
constexpr std::string_view kServerAdmin = "Server Admin";
constexpr std::string_view kMember = "Member";

// Pool stays Pool and any other kind becomes Postgres. The pg detail is copied along because
// is_unique_violation() needs it to recognise a duplicate.
E from_user_error(const UserRepoError& e) {
  E out(e.kind == UserRepoError::Kind::Pool ? E::Kind::Pool : E::Kind::Postgres, e.cause);
  out.pg = e.pg;
  return out;
}

// The same mapping as from_user_error(), for the server role steps: only Pool keeps its kind.
ServerRoleRepoError role_error_from_user_error(const UserRepoError& e) {
  ServerRoleRepoError out(e.kind == UserRepoError::Kind::Pool ? ServerRoleRepoError::Kind::Pool
                                                              : ServerRoleRepoError::Kind::Postgres,
                          e.cause);
  out.pg = e.pg;
  return out;
}

// Runs a query meant to find at most one row and returns its "id" column, so the SQL must select a
// uuid under that name. No row is a success holding an empty optional, which callers must test
// apart from the error. Two or more rows are a Decode error, so that a caller never works on an
// arbitrary one of several matches. Err must be constructible from the errors of acquire(),
// query() and the column read.
template <class Err>
awaitable<std::expected<std::optional<Uuid7>, Err>> id_by(PoolPtr pool, std::string sql, std::vector<Param> ps) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(Err(conn.error()));
  auto r = co_await conn->query(std::move(sql), std::move(ps));
  if (!r) co_return std::unexpected(Err(r.error()));
  if (r->empty()) co_return std::optional<Uuid7>();
  if (r->size() > 1)
    co_return std::unexpected(Err(PgError{PgError::Kind::Decode, "query returned more than one row", {}}));
  auto id = r->row(0).uuid("id");
  if (!id) co_return std::unexpected(Err(id.error()));
  co_return std::optional<Uuid7>(Uuid7(*id));
}

// The SQL must be a plain aggregate that names its column "c". COUNT without GROUP BY yields one
// row even for an empty table, and row(0) is read without an emptiness check on that ground; a
// query that can return no rows must not be passed here.
template <class Err>
awaitable<std::expected<std::int64_t, Err>> count_rows(PoolPtr pool, std::string sql) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(Err(conn.error()));
  auto r = co_await conn->query(std::move(sql));
  if (!r) co_return std::unexpected(Err(r.error()));
  auto c = r->row(0).integer("c");
  if (!c) co_return std::unexpected(Err(c.error()));
  co_return *c;
}

CreateChannelRequest channel_request(std::string name, std::string description,
                                     std::vector<ChannelCapabilities> capabilities, bool is_public) {
  CreateChannelRequest r;
  r.name = std::move(name);
  r.description = std::move(description);
  r.capabilities = std::move(capabilities);
  r.is_public = is_public;
  return r;
}

// channel_request() takes its capabilities by value, so each request gets its own copy and moving
// a request away leaves this list intact.
const std::vector<ChannelCapabilities> kAllCapabilities{ChannelCapabilities::Voice, ChannelCapabilities::Video,
                                                        ChannelCapabilities::Screenshare};

// Channels 1 to 9 of "Main", in creation order.
std::vector<CreateChannelRequest> main_public_channels() {
  using C = ChannelCapabilities;
  // The requests are inserted one at a time in the order of this list, so moving a line changes
  // the creation order. The tenth channel of "Main", "members-only", is not listed because
  // insert_main_private_channel_if_missing() adds it separately.
  std::vector<CreateChannelRequest> out;
  out.push_back(channel_request("Shootin the shit", "Welcome!", kAllCapabilities, true));
  out.push_back(channel_request("totally awesome alabama liquid snake", "pickles the drummer doodly doo",
                                kAllCapabilities, true));
  out.push_back(channel_request("text-only", "Text only", {}, true));
  out.push_back(channel_request("voice-only", "Voice only", {C::Voice}, true));
  out.push_back(channel_request("video-only", "Video only", {C::Video}, true));
  out.push_back(channel_request("screenshare-only", "Screenshare only", {C::Screenshare}, true));
  out.push_back(channel_request("voice-video", "Voice and video", {C::Voice, C::Video}, true));
  out.push_back(channel_request("video-screenshare", "Video and screenshare", {C::Video, C::Screenshare}, true));
  out.push_back(channel_request("voice-screenshare", "Voice and screenshare", {C::Voice, C::Screenshare}, true));
  return out;
}

std::string path_instance(const Uuid7& community_id, const Uuid7& channel_id) {
  return community_id.to_base62() + "/" + channel_id.to_base62();
}

}  // namespace

std::string bootstrap_email(std::string_view username, std::string_view server_domain) {
  return std::string(username) + "@" + std::string(server_domain);
}

Permission perm(PermissionEntity entity, std::string_view action, std::string_view instance) {
  return Permission{entity, std::string(action), std::string(instance)};
}

// The permissions given to the "Member" role when it is created. No step here compares them with a
// role already stored, so a change to this list reaches only databases where that role does not
// exist yet.
std::vector<Permission> default_server_user_permissions() {
  return {perm(PermissionEntity::User, "view", "*"), perm(PermissionEntity::Events, "connect", "*")};
}

// The full permission list of "Server Admin", used both to create the role and to top it up on
// each later run. A row added here therefore reaches existing databases too, while a row taken out
// is not revoked there, because the sync only merges defaults in.
std::vector<Permission> default_server_admin_permissions() {
  using P = PermissionEntity;
  struct Row {
    P entity;
    std::string_view action;
    std::string_view instance;
  };
  static constexpr Row rows[] = {
      {P::User, "view", "*"},
      {P::User, "create", "*"},
      {P::User, "update", "*"},
      {P::User, "delete", "*"},
      {P::User, "setPassword", "*"},
      {P::User, "setProfile", "*"},
      {P::ServerRole, "view", "*"},
      {P::ServerRole, "create", "*"},
      {P::ServerRole, "update", "*"},
      {P::ServerRole, "delete", "*"},
      {P::ServerRole, "assign", "*"},
      {P::CommunityRole, "create", "*"},
      {P::CommunityRole, "update", "*"},
      {P::CommunityRole, "delete", "*"},
      {P::CommunityRole, "assign", "*"},
      {P::Community, "view", "*"},
      {P::Community, "create", "*"},
      {P::Community, "update", "*"},
      {P::Community, "delete", "*"},
      {P::CommunityMember, "create", "*"},
      {P::CommunityMember, "delete", "*"},
      {P::CommunityRecruitment, "view", "*"},
      {P::CommunityRecruitment, "create", "*"},
      {P::CommunityRecruitment, "update", "*"},
      {P::CommunityRecruitment, "delete", "*"},
      {P::Channel, "view", "*/*"},
      {P::Channel, "create", "*/*"},
      {P::Channel, "update", "*/*"},
      {P::Channel, "delete", "*/*"},
      {P::ChannelVoice, "connect", "*/*"},
      {P::ChannelVideo, "connect", "*/*"},
      {P::ChannelScreenshare, "broadcast", "*/*"},
      {P::ChannelScreenshare, "view", "*/*"},
      {P::ChannelChat, "postSelf", "*/*"},
      {P::ChannelChat, "editSelf", "*/*"},
      {P::ChannelChat, "editAny", "*/*"},
      {P::ChannelChat, "deleteSelf", "*/*"},
      {P::ChannelChat, "deleteAny", "*/*"},
      {P::DirectMessage, "create", "*"},
      {P::Events, "view", "*"},
      {P::Events, "connect", "*"},
      {P::ServerSettings, "view", "*"},
      {P::ServerSettings, "update", "*"},
      {P::FederatedServer, "view", "*"},
      {P::FederatedServer, "create", "*"},
      {P::FederatedServer, "delete", "*"},
  };
  std::vector<Permission> out;
  out.reserve(std::size(rows));
  // perm() copies the views into strings, so the returned list does not refer to the table.
  for (const auto& r : rows) out.push_back(perm(r.entity, r.action, r.instance));
  return out;
}

// Grants sight of one channel and nothing more: no voice, video, screenshare or chat entry is
// included. Both ids are written into the permission, so the channel has to be inserted before a
// role can be built from this list.
std::vector<Permission> leadership_channel_access_permissions(const Uuid7& community_id, const Uuid7& channel_id) {
  return {perm(PermissionEntity::Channel, "view", path_instance(community_id, channel_id))};
}

// Viewing, joining and posting in one private channel. It holds no entry for editing or deleting
// messages, and since the instance names a single channel it grants nothing in the other channels
// of the community.
std::vector<Permission> private_channel_moderator_permissions(const Uuid7& community_id, const Uuid7& channel_id) {
  const auto ch = path_instance(community_id, channel_id);
  using P = PermissionEntity;
  return {perm(P::Channel, "view", ch),           perm(P::ChannelVoice, "connect", ch),
          perm(P::ChannelVideo, "connect", ch),   perm(P::ChannelScreenshare, "broadcast", ch),
          perm(P::ChannelScreenshare, "view", ch), perm(P::ChannelChat, "postSelf", ch)};
}

// Names are looked up within one community, so a "general" channel in another community does not
// match.
awaitable<std::expected<std::optional<Uuid7>, E>> channel_id_by_name(PoolPtr pool, Uuid7 community_id,
                                                                     std::string name) {
  co_return co_await id_by<E>(std::move(pool), "SELECT id FROM channels WHERE community_id = $1 AND name = $2",
                              params(Param::uuid(community_id.bytes()), Param::text(name)));
}

awaitable<std::expected<std::optional<Uuid7>, E>> community_id_by_name(PoolPtr pool, std::string name) {
  co_return co_await id_by<E>(std::move(pool), "SELECT id FROM communities WHERE name = $1", params(Param::text(name)));
}

awaitable<std::expected<std::optional<Uuid7>, E>> server_role_id_by_name(PoolPtr pool, std::string name) {
  co_return co_await id_by<E>(std::move(pool), "SELECT id FROM server_roles WHERE name = $1", params(Param::text(name)));
}

awaitable<std::expected<std::optional<Uuid7>, E>> community_role_id_by_name(PoolPtr pool, Uuid7 community_id,
                                                                            std::string name) {
  co_return co_await id_by<E>(std::move(pool),
                              "SELECT id FROM community_roles WHERE community_id = $1 AND name = $2",
                              params(Param::uuid(community_id.bytes()), Param::text(name)));
}

// Pool and Json keep their kind and anything else becomes Postgres, the value set first. The pg
// detail is carried over so that the caller can still inspect the database error.
CommunityRepoError map_channel_insert_err(const ChannelRepoError& error) {
  E out(E::Kind::Postgres, error.cause);
  if (error.kind == ChannelRepoError::Kind::Pool) out.kind = E::Kind::Pool;
  if (error.kind == ChannelRepoError::Kind::Json) out.kind = E::Kind::Json;
  out.pg = error.pg;
  return out;
}

// Step 2.
awaitable<std::expected<bool, UserRepoError>> ensure_default_users(PoolPtr pool, std::string server_domain,
                                                                   std::string password) {
  // A single existing user, whatever the name, ends the step. On a server already in use, a
  // bootstrap account that was deleted is thus not created again and the password passed in has no
  // effect.
  auto n = co_await count_rows<UserRepoError>(pool, "SELECT COUNT(*)::bigint AS c FROM users");
  if (!n) co_return std::unexpected(n.error());
  if (*n >= 1) co_return false;
  bool created = false;
  static constexpr std::string_view kNames[] = {"admin", "moderator", "user"};
  for (std::string_view name : kNames) {
    user::UserCreateRequest request;
    request.username = std::string(name);
    // Copied rather than moved, because each of the three accounts is created with it.
    request.password = password;
    request.email = bootstrap_email(name, server_domain);
    auto r = co_await user::insert_user(pool, server_domain, std::move(request));
    if (r) {
      created = true;
      continue;
    }
    // A unique violation means that the account is already there, for instance made by someone
    // registering after the count was taken, so the loop goes on to the next name. Any other error
    // ends the step. pg is tested before it is dereferenced because not every error carries a
    // database detail.
    if (r.error().kind == UserRepoError::Kind::Postgres && r.error().pg && is_unique_violation(*r.error().pg)) {
      created = false;
      continue;
    }
    co_return std::unexpected(r.error());
  }
  co_return created;
}

// Step 3, the synchronisation part.
awaitable<std::expected<void, ServerRoleRepoError>> sync_server_admin_role_permissions_with_defaults(PoolPtr pool) {
  using SE = ServerRoleRepoError;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(SE(conn.error()));
  auto r = co_await conn->query("SELECT permissions FROM server_roles WHERE name = $1",
                                params(Param::text(kServerAdmin)));
  if (!r) co_return std::unexpected(SE(r.error()));
  // No role of that name, for example because it was renamed: there is nothing to bring up to
  // date, and the role is not created here.
  if (r->empty()) co_return std::expected<void, SE>{};
  auto stored = server_role::decode_permissions(r->row(0), "permissions");
  // A stored list that cannot be decoded ends the sync with a Json error, so the row is left as it
  // is instead of being overwritten with the defaults.
  if (!stored) co_return std::unexpected(SE(SE::Kind::Json, stored.error()));
  auto merged = *stored;
  auto defaults = default_server_admin_permissions();
  // The defaults go behind the stored entries and the duplicates are then dropped, so permissions
  // added by an administrator survive and missing defaults come back. Stored {a, x} with defaults
  // {a, b} becomes a, x and b.
  merged.insert(merged.end(), defaults.begin(), defaults.end());
  merged = vostrel_models::auth::dedupe_permissions(std::move(merged));
  // Nothing new came in, so no UPDATE is sent; this is the usual result once the role holds all
  // the defaults.
  if (merged == *stored) co_return std::expected<void, SE>{};
  auto u = co_await conn->query("UPDATE server_roles SET permissions = $1 WHERE name = $2",
                                params(Param::jsonb(vostrel_models::auth::permissions_to_stored(merged)),
                                       Param::text(kServerAdmin)));
  if (!u) co_return std::unexpected(SE(u.error()));
  co_return std::expected<void, SE>{};
}

namespace {

// Returns true when the role was inserted and false when its name was already taken, which covers
// a role created by another writer between the caller's check and this insert. Other errors are
// passed on.
awaitable<std::expected<bool, ServerRoleRepoError>> insert_role_unless_taken(PoolPtr pool, std::string_view name,
                                                                            std::string_view description,
                                                                            std::vector<Permission> permissions) {
  vostrel_models::auth::CreateServerRoleRequest request;
  request.name = std::string(name);
  request.description = std::string(description);
  request.permissions = std::move(permissions);
  auto r = co_await server_role::insert_server_role(std::move(pool), std::move(request));
  if (r) co_return true;
  if (r.error().pg && is_unique_violation(*r.error().pg)) co_return false;
  co_return std::unexpected(r.error());
}

}  // namespace

// Creates the role only while the table holds no server role at all, so this step must run before
// the one for "Member": with that role stored first, the count would be 1 and "Server Admin" would
// not be made. The result tells only whether the role was created, not whether the sync changed
// it.
awaitable<std::expected<bool, ServerRoleRepoError>> ensure_default_server_admin_role(PoolPtr pool) {
  auto n = co_await count_rows<ServerRoleRepoError>(pool, "SELECT COUNT(*)::bigint AS c FROM server_roles");
  if (!n) co_return std::unexpected(n.error());
  bool created = false;
  if (*n == 0) {
    auto r = co_await insert_role_unless_taken(pool, kServerAdmin, "Full server administration.",
                                               default_server_admin_permissions());
    if (!r) co_return std::unexpected(r.error());
    created = *r;
  }
  // Runs whether or not the role was just created, as this is how an existing database receives
  // defaults added later.
  auto sync = co_await sync_server_admin_role_permissions_with_defaults(pool);
  if (!sync) co_return std::unexpected(sync.error());
  co_return created;
}

// Looks for the role by name rather than counting roles, because "Server Admin" normally exists by
// now. A deleted or renamed "Member" role is therefore created again on the next run.
awaitable<std::expected<bool, ServerRoleRepoError>> ensure_default_member_server_role(PoolPtr pool) {
  auto existing = co_await id_by<ServerRoleRepoError>(pool, "SELECT id FROM server_roles WHERE name = $1",
                                                      params(Param::text(kMember)));
  if (!existing) co_return std::unexpected(existing.error());
  if (*existing) co_return false;
  co_return co_await insert_role_unless_taken(pool, kMember, "Basic server access for regular users.",
                                              default_server_user_permissions());
}

// Gives "admin" the administrator role, and "moderator" and "user" the member role. The moderator
// gets no server-wide extra here; what sets that account apart are the community roles assigned in
// the later steps. It needs both roles stored: if either is missing it returns success before
// touching any user.
awaitable<std::expected<void, ServerRoleRepoError>> sync_bootstrap_user_server_roles(PoolPtr pool,
                                                                                     std::string server_domain) {
  using SE = ServerRoleRepoError;
  auto admin_role = co_await id_by<SE>(pool, "SELECT id FROM server_roles WHERE name = $1",
                                       params(Param::text(kServerAdmin)));
  if (!admin_role) co_return std::unexpected(admin_role.error());
  if (!*admin_role) co_return std::expected<void, SE>{};
  auto member_role = co_await id_by<SE>(pool, "SELECT id FROM server_roles WHERE name = $1",
                                        params(Param::text(kMember)));
  if (!member_role) co_return std::unexpected(member_role.error());
  if (!*member_role) co_return std::expected<void, SE>{};
  std::vector<std::pair<std::string_view, Uuid7>> pairs;
  pairs.emplace_back("admin", **admin_role);
  pairs.emplace_back("moderator", **member_role);
  pairs.emplace_back("user", **member_role);
  for (const auto& [name, role] : pairs) {
    auto u = co_await user::get_user_by_username(pool, std::string(name), server_domain);
    if (!u) co_return std::unexpected(role_error_from_user_error(u.error()));
    // An account that does not exist is skipped, and the remaining ones are still handled.
    if (!*u) continue;
    // Parentheses make this one element equal to role. The list is passed as the complete set for
    // the user, so it is written again on each run.
    std::vector<Uuid7> roles(1, role);
    auto r = co_await server_role::replace_server_roles_for_user(pool, (*u)->user_ref().to_at_string(), std::move(roles));
    if (!r) co_return std::unexpected(r.error());
  }
  co_return std::expected<void, SE>{};
}

namespace {

// The reference of a bootstrap user, or none when the user does not exist.
awaitable<std::expected<std::optional<std::string>, E>> bootstrap_user_ref(PoolPtr pool, std::string name,
                                                                            std::string server_domain) {
  auto u = co_await user::get_user_by_username(std::move(pool), std::move(name), std::move(server_domain));
  if (!u) co_return std::unexpected(from_user_error(u.error()));
  if (!*u) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*u)->user_ref().to_at_string());
}

}  // namespace

namespace {

void log_failed_member(const std::expected<bool, user::UserRepoError>& added, std::string_view community,
                       const std::string& member) {
  if (added) return;
  vostrel_common::log::warn(
      kDefaultDataTarget, "default community member bootstrap failed",
      {{"community", std::string(community)}, {"member", member}, {"error", added.error().text()}});
}

}  // namespace

// Creates "Main" with its members and channels, but only when the database holds no community at
// all; a server that has any other community never gets it from here. Failed memberships and a
// failed private channel are only logged, while a failed lookup or community insert is returned as
// an error.
awaitable<std::expected<bool, E>> ensure_default_community(PoolPtr pool, std::string server_domain) {
  auto n = co_await count_rows<E>(pool, "SELECT COUNT(*)::bigint AS c FROM communities");
  if (!n) co_return std::unexpected(n.error());
  if (*n >= 1) co_return false;
  auto admin = co_await bootstrap_user_ref(pool, "admin", server_domain);
  if (!admin) co_return std::unexpected(admin.error());
  // Without its owner the community cannot exist; the step then makes nothing.
  if (!*admin) co_return false;
  auto main = co_await community::insert_community(pool, "Main", std::string("Default community for this server"),
                                                   false, false, **admin, server_domain);
  if (!main) co_return std::unexpected(main.error());
  auto user_ref = co_await bootstrap_user_ref(pool, "user", server_domain);
  if (!user_ref) co_return std::unexpected(user_ref.error());
  auto moderator = co_await bootstrap_user_ref(pool, "moderator", server_domain);
  if (!moderator) co_return std::unexpected(moderator.error());
  // The pointers refer to the optionals inside admin, user_ref and moderator, which live in the
  // coroutine frame and so stay valid across the awaits in the loop. An empty optional is an
  // account that does not exist and is skipped.
  std::vector<const std::optional<std::string>*> members;
  members.push_back(&*admin);
  members.push_back(&*user_ref);
  members.push_back(&*moderator);
  for (const auto* member : members) {
    if (!*member) continue;
    log_failed_member(co_await community_member::insert_community_member(pool, *main, **member), "Main", **member);
  }
  auto channels = main_public_channels();
  for (auto& request : channels) {
    // Kept apart because the request is moved into the insert, and the warning below still needs
    // the name.
    const std::string name = request.name;
    auto r = co_await channel::insert_channel(pool, *main, std::move(request));
    if (!r) {
      vostrel_common::log::warn(kDefaultDataTarget, "default channel bootstrap failed",
                                {{"community", "Main"}, {"channel", name}, {"error", r.error().text()}});
      // The first channel that fails ends the step; the community and the channels made before it
      // stay. The false keeps run_steps() from logging a creation, and
      // ensure_main_private_channel() later still adds "members-only".
      co_return false;
    }
  }
  auto private_channel = co_await insert_main_private_channel_if_missing(pool, *main);
  if (!private_channel)
    vostrel_common::log::warn(
        kDefaultDataTarget, "default channel bootstrap failed",
        {{"community", "Main"}, {"channel", "members-only"}, {"error", private_channel.error().text()}});
  co_return true;
}

// Checks each part by name and adds only what is missing: community, members, two channels, the
// role and its assignment. It can thus run against a half-built lounge and complete it, and a
// lounge that was deleted is built again. The result is true when any part was added, even if the
// community itself was already there.
awaitable<std::expected<bool, E>> ensure_staff_lounge_community(PoolPtr pool, std::string server_domain) {
  auto admin = co_await bootstrap_user_ref(pool, "admin", server_domain);
  if (!admin) co_return std::unexpected(admin.error());
  auto moderator = co_await bootstrap_user_ref(pool, "moderator", server_domain);
  if (!moderator) co_return std::unexpected(moderator.error());
  bool created = false;
  auto lounge = co_await community_id_by_name(pool, "Staff Lounge");
  if (!lounge) co_return std::unexpected(lounge.error());
  Uuid7 lounge_id;
  if (*lounge) {
    lounge_id = **lounge;
  } else {
    // Without its owner the community cannot exist; the step then makes nothing.
    if (!*admin) co_return false;
    auto id = co_await community::insert_community(pool, "Staff Lounge",
                                                   std::string("Private staff community for permission testing"),
                                                   true, false, **admin, server_domain);
    if (!id) co_return std::unexpected(id.error());
    lounge_id = *id;
    created = true;
  }
  std::vector<const std::optional<std::string>*> members;
  members.push_back(&*admin);
  members.push_back(&*moderator);
  for (const auto* member : members) {
    if (!*member) continue;
    auto added = co_await community_member::insert_community_member(pool, lounge_id, **member);
    log_failed_member(added, "Staff Lounge", **member);
    // A true result counts as a change; false or a logged error leaves the flag as it was.
    if (added && *added) created = true;
  }
  auto general = co_await channel_id_by_name(pool, lounge_id, "general");
  if (!general) co_return std::unexpected(general.error());
  if (!*general) {
    auto r = co_await channel::insert_channel(pool, lounge_id,
                                              channel_request("general", "Staff hangout", kAllCapabilities, true));
    if (!r) co_return std::unexpected(map_channel_insert_err(r.error()));
    created = true;
  }
  // The channel has to be settled before the role below, because the role's permissions contain
  // its id.
  auto leadership = co_await channel_id_by_name(pool, lounge_id, "leadership");
  if (!leadership) co_return std::unexpected(leadership.error());
  Uuid7 leadership_id;
  if (*leadership) {
    leadership_id = **leadership;
  } else {
    auto r = co_await channel::insert_channel(
        pool, lounge_id, channel_request("leadership", "Private leadership channel", kAllCapabilities, false));
    if (!r) co_return std::unexpected(map_channel_insert_err(r.error()));
    leadership_id = *r;
    created = true;
  }
  auto role = co_await community_role_id_by_name(pool, lounge_id, "Channel Access");
  if (!role) co_return std::unexpected(role.error());
  Uuid7 role_id;
  // A role that exists is used as stored; its permissions are not compared with the defaults.
  if (*role) {
    role_id = **role;
  } else {
    vostrel_models::auth::CreateCommunityRoleRequest request;
    request.name = "Channel Access";
    request.description = std::string("Can view the leadership channel.");
    request.permissions = leadership_channel_access_permissions(lounge_id, leadership_id);
    auto id = co_await community_role::insert_community_role(pool, lounge_id, std::move(request));
    if (!id) co_return std::unexpected(E(id.error()));
    role_id = *id;
    created = true;
  }
  // The assignment is requested on each run, also for a role that was already there, and does not
  // count as a creation. Without a moderator account the role simply stays unassigned.
  if (*moderator) {
    auto a = co_await community_role::assign_community_role_to_user(pool, lounge_id, role_id, **moderator);
    if (!a) co_return std::unexpected(E(a.error()));
  }
  co_return created;
}

// Returns true only when the channel was inserted. It is shared by the step that builds "Main" and
// by ensure_main_private_channel(), so the lookup by name keeps the second call of the same run
// from inserting the channel again.
awaitable<std::expected<bool, E>> insert_main_private_channel_if_missing(PoolPtr pool, Uuid7 community_id) {
  auto existing = co_await channel_id_by_name(pool, community_id, "members-only");
  if (!existing) co_return std::unexpected(existing.error());
  if (*existing) co_return false;
  auto r = co_await channel::insert_channel(
      pool, community_id,
      channel_request("members-only", "Private channel for moderator vs member testing", kAllCapabilities, false));
  if (!r) co_return std::unexpected(map_channel_insert_err(r.error()));
  co_return true;
}

// Covers a "Main" that existed before this run or whose private channel failed earlier. On a fresh
// database the channel normally exists by now, so this returns false and its creation line is not
// logged.
awaitable<std::expected<bool, E>> ensure_main_private_channel(PoolPtr pool) {
  auto main = co_await community_id_by_name(pool, "Main");
  if (!main) co_return std::unexpected(main.error());
  if (!*main) co_return false;
  co_return co_await insert_main_private_channel_if_missing(pool, **main);
}

// Lets the moderator into "members-only". Both "Main" and that channel must be stored already, as
// the role's permissions hold their ids; if one is missing the step succeeds without doing
// anything, which is why it runs last.
awaitable<std::expected<void, CommunityRoleRepoError>> ensure_main_moderator_community_role(PoolPtr pool,
                                                                                           std::string server_domain) {
  using RE = CommunityRoleRepoError;
  // Pool and Json keep their kind and anything else becomes Postgres, so the lookups, which fail
  // with the community error type, can be reported as role errors.
  auto to_role_error = [](const E& e) {
    RE out(e.kind == E::Kind::Pool ? RE::Kind::Pool : e.kind == E::Kind::Json ? RE::Kind::Json : RE::Kind::Postgres,
           e.cause);
    out.pg = e.pg;
    return out;
  };
  auto main = co_await community_id_by_name(pool, "Main");
  if (!main) co_return std::unexpected(to_role_error(main.error()));
  if (!*main) co_return std::expected<void, RE>{};
  auto channel = co_await channel_id_by_name(pool, **main, "members-only");
  if (!channel) co_return std::unexpected(to_role_error(channel.error()));
  if (!*channel) co_return std::expected<void, RE>{};
  auto role = co_await community_role_id_by_name(pool, **main, "Moderator");
  if (!role) co_return std::unexpected(to_role_error(role.error()));
  Uuid7 role_id;
  if (*role) {
    role_id = **role;
  } else {
    vostrel_models::auth::CreateCommunityRoleRequest request;
    request.name = "Moderator";
    request.description = std::string("Can access the members-only private channel.");
    request.permissions = private_channel_moderator_permissions(**main, **channel);
    auto id = co_await community_role::insert_community_role(pool, **main, std::move(request));
    if (!id) co_return std::unexpected(id.error());
    role_id = *id;
  }
  auto moderator = co_await bootstrap_user_ref(pool, "moderator", server_domain);
  if (!moderator) co_return std::unexpected(to_role_error(moderator.error()));
  // The role has been created by this point, so a later run that finds the account only has to
  // assign it.
  if (!*moderator) co_return std::expected<void, RE>{};
  co_return co_await community_role::assign_community_role_to_user(pool, **main, role_id, **moderator);
}

namespace {

// Turns the result of a step into at most one log line: a warning for an error, or created_line
// when a bool result is true. A step that found everything in place logs nothing.
template <class T, class Err>
void report(const std::expected<T, Err>& r, std::string_view created_line, std::string_view warning) {
  if (!r) {
    vostrel_common::log::warn(kDefaultDataTarget, warning, {{"error", r.error().text()}});
    return;
  }
  // Steps returning void have no value to test, so this branch must be compiled out for them; an
  // ordinary if would not compile.
  if constexpr (std::is_same_v<T, bool>) {
    if (*r && !created_line.empty()) vostrel_common::log::info(kDefaultDataTarget, created_line);
  }
}

// The order follows the dependencies: accounts and server roles before they are joined, accounts
// before the communities they own, and "Main" with its private channel before the moderator role.
// A step moved ahead of what it needs would do nothing on a fresh database and take effect only on
// the next run.
awaitable<void> run_steps(PoolPtr pool, std::string domain, std::string password) {
  report(co_await server_settings::ensure_default_server_settings(pool), "", "default server settings bootstrap failed");
  // This is the only step that uses the password, so it is moved; domain is copied because later
  // steps need it.
  report(co_await ensure_default_users(pool, domain, std::move(password)), "created default admin user",
         "default admin bootstrap failed");
  report(co_await ensure_default_server_admin_role(pool), "created default Server Admin role",
         "default Server Admin role bootstrap failed");
  report(co_await ensure_default_member_server_role(pool), "created default Member server role",
         "default Member server role bootstrap failed");
  report(co_await sync_bootstrap_user_server_roles(pool, domain), "", "sync bootstrap user server roles failed");
  report(co_await ensure_default_community(pool, domain), "created default Main community",
         "default community bootstrap failed");
  report(co_await ensure_staff_lounge_community(pool, domain), "created Staff Lounge private community",
         "Staff Lounge community bootstrap failed");
  report(co_await ensure_main_private_channel(pool), "created members-only private channel in Main",
         "Main private channel bootstrap failed");
  report(co_await ensure_main_moderator_community_role(pool, domain), "",
         "Main moderator community role bootstrap failed");
}

}  // namespace

awaitable<void> bootstrap_default_data(PoolPtr pool, std::string server_domain, std::string bootstrap_password) {
  // Another instance holds the lock only while it seeds, so the lock is waited for; a database
  // that cannot be reached is tried again each second until the deadline, and only then is the
  // seeding given up, loudly: a fresh database left without it has no administrator.
  using Clock = std::chrono::steady_clock;
  constexpr auto kWait = std::chrono::minutes(2);
  const auto deadline = Clock::now() + kWait;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::string error;
    // The advisory lock belongs to the database session that took it, so this connection must stay
    // open until run_steps() is done, while the steps themselves use other connections from the
    // pool. It is local to the loop body, so each retry starts with a new session.
    auto lock_conn = co_await pool->open_dedicated();
    if (lock_conn) {
      // The lock request may wait for the rest of the two minutes but gets at least one second.
      // With 90 s left the timeout is 90000 ms; with 300 ms left, or with the deadline passed
      // while connecting, it is 1000 ms.
      const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                                 std::chrono::milliseconds(1000));
      auto locked =
          co_await (*lock_conn)->query("SELECT pg_advisory_lock($1)", params(Param::int8(kBootstrapLockKey)), left);
      if (locked) {
        // Moving the arguments inside the loop is sound only because this branch ends in
        // co_return; if it could loop again, the next attempt would seed with moved-from strings.
        co_await run_steps(pool, std::move(server_domain), std::move(bootstrap_password));
        // Closing the session releases the lock as well; unlocking first keeps it short.
        (void)co_await (*lock_conn)->query("SELECT pg_advisory_unlock($1)", params(Param::int8(kBootstrapLockKey)),
                                           kWait);
        co_return;
      }
      error = locked.error().text();
    } else {
      error = lock_conn.error().text();
    }
    // Tested after the attempt, so at least one is made. A lock wait that used up the whole
    // remaining time arrives here past the deadline and ends the function instead of retrying.
    if (Clock::now() >= deadline) {
      vostrel_common::log::error(kDefaultDataTarget,
                                 "default data bootstrap skipped: its lock could not be taken",
                                 {{"error", error}});
      co_return;
    }
    vostrel_common::log::warn(kDefaultDataTarget, "default data bootstrap lock failed", {{"error", error}});
    pause.expires_after(std::chrono::seconds(1));
    boost::system::error_code ignored;
    // redirect_error puts a failed or cancelled wait into the error code instead of throwing, so
    // the loop simply makes its next attempt.
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

}  // namespace vostrel_db::default_data
