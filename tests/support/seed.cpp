/*
 * Inserts rows straight into the shared API process's database with formatted SQL, so tests can
 * set up state without calling the API. The helpers for communities, channels, messages and rooms
 * generate the id here and return it, which lets the next call refer to it: community, then
 * channel, then chat message, or room, then direct message. Membership, ownership and role rows
 * name a user as name@domain, while message rows keep the name and domain in separate columns.
 */
#include "tests/support/seed.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "tests/support/api_harness.hpp"

namespace vostrel_e2e::seed {

// The quotes and the cast are part of the result, so the format strings put it in a bare {} rather
// than '{}'.
std::string hex(const Uuid7& id) { return "'" + vostrel_common::Uuid{id.bytes()}.to_hyphenated() + "'::uuid"; }
std::string b62(const Uuid7& id) { return id.to_base62(); }

std::string new_user(const std::string& stem) {
  // The counter separates names within a process and the pid separates processes. With stem "ann"
  // and pid 4120 the first call gives "ann4120x1", the next "ann4120x2".
  static int counter = 0;
  const std::string name = fmt::format("{}{}x{}", stem, ::getpid(), ++counter);
  shared_api().sql(fmt::format(
      "INSERT INTO users (username, home_server, date_created) VALUES ('{}', '{}', now())", name, kDomain));
  return name;
}

std::string ref(const std::string& name) { return name + "@" + kDomain; }

Uuid7 community(const std::string& name, const std::string& owner, const std::vector<std::string>& members) {
  const auto id = Uuid7::generate();
  shared_api().sql(
      fmt::format("INSERT INTO communities (id, name, is_private, owner_ref, home_server) VALUES ({}, '{}', "
                  "false, '{}', '{}')",
                  hex(id), name, ref(owner), kDomain));
  // Only the listed members get rows; the owner is not added unless the list names it.
  for (const auto& m : members) {
    shared_api().sql(fmt::format("INSERT INTO community_members VALUES ({}, '{}', now())", hex(id), ref(m)));
  }
  return id;
}

Uuid7 channel(const Uuid7& community_id, const std::string& name, bool is_public) {
  const auto id = Uuid7::generate();
  shared_api().sql(
      fmt::format("INSERT INTO channels (id, community_id, name, capabilities, is_public) VALUES ({}, {}, "
                  "'{}', '[]', {})",
                  hex(id), hex(community_id), name, is_public ? "true" : "false"));
  return id;
}

Uuid7 chat(const Uuid7& community_id, const Uuid7& channel_id, const std::string& author, bool deleted) {
  const auto id = Uuid7::generate();
  // The deletion date is an SQL expression, now() or NULL, and so stands outside quotes.
  shared_api().sql(
      fmt::format("INSERT INTO chat_messages (id, community_id, channel_id, date_created, created_username, "
                  "created_home_server, "
                  "message_text, date_deleted) VALUES ({}, {}, {}, now(), '{}', '{}', 'hi', {})",
                  hex(id), hex(community_id), hex(channel_id), author, kDomain, deleted ? "now()" : "NULL"));
  return id;
}

Uuid7 room(const std::string& name, const std::string& owner, const std::vector<std::string>& members) {
  const auto id = Uuid7::generate();
  shared_api().sql(
      fmt::format("INSERT INTO direct_message_rooms (id, name, owner_ref) VALUES ({}, '{}', '{}')", hex(id),
                  name, ref(owner)));
  // As for a community, the owner gets a member row only when listed.
  for (const auto& m : members) {
    shared_api().sql(
        fmt::format("INSERT INTO direct_message_room_members VALUES ({}, '{}', now())", hex(id), ref(m)));
  }
  return id;
}

Uuid7 direct(const Uuid7& room_id, const std::string& author, bool deleted) {
  const auto id = Uuid7::generate();
  shared_api().sql(
      fmt::format("INSERT INTO direct_messages (id, room_id, date_created, created_username, "
                  "created_home_server, message_text, "
                  "date_deleted) VALUES ({}, {}, now(), '{}', '{}', 'hi', {})",
                  hex(id), hex(room_id), author, kDomain, deleted ? "now()" : "NULL"));
  return id;
}

void grant(const std::string& user, const std::string& entity, const std::string& action, const std::string& instance) {
  // Every call makes a new role, so repeated grants to a user add up instead of replacing each
  // other. The id in the name keeps the roles' names apart.
  const auto role = Uuid7::generate();
  // Doubled braces are fmt's escape for literal ones; the stored text reads like
  // [{"entity":"channel","action":"view","instance":"..."}].
  shared_api().sql(fmt::format(
      "INSERT INTO server_roles (id, name, date_created, permissions) VALUES ({}, 'grant {}', now(), "
      "'[{{\"entity\":\"{}\",\"action\":\"{}\",\"instance\":\"{}\"}}]')",
      hex(role), b62(role), entity, action, instance));
  shared_api().sql(fmt::format("INSERT INTO user_server_roles VALUES ('{}', {})", ref(user), hex(role)));
}

void grant_channel_view(const std::string& user, const Uuid7& community_id, const Uuid7& channel_id) {
  // The instance is the community id and the channel id in base62, joined by a slash.
  grant(user, "channel", "view", b62(community_id) + "/" + b62(channel_id));
}

}  // namespace vostrel_e2e::seed
