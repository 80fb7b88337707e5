#pragma once
// Channels and members for the media services' end-to-end tests (voice, video), made directly in
// the database of an API process of the harness.

#include <string>

#include "tests/support/api_harness.hpp"

namespace vostrel_e2e {

struct MediaChannel {
  std::string community;  // base62, as in the session path
  std::string channel;    // base62
  std::string channel_uuid;
};

// The base62 form of a hyphenated UUID.
std::string base62_of(std::string hyphenated);

// A fresh channel with the one capability ("voice", "video", "screenshare") in a seeded community, so that
// tests do not share sessions.
MediaChannel new_media_channel(const ApiProcess& api, const std::string& capability);

// A user holding `<entity>:<action>` ("channelVoice" or "channelVideo" with "connect",
// "channelScreenshare" with "broadcast" or "view") on the channel through a server role of its own.
// Returns the username: `name`, or a fresh one when it is empty.
std::string new_media_user(const ApiProcess& api, const MediaChannel& channel, const std::string& entity,
                           const std::string& action = "connect", const std::string& name = {});

// "/streaming/v1/<service>/communities/<community>/channels/<channel>"
std::string media_path(const std::string& service, const MediaChannel& channel);

}  // namespace vostrel_e2e
