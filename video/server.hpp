#pragma once
// The video process's service: built from the configuration (from_config, which also starts the
// instance queue consumer), the listener of the `video` run mode (run) and the session entry
// that routes a session by its path to the video or the screenshare driver, which an in-process
// dispatcher can use as well (serve_webtransport_request).

#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "config/vostrel_config.hpp"
#include "media/service.hpp"
#include "net/webtransport/webtransport.hpp"
#include "video/context.hpp"

namespace vostrel_video {

using vostrel_media::BindAddress;

class VideoServer {
 public:
  static boost::asio::awaitable<vostrel_common::Result<VideoServer>> from_config(vostrel_config::VostrelConfig config);
  // Listens on the port of `bind` on all interfaces and serves every session on a task of its
  // own; returns only when the listener cannot be set up.
  static boost::asio::awaitable<vostrel_common::Result<void>> run(VideoServer server, BindAddress bind);

  VideoServerContext& context() { return context_; }

 private:
  explicit VideoServer(VideoServerContext context) : context_(std::move(context)) {}
  VideoServerContext context_;
};

boost::asio::awaitable<vostrel_common::Result<void>> serve_webtransport_request(
    vostrel_net::webtransport::SessionRequest request, VideoServerContext context);

}  // namespace vostrel_video
