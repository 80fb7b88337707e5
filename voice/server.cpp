/*
 * Ties the voice service to the shared media code. from_config opens the service context, and run
 * gives that context to the listener along with serve_webtransport_request as the handler for
 * sessions. The handler accepts the request, takes the two ids from its path and leaves the
 * connection to the shared driver, run with VoiceService.
 */
#include "voice/server.hpp"

#include "common/log.hpp"
#include "media/driver.hpp"
#include "media/path.hpp"

namespace vostrel_voice {

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using vostrel_common::Result;

namespace {
constexpr std::string_view kVoiceServerTarget = "vostrel_voice::server";
}  // namespace

std::optional<std::pair<Uuid7, Uuid7>> parse_voice_path(std::string_view path) {
  return vostrel_media::parse_channel_path(path, "voice");
}

asio::awaitable<Result<VoiceServer>> VoiceServer::from_config(vostrel_config::VostrelConfig config) {
  // The options must be complete before open_service is called, because they read the instance id
  // and clocks from config, which is moved away in that call.
  vostrel_media::ServiceOptions options{.kind = "voice",
                                        .host = "voicehost",
                                        .configured_instance_id = config.voice.instance_id,
                                        .session_log_target = "vostrel_voice::session_registry",
                                        .registry_log_target = "vostrel_voice::connection_registry",
                                        .host_log_target = "vostrel_voice::voicehost",
                                        .log_target = std::string(kVoiceServerTarget),
                                        .timings = vostrel_media::driver_timings(config.voice.clocks)};
  auto context = co_await vostrel_media::open_service(std::move(config), std::move(options));
  if (!context) co_return std::unexpected(std::move(context.error()));
  co_return VoiceServer(std::move(*context));
}

// The context is taken by value, so it belongs to this session's coroutine. accept_request has to
// use it before it is moved into run_connection.
asio::awaitable<Result<void>> serve_webtransport_request(wt::SessionRequest request, VoiceServerContext context) {
  auto accepted = co_await vostrel_media::accept_request(std::move(request), context, kVoiceServerTarget);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  // The path is known only from the accepted request, so a path that does not match is found after
  // the accept and ends the session's task with an error.
  auto ids = parse_voice_path(accepted->path);
  if (!ids) co_return vostrel_common::fail("Could not extract path parameters");
  co_return co_await vostrel_media::run_connection<VoiceService>(std::move(context), std::move(accepted->session_uri),
                                                                 std::move(accepted->session), ids->first,
                                                                 ids->second);
}

// Takes the server by value because its context is moved into the listener; the caller gives the
// server up.
asio::awaitable<Result<void>> VoiceServer::run(VoiceServer server, BindAddress bind) {
  return vostrel_media::listen<VoiceServerContext>(std::move(server.context_), std::move(bind), "voice",
                                                   &serve_webtransport_request, kVoiceServerTarget);
}

}  // namespace vostrel_voice
