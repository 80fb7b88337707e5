#include "voice/server.hpp"

#include <vector>

#include "auth/rbac.hpp"
#include "auth/streaming_auth.hpp"
#include "common/log.hpp"
#include "media/driver.hpp"

namespace vostrel_voice {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using vostrel_common::Result;

namespace {
constexpr std::string_view kTarget = "vostrel_voice::server";
}  // namespace

std::optional<std::pair<Uuid7, Uuid7>> parse_voice_path(std::string_view path) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() != 8 || !segments[0].empty() || segments[1] != "streaming" || segments[2] != "v1" ||
      segments[3] != "voice" || segments[4] != "communities" || segments[6] != "channels") {
    return std::nullopt;
  }
  auto community = vostrel_auth::rbac::parse_uuid_id_wire(segments[5]);
  auto channel = vostrel_auth::rbac::parse_uuid_id_wire(segments[7]);
  if (!community || !channel) return std::nullopt;
  return std::pair{*community, *channel};
}

asio::awaitable<Result<VoiceServer>> VoiceServer::from_config(vostrel_config::VostrelConfig config) {
  vostrel_media::ServiceOptions options{.kind = "voice",
                                        .host = "voicehost",
                                        .configured_instance_id = config.voice.instance_id,
                                        .session_log_target = "vostrel_voice::session_registry",
                                        .registry_log_target = "vostrel_voice::connection_registry",
                                        .host_log_target = "vostrel_voice::voicehost",
                                        .log_target = std::string(kTarget),
                                        .timings = vostrel_media::driver_timings(config.voice.clocks)};
  auto context = co_await vostrel_media::open_service(std::move(config), std::move(options));
  if (!context) co_return std::unexpected(std::move(context.error()));
  co_return VoiceServer(std::move(*context));
}

asio::awaitable<Result<void>> serve_webtransport_request(wt::SessionRequest request, VoiceServerContext context) {
  std::string path = request.path();
  std::string session_uri =
      vostrel_auth::streaming_auth::webtransport_session_uri_from_request(context.config, request.authority(), path);
  vostrel_common::log::info(kTarget, "accepted WebTransport request", {{"path", path}, {"session_uri", session_uri}});
  auto session = co_await request.accept();
  if (!session) co_return std::unexpected(vostrel_media::chain(session.error(), "accept WebTransport connection"));
  auto ids = parse_voice_path(path);
  if (!ids) co_return vostrel_common::fail("Could not extract path parameters");
  co_return co_await vostrel_media::run_connection<VoiceService>(std::move(context), std::move(session_uri),
                                                                 std::move(*session), ids->first, ids->second);
}

asio::awaitable<Result<void>> VoiceServer::run(VoiceServer server, BindAddress bind) {
  return vostrel_media::listen<VoiceServerContext>(std::move(server.context_), std::move(bind), "voice",
                                                   &serve_webtransport_request, kTarget);
}

}  // namespace vostrel_voice
