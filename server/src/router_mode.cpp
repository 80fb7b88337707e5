#include "server/src/router_mode.hpp"

#include "common/log.hpp"
#include "server/src/prologue.hpp"

namespace vostrel_server::router_mode {

namespace {
constexpr std::string_view kTarget = "vostrel_server::router_mode";
}

vostrel_common::Result<Edge> build_edge(const RouterArgs& args, const vostrel_config::VostrelConfig& cfg,
                                        std::optional<tls::Digest> leaf_cert_digest) {
  state::AppState st;
  std::pair<const char*, const std::string*> hosts[] = {{"--api-host", &args.api_host},
                                                        {"--subscribe-host", &args.subscribe_host},
                                                        {"--voice-host", &args.voice_host},
                                                        {"--video-host", &args.video_host}};
  std::string* upstreams[] = {&st.api_upstream, &st.subscribe_upstream, &st.voice_upstream,
                              &st.video_upstream};
  for (size_t i = 0; i < 4; ++i) {
    auto authority = config::parse_host_port(*hosts[i].second);
    if (!authority) return std::unexpected(std::move(authority.error()).context(hosts[i].first));
    *upstreams[i] = std::move(*authority);
  }
  // The relay's QUIC identity: the same files, checked here so a bad file stops the start.
  auto certs = config::read_certs(std::string(cfg.tls.cert_path()));
  if (!certs) return std::unexpected(std::move(certs.error()).context("load TLS identity"));
  auto key = config::read_key(std::string(cfg.tls.key_path()));
  if (!key) return std::unexpected(std::move(key.error()).context("load TLS identity"));
  auto server = config::build_tls_server_config(cfg);
  if (!server) return std::unexpected(server.error());
  // The backends present self-signed development certificates: encrypted, not authenticated.
  st.http_client = state::build_http_client(std::make_shared<state::NoVerifier>());
  // st.wt_client: the endpoint needs the runtime's executor; state::create_wt_client makes it.
  st.edge_args = args.edge;
  st.leaf_cert_digest = leaf_cert_digest;
  return Edge{std::make_shared<const state::AppState>(std::move(st)), std::move(*server)};
}

boost::asio::awaitable<vostrel_common::Result<void>> run(RouterArgs args) {
  vostrel_common::log::info(kTarget, debug_string(args));
  auto prologue = mode_prologue(args.config);
  if (!prologue) co_return std::unexpected(prologue.error());
  auto edge = build_edge(args, prologue->config, prologue->leaf_cert_digest);
  if (!edge) co_return std::unexpected(edge.error());
  co_return std::unexpected(
      not_built("start edge tasks", "the edge (HTTP redirect, HTTPS proxy and WebTransport relay)"));
}

}  // namespace vostrel_server::router_mode
