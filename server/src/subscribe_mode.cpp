/*
 * Loads the configuration and bootstraps TLS, then builds the subscribe service and serves it on
 * args.bind; the config is moved into the service, so the prologue's copy must not be read after
 * that, and a failing step ends the mode.
 */
#include "server/src/subscribe_mode.hpp"

#include "server/src/prologue.hpp"
#include "subscribe/server.hpp"

namespace vostrel_server::subscribe_mode {

boost::asio::awaitable<vostrel_common::Result<void>> run(SubscribeArgs args) {
  auto prologue = mode_prologue(args.config);
  if (!prologue) co_return std::unexpected(prologue.error());
  auto server = co_await vostrel_subscribe::SubscribeServer::from_config(std::move(prologue->config));
  if (!server) co_return std::unexpected(std::move(server.error()));
  vostrel_subscribe::BindAddress bind{args.bind.to_string(), args.bind.port};
  // Built outside the co_await: GCC 12 frees a braced temporary there twice.
  auto serve = vostrel_subscribe::SubscribeServer::run(std::move(*server), std::move(bind));
  co_return co_await std::move(serve);
}

}  // namespace vostrel_server::subscribe_mode
