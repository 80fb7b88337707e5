/*
 * Gives media tests a channel and a permitted user by inserting rows directly into the database. A
 * test first makes a channel, then passes it to the user and path helpers, which need its base62
 * ids. The database keeps hyphenated UUIDs, so ids are converted on the way out.
 */
#include "tests/support/media_channel.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <random>

#include "common/uuid.hpp"
#include "models/uuid7.hpp"
#include "tests/support/subscribe_harness.hpp"

namespace vostrel_e2e {

namespace {
std::string random_tag() {
  static std::mt19937_64 rng(std::random_device{}());
  return std::to_string(rng() % 1'000'000'000);
}
}  // namespace

std::string base62_of(std::string hyphenated) {
  std::erase(hyphenated, '-');
  vostrel_models::uuid7::Uuid7::Bytes bytes{};
  // Needs 32 hex digits once the hyphens are gone: i = 1 reads digits 2 and 3, so "ff" there gives
  // byte 255. std::stoi throws when it finds no digits.
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoi(hyphenated.substr(2 * i, 2), nullptr, 16));
  return vostrel_models::uuid7::Uuid7(bytes).to_base62();
}

MediaChannel new_media_channel(const ApiProcess& api, const std::string& capability) {
  // The community is borrowed from an existing channel, so at least one must be present; otherwise
  // the test fails and the returned ids are empty.
  auto rows = api.sql("SELECT community_id FROM channels LIMIT 1");
  EXPECT_EQ(rows.size(), 1u);
  if (rows.empty()) return {};
  const std::string id = vostrel_common::uuid_v4().to_hyphenated();
  api.sql("INSERT INTO channels (id, community_id, name, capabilities, is_public) VALUES ('" + id + "', '" +
          rows[0][0] + "', '" + capability + "-" + random_tag() + "', '[\"" + capability + "\"]', true)");
  return {base62_of(rows[0][0]), base62_of(id), id};
}

std::string new_media_user(const ApiProcess& api, const MediaChannel& channel, const std::string& entity,
                           const std::string& action, const std::string& wanted) {
  const std::string name = create_user(api, false, wanted);
  const std::string role = vostrel_common::uuid_v4().to_hyphenated();
  // The grant names one instance, "community/channel" in base62, so the role covers this channel
  // alone, while the role's own key is a hyphenated UUID.
  api.sql("INSERT INTO server_roles (id, name, date_created, permissions) VALUES ('" + role + "', 'media-" +
          random_tag() + "', NOW(), '[{\"entity\":\"" + entity + "\",\"action\":\"" + action + "\",\"instance\":\"" +
          channel.community + "/" + channel.channel + "\"}]')");
  api.sql("INSERT INTO user_server_roles (user_ref, role_id) VALUES ('" + name + "@" + kDomain + "', '" + role + "')");
  return name;
}

std::string media_path(const std::string& service, const MediaChannel& channel) {
  return "/streaming/v1/" + service + "/communities/" + channel.community + "/channels/" + channel.channel;
}

}  // namespace vostrel_e2e
