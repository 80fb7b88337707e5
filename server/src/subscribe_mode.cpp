#include "server/src/subscribe_mode.hpp"

#include "server/src/prologue.hpp"

namespace vostrel_server::subscribe_mode {

boost::asio::awaitable<vostrel_common::Result<void>> run(SubscribeArgs args) {
  auto prologue = mode_prologue(args.config);
  if (!prologue) co_return std::unexpected(prologue.error());
  // The service is built from prologue->config and run on args.bind once it exists.
  co_return std::unexpected(
      not_built("build subscribe service", "the WebTransport event subscription service"));
}

}  // namespace vostrel_server::subscribe_mode
