#pragma once
// Rows the end-to-end API tests seed with SQL on the shared `vostrel-server api` process's
// database: users of this server, communities, channels, messages, rooms and grants.

#include <string>
#include <vector>

#include "models/uuid7.hpp"

namespace vostrel_e2e::seed {

using vostrel_models::uuid7::Uuid7;

// A SQL UUID literal of the id; the id's base62 text.
std::string hex(const Uuid7& id);
std::string b62(const Uuid7& id);

// A fresh user of this server (name made unique from `stem`); its name.
std::string new_user(const std::string& stem);
// The user reference text of a user of this server.
std::string ref(const std::string& name);

Uuid7 community(const std::string& name, const std::string& owner, const std::vector<std::string>& members);
Uuid7 channel(const Uuid7& community_id, const std::string& name, bool is_public);
// An active (or deleted) message with the text "hi", created now.
Uuid7 chat(const Uuid7& community_id, const Uuid7& channel_id, const std::string& author, bool deleted = false);
Uuid7 room(const std::string& name, const std::string& owner, const std::vector<std::string>& members);
Uuid7 direct(const Uuid7& room_id, const std::string& author, bool deleted = false);

// A server role of its own holding one grant, assigned to `user`.
void grant(const std::string& user, const std::string& entity, const std::string& action, const std::string& instance);
// channel:view on one channel.
void grant_channel_view(const std::string& user, const Uuid7& community_id, const Uuid7& channel_id);

}  // namespace vostrel_e2e::seed
