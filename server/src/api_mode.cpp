/*
 * Loads the configuration and bootstraps TLS, then builds the API server from the resulting config
 * and serves it on args.bind; the first step that fails ends the mode with its error.
 */
#include "server/src/api_mode.hpp"

#include "api/server.hpp"
#include "server/src/prologue.hpp"

namespace vostrel_server::api_mode {

boost::asio::awaitable<vostrel_common::Result<void>> run(ApiArgs args) {
  auto prologue = mode_prologue(args.config);
  if (!prologue) co_return std::unexpected(prologue.error());
  auto server = co_await vostrel_api::server::ApiServer::from_config(std::move(prologue->config));
  if (!server) co_return std::unexpected(std::move(server.error()));
  co_return co_await vostrel_api::server::ApiServer::run(std::move(*server), args.bind.to_string());
}

}  // namespace vostrel_server::api_mode
