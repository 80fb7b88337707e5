/*
 * Runs the API, subscribe, voice and video services in one process together with the edge that
 * fronts them. The services are built in order, the API is started as a task of its own, and the
 * edge is held back until that task has published its port and a TCP connection to it succeeds.
 * The task and the waiting coroutine meet in a shared ApiTask, whose atomics carry the port and
 * the running flag. The other three services hand their contexts straight to the WebTransport
 * dispatcher.
 */
#include "server/src/standalone_mode.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/server.hpp"
#include "api/routes.hpp"
#include "common/log.hpp"
#include "edge/edge_http.hpp"
#include "edge/edge_tasks.hpp"
#include "server/src/prologue.hpp"
#include "edge/wt_dispatch.hpp"
#include "subscribe/server.hpp"
#include "video/server.hpp"
#include "voice/server.hpp"

namespace vostrel_server::standalone_mode {

namespace {
namespace asio = boost::asio;
constexpr std::string_view kStandaloneTarget = "vostrel_server::standalone_mode";
// After this many failed connects, about 40 x 50 ms = 2 s of pauses, wait_for_api goes on only if
// the API task is still running.
constexpr int kReadinessAttempts = 40;
constexpr int kReadinessLimit = 1200;  // one minute
constexpr auto kReadinessPause = std::chrono::milliseconds(50);
}  // namespace

std::string api_bind(const vostrel_config::VostrelConfig& cfg) {
  return "127.0.0.1:" + std::to_string(cfg.standalone.api_port);
}

vostrel_common::Result<std::shared_ptr<const state::AppState>> build_app_state(
    const StandaloneArgs& args, const vostrel_config::VostrelConfig& cfg,
    std::optional<tls::Digest> leaf_cert_digest, std::string api_authority) {
  auto certs = config::read_certs(std::string(cfg.tls.cert_path()));
  if (!certs) return std::unexpected(std::move(certs.error()).context("load TLS identity"));
  state::AppState st;
  // Pins the first certificate of the file, which therefore has to be the leaf; further
  // certificates of a chain play no part in the check.
  st.http_client =
      state::build_http_client(std::make_shared<state::PinnedLeafVerifier>(std::move(certs->front())));
  st.api_upstream = std::move(api_authority);
  st.edge_args = args.edge;
  st.multipart_routes = vostrel_api::routes::multipart_routes();
  st.leaf_cert_digest = leaf_cert_digest;
  return std::make_shared<const state::AppState>(std::move(st));
}

asio::awaitable<vostrel_common::Result<std::string>> wait_for_api_listener(
    std::string bind, std::shared_ptr<const ApiTask> api) {
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 1; attempt <= kReadinessLimit; ++attempt) {
    // The port is stored before the task could end: read it first.
    const std::uint16_t port = api->port.load();
    if (port != 0) co_return "127.0.0.1:" + std::to_string(port);
    // A task that has ended will publish no port any more, so the rest of the minute is not waited
    // out.
    if (!api->running.load()) break;
    asio::steady_timer pause(executor, kReadinessPause);
    // as_tuple hands the timer's error back as a value, which is ignored: an early wake merely
    // brings the next look forward.
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return vostrel_common::fail(fmt::format("API server at {} did not become ready", bind));
}

asio::awaitable<vostrel_common::Result<void>> wait_for_api(std::string authority,
                                                          std::shared_ptr<const std::atomic<bool>> api_running) {
  auto executor = co_await asio::this_coro::executor;
  const auto colon = authority.rfind(':');
  const asio::ip::tcp::endpoint target(asio::ip::make_address(authority.substr(0, colon)),
                                       static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
  // Past the first 40 attempts the wait goes on only while the API service is still starting
  // (a slow build or broker), never after it has failed.
  for (int attempt = 1; attempt <= kReadinessLimit; ++attempt) {
    // Each attempt gets a fresh socket, so nothing carries over from a connect that failed.
    asio::ip::tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
      vostrel_common::log::info(kStandaloneTarget, "API server ready", {{"api_authority", authority}});
      co_return vostrel_common::Result<void>{};
    }
    // Failed attempts 1 to 39 are followed by another whatever the flag says. From attempt 40 on,
    // a null api_running or a false flag ends the wait, while a running task gets up to 1200
    // attempts.
    if (attempt >= kReadinessAttempts && !(api_running && api_running->load())) break;
    asio::steady_timer pause(executor, kReadinessPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return vostrel_common::fail(fmt::format("API server at {} did not become ready", authority));
}

asio::awaitable<vostrel_common::Result<void>> run(StandaloneArgs args) {
  // Written before the configuration is read, so it shows even when the file is missing.
  vostrel_common::log::info(kStandaloneTarget, debug_string(args));
  auto prologue = mode_prologue(args.config);
  if (!prologue) co_return std::unexpected(prologue.error());
  const auto& cfg = prologue->config;
  // The API service comes first: its migration and seeding must finish before the others open pools.
  auto api = co_await vostrel_api::server::ApiServer::from_config(cfg);
  if (!api) co_return std::unexpected(std::move(api.error()));
  auto subscribe = co_await vostrel_subscribe::SubscribeServer::from_config(cfg);
  if (!subscribe) co_return std::unexpected(std::move(subscribe.error()));
  auto voice = co_await vostrel_voice::VoiceServer::from_config(cfg);
  if (!voice) co_return std::unexpected(std::move(voice.error()));
  auto video = co_await vostrel_video::VideoServer::from_config(cfg);
  if (!video) co_return std::unexpected(std::move(video.error()));
  // No run call follows for these three servers: their contexts go to the dispatcher, and the
  // server objects stay in this coroutine's frame until it ends.
  wt_dispatch::Services services{subscribe->context(), voice->context(), video->context()};

  auto executor = co_await asio::this_coro::executor;
  // Nobody awaits the API task: its failure is logged, and before readiness it fails the wait.
  const std::string bind = api_bind(cfg);
  // Shared ownership, because the port callback and the completion handler each hold a copy and
  // can outlive this coroutine, for instance when it returns early with an error while the API
  // task is still going.
  auto api_task = std::make_shared<ApiTask>();
  asio::co_spawn(executor,
                 vostrel_api::server::ApiServer::run(
                     std::move(*api), bind, [api_task](std::uint16_t port) { api_task->port.store(port); }),
                 [api_task](std::exception_ptr ep, vostrel_common::Result<void> result) {
                   // Cleared first and however the task ended, so that both wait loops can see the
                   // stop and quit.
                   api_task->running.store(false);
                   if (ep) {
                     vostrel_common::log::error(kStandaloneTarget, "API server failed",
                                                {{"error", "task ended abnormally"}});
                   } else if (!result) {
                     vostrel_common::log::error(kStandaloneTarget, "API server failed",
                                                {{"error", result.error().message()}});
                   }
                 });
  auto authority = co_await wait_for_api_listener(bind, api_task);
  if (!authority) co_return std::unexpected(std::move(authority.error()));
  // The same flag, seen as the readiness probe's "still running".
  std::shared_ptr<const std::atomic<bool>> api_running(api_task, &api_task->running);
  auto ready = co_await wait_for_api(*authority, api_running);
  if (!ready) co_return std::unexpected(std::move(ready.error()));

  auto identity = vostrel_net::webtransport::TlsIdentity::load_pem_files(cfg.tls.cert_path(), cfg.tls.key_path());
  if (!identity) {
    co_return std::unexpected(vostrel_common::ErrorChain(identity.error().message()).context("load TLS identity"));
  }
  auto tls_server = config::build_tls_server_config(cfg);
  if (!tls_server) co_return std::unexpected(tls_server.error());
  // Passes on the very address that was probed. The string is moved out of authority, so it must
  // not be read below.
  auto state = build_app_state(args, cfg, prologue->leaf_cert_digest, std::move(*authority));
  if (!state) co_return std::unexpected(state.error());

  std::vector<edge_tasks::Task> tasks;
  tasks.push_back(http::run_http_redirect(*state));
  tasks.push_back(http::run_https_proxy(*state, std::move(*tls_server)));
  tasks.push_back(wt_dispatch::run_wt_dispatch(std::move(*identity), args.edge.https_bind, std::move(services)));
  co_return co_await edge_tasks::supervise(std::move(tasks),
                                           {kStandaloneTarget, "server task failed", "server task panicked"});
}

}  // namespace vostrel_server::standalone_mode
