#include "server/src/standalone_mode.hpp"

#include "api/server.hpp"
#include "common/log.hpp"
#include "server/src/prologue.hpp"

namespace vostrel_server::standalone_mode {

namespace {
constexpr std::string_view kTarget = "vostrel_server::standalone_mode";
}

vostrel_common::Result<std::shared_ptr<const state::AppState>> build_app_state(
    const StandaloneArgs& args, const vostrel_config::VostrelConfig& cfg,
    std::optional<tls::Digest> leaf_cert_digest) {
  auto certs = config::read_certs(std::string(cfg.tls.cert_path()));
  if (!certs) return std::unexpected(std::move(certs.error()).context("load TLS identity"));
  state::AppState st;
  st.http_client =
      state::build_http_client(std::make_shared<state::PinnedLeafVerifier>(std::move(certs->front())));
  st.api_upstream = kApiAuthority;
  st.edge_args = args.edge;
  st.leaf_cert_digest = leaf_cert_digest;
  return std::make_shared<const state::AppState>(std::move(st));
}

boost::asio::awaitable<vostrel_common::Result<void>> run(StandaloneArgs args) {
  // Written before the configuration is read, so it shows even when the file is missing.
  vostrel_common::log::info(kTarget, debug_string(args));
  auto prologue = mode_prologue(args.config);
  if (!prologue) co_return std::unexpected(prologue.error());
  // The API service comes first: its migration and seeding must finish before the others open pools.
  auto api = co_await vostrel_api::server::ApiServer::from_config(prologue->config);
  if (!api) co_return std::unexpected(std::move(api.error()));
  co_return std::unexpected(not_built("build subscribe service", "the WebTransport event subscription service"));
}

}  // namespace vostrel_server::standalone_mode
