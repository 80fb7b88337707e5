/*
 * Serves voice as a mode of its own: the config that mode_prologue yields builds a VoiceServer,
 * which then runs on the bind address given in the arguments.
 */
#include "server/src/voice_mode.hpp"

#include "server/src/prologue.hpp"
#include "voice/server.hpp"

namespace vostrel_server::voice_mode {

boost::asio::awaitable<vostrel_common::Result<void>> run(VoiceArgs args) {
  auto prologue = mode_prologue(args.config);
  if (!prologue) co_return std::unexpected(prologue.error());
  auto server = co_await vostrel_voice::VoiceServer::from_config(std::move(prologue->config));
  // A failed setup ends here with the server's own error, before run is called.
  if (!server) co_return std::unexpected(std::move(server.error()));
  vostrel_voice::BindAddress bind{args.bind.to_string(), args.bind.port};
  // Built outside the co_await: GCC 12 frees a braced temporary there twice.
  auto serve = vostrel_voice::VoiceServer::run(std::move(*server), std::move(bind));
  co_return co_await std::move(serve);
}

}  // namespace vostrel_server::voice_mode
