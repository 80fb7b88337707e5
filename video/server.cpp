/*
 * Builds the video service from its configuration and turns each session request into a running
 * connection, with the driver chosen by the request's path. from_config opens the shared media
 * context and adds the frame limits and one screenshare viewer registry. run hands that context to
 * the listener, which serves sessions through serve_webtransport_request. The viewer registry is
 * held by shared_ptr, so copies of the context reach the same one.
 */
#include "video/server.hpp"

#include "common/log.hpp"
#include "media/driver.hpp"
#include "video/path.hpp"
#include "video/screenshare/service.hpp"

namespace vostrel_video {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using vostrel_common::Result;

namespace {
constexpr std::string_view kVideoServerTarget = "vostrel_video::server";
}  // namespace

asio::awaitable<Result<VideoServer>> VideoServer::from_config(vostrel_config::VostrelConfig config) {
  // The options read config.video, so they are built before the config is moved into open_service
  // below.
  vostrel_media::ServiceOptions options{.kind = "video",
                                        .host = "videohost",
                                        .configured_instance_id = config.video.instance_id,
                                        .session_log_target = "vostrel_video::video::session_registry",
                                        .registry_log_target = "vostrel_video::connection_registry",
                                        .host_log_target = "vostrel_video::videohost",
                                        .log_target = std::string(kVideoServerTarget),
                                        .timings = vostrel_media::driver_timings(config.video.clocks)};
  auto context = co_await vostrel_media::open_service(std::move(config), std::move(options));
  if (!context) co_return std::unexpected(std::move(context.error()));
  co_return VideoServer(VideoServerContext{std::move(*context), FrameLimits{},
                                          std::make_shared<screenshare::ScreenshareViewerRegistry>()});
}

asio::awaitable<Result<void>> serve_webtransport_request(wt::SessionRequest request, VideoServerContext context) {
  auto accepted = co_await vostrel_media::accept_request(std::move(request), context, kVideoServerTarget);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  if (auto share = parse_screenshare_path(accepted->path)) {
    // Both kinds of screenshare path carry the two ids, so one generic visitor reads them from
    // whichever is held. It copies them out because the whole path is moved into the state next.
    const auto [community_id, channel_id] =
        std::visit([](const auto& p) { return std::pair{p.community_id, p.channel_id}; }, *share);
    screenshare::ScreenshareState state(std::move(*share), context.frame_limits);
    co_return co_await vostrel_media::run_connection_with_state<screenshare::ScreenshareService>(
        std::move(context), std::move(accepted->session_uri), std::move(accepted->session), community_id, channel_id,
        std::move(state));
  }
  // Reached only when the screenshare grammar refused the path. The session is already accepted
  // here, so a path of neither grammar ends it with the error below.
  auto ids = parse_video_path(accepted->path);
  if (!ids) co_return vostrel_common::fail("Could not extract path parameters");
  co_return co_await vostrel_media::run_connection<VideoService>(std::move(context), std::move(accepted->session_uri),
                                                                 std::move(accepted->session), ids->first,
                                                                 ids->second);
}

// Not a coroutine itself: it passes on listen's awaitable, after moving the context and the bind
// address into that call.
asio::awaitable<Result<void>> VideoServer::run(VideoServer server, BindAddress bind) {
  return vostrel_media::listen<VideoServerContext>(std::move(server.context_), std::move(bind), "video",
                                                   &serve_webtransport_request, kVideoServerTarget);
}

}  // namespace vostrel_video
