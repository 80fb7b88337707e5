/*
 * Assembles the edge that stands in front of separately run services and keeps its listeners
 * going. The prologue supplies the configuration and the certificate digest, build_edge turns them
 * into an Edge, and the redirect, the HTTPS proxy and the WebTransport relay then work from its
 * one AppState. What build_edge checks comes before the first listener task is created, so a bad
 * option or certificate file stops the mode early.
 */
#include "server/src/router_mode.hpp"

#include <boost/asio/this_coro.hpp>

#include "api/routes.hpp"
#include "common/log.hpp"
#include "edge/edge_http.hpp"
#include "edge/edge_tasks.hpp"
#include "server/src/prologue.hpp"
#include "edge/wt_relay.hpp"
#include "net/webtransport/session_limits.hpp"

namespace vostrel_server::router_mode {

namespace {
constexpr std::string_view kRouterTarget = "vostrel_server::router_mode";
}

vostrel_common::Result<Edge> build_edge(const RouterArgs& args, const vostrel_config::VostrelConfig& cfg,
                                        std::optional<tls::Digest> leaf_cert_digest,
                                        boost::asio::any_io_executor executor) {
  state::AppState st;
  std::pair<const char*, const std::string*> hosts[] = {{"--api-host", &args.api_host},
                                                        {"--subscribe-host", &args.subscribe_host},
                                                        {"--voice-host", &args.voice_host},
                                                        {"--video-host", &args.video_host}};
  // Parallel to hosts: entry i here receives the parsed value of entry i there, so a new upstream
  // needs the same position in both arrays and a higher bound in the loop. With a bad
  // --voice-host, i is 2 and the error names that option.
  std::string* upstreams[] = {&st.api_upstream, &st.subscribe_upstream, &st.voice_upstream,
                              &st.video_upstream};
  for (size_t i = 0; i < 4; ++i) {
    auto authority = config::parse_host_port(*hosts[i].second);
    if (!authority) return std::unexpected(std::move(authority.error()).context(hosts[i].first));
    *upstreams[i] = std::move(*authority);
  }
  // The relay's QUIC identity: the same files as the proxy's.
  auto identity = vostrel_net::webtransport::TlsIdentity::load_pem_files(cfg.tls.cert_path(), cfg.tls.key_path());
  if (!identity) {
    return std::unexpected(vostrel_common::ErrorChain(identity.error().message()).context("load TLS identity"));
  }
  auto server = config::build_tls_server_config(cfg);
  if (!server) return std::unexpected(server.error());
  // The backends present self-signed development certificates: encrypted, not authenticated.
  st.http_client = state::build_http_client(std::make_shared<state::NoVerifier>());
  auto wt_client = state::create_wt_client(std::move(executor), state::build_wt_client_config());
  if (!wt_client) return std::unexpected(std::move(wt_client.error()));
  st.wt_client = std::move(*wt_client);
  st.edge_args = args.edge;
  st.multipart_routes = vostrel_api::routes::multipart_routes();
  st.leaf_cert_digest = leaf_cert_digest;
  // From here on the state is const and shared by the tasks, so each field has to be set before
  // this line.
  return Edge{std::make_shared<const state::AppState>(std::move(st)), std::move(*server), std::move(*identity)};
}

boost::asio::awaitable<vostrel_common::Result<void>> run(RouterArgs args) {
  vostrel_common::log::info(kRouterTarget, debug_string(args));
  auto prologue = mode_prologue(args.config);
  if (!prologue) co_return std::unexpected(prologue.error());
  auto edge = build_edge(args, prologue->config, prologue->leaf_cert_digest, co_await boost::asio::this_coro::executor);
  if (!edge) co_return std::unexpected(edge.error());
  std::vector<edge_tasks::Task> tasks;
  tasks.push_back(http::run_http_redirect(edge->state));
  tasks.push_back(http::run_https_proxy(edge->state, edge->tls_server));
  auto limits = vostrel_net::webtransport::session_limits(prologue->config.webtransport,
                                                         vostrel_net::webtransport::ListenerPlace::edge);
  // The relay takes the identity over, so edge->identity must not be used after this line, whereas
  // the state pointer stays shared with the tasks above.
  tasks.push_back(wt_relay::run_wt_proxy(std::move(edge->identity), edge->state, std::move(limits)));
  co_return co_await edge_tasks::supervise(std::move(tasks),
                                           {kRouterTarget, "router task failed", "router task panicked"});
}

}  // namespace vostrel_server::router_mode
