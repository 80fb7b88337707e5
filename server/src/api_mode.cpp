#include "server/src/api_mode.hpp"

#include "server/src/prologue.hpp"

namespace vostrel_server::api_mode {

boost::asio::awaitable<vostrel_common::Result<void>> run(ApiArgs args) {
  auto prologue = mode_prologue(args.config);
  if (!prologue) co_return std::unexpected(prologue.error());
  // The service is built from prologue->config and run on args.bind once it exists.
  co_return std::unexpected(not_built("build API service", "the REST API service"));
}

}  // namespace vostrel_server::api_mode
