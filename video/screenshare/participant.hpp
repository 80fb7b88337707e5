#pragma once
// What a screenshare connection's join leaves for its clean-up: who joined which broadcast,
// in which role. Set once per connection.

#include <string>

#include "common/uuid.hpp"
#include "models/uuid7.hpp"

namespace vostrel_video::screenshare {

struct ScreenshareParticipantContext {
  std::string user_ref;
  std::string username;
  std::string home_server;
  std::string server_domain;  // the community's home server in the events
  std::string broadcaster_user_ref;  // the user's own for a broadcaster, the path's for a viewer
  vostrel_common::Uuid session_id;
  vostrel_models::uuid7::Uuid7 community_id;
  vostrel_models::uuid7::Uuid7 channel_id;
  bool is_broadcaster = false;
};

}  // namespace vostrel_video::screenshare
