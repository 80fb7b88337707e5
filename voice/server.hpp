#pragma once
// The voice service: built from the configuration (from_config, which also starts the instance
// queue consumer), the listener of the `voice` run mode (run) and the session entry that an
// in-process dispatcher can use as well (serve_webtransport_request).

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "config/vostrel_config.hpp"
#include "media/service.hpp"
#include "net/webtransport/webtransport.hpp"
#include "voice/context.hpp"

namespace vostrel_voice {

using vostrel_media::BindAddress;

class VoiceServer {
 public:
  static boost::asio::awaitable<vostrel_common::Result<VoiceServer>> from_config(vostrel_config::VostrelConfig config);
  // Listens on the port of `bind` on all interfaces and serves every session on a task of its
  // own; returns only when the listener cannot be set up.
  static boost::asio::awaitable<vostrel_common::Result<void>> run(VoiceServer server, BindAddress bind);

  VoiceServerContext& context() { return context_; }

 private:
  explicit VoiceServer(VoiceServerContext context) : context_(std::move(context)) {}
  VoiceServerContext context_;
};

// "/streaming/v1/voice/communities/{communityId}/channels/{channelId}", exactly: the ids as
// UUID text or base62.
std::optional<std::pair<Uuid7, Uuid7>> parse_voice_path(std::string_view path);

boost::asio::awaitable<vostrel_common::Result<void>> serve_webtransport_request(
    vostrel_net::webtransport::SessionRequest request, VoiceServerContext context);

}  // namespace vostrel_voice
