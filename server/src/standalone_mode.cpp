#include "server/src/standalone_mode.hpp"

#include "server/src/logging.hpp"
#include "server/src/prologue.hpp"

namespace vostrel_server::standalone_mode {

namespace {
constexpr std::string_view kTarget = "vostrel_server::standalone_mode";
}

boost::asio::awaitable<vostrel_common::Result<void>> run(StandaloneArgs args) {
  // Written before the configuration is read, so it shows even when the file is missing.
  logging::info(kTarget, debug_string(args));
  auto prologue = mode_prologue(args.config);
  if (!prologue) co_return std::unexpected(prologue.error());
  // The API service comes first: its migration and seeding must finish before the others open pools.
  co_return std::unexpected(not_built("build API service", "the REST API service"));
}

}  // namespace vostrel_server::standalone_mode
