// Process entry of vostrel-server: runtime, logging, crypto provider, command line, run mode.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "common/heap.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "events/amqp.hpp"
#include "launch/cli.hpp"
#include "launch/config.hpp"
#include "server/src/api_mode.hpp"
#include "server/src/router_mode.hpp"
#include "server/src/standalone_mode.hpp"
#include "server/src/subscribe_mode.hpp"
#include "server/src/video_mode.hpp"
#include "server/src/voice_mode.hpp"

namespace asio = boost::asio;
using vostrel_common::Result;

namespace {

asio::awaitable<Result<void>> run_mode(vostrel_server::Commands command) {
  using namespace vostrel_server;
  if (auto* a = std::get_if<StandaloneArgs>(&command)) co_return co_await standalone_mode::run(std::move(*a));
  if (auto* a = std::get_if<RouterArgs>(&command)) co_return co_await router_mode::run(std::move(*a));
  if (auto* a = std::get_if<ApiArgs>(&command)) co_return co_await api_mode::run(std::move(*a));
  if (auto* a = std::get_if<SubscribeArgs>(&command)) co_return co_await subscribe_mode::run(std::move(*a));
  if (auto* a = std::get_if<VoiceArgs>(&command)) co_return co_await voice_mode::run(std::move(*a));
  co_return co_await video_mode::run(std::get<VideoArgs>(std::move(command)));
}

#ifdef VOSTREL_PGO_GENERATE
extern "C" void __gcov_dump();

// The instrumented build (VOSTREL_PGO=generate) writes its profile when stopped: SIGTERM, blocked
// in every thread, is taken by one of its own, which writes and ends the process.
void write_profile_on_sigterm() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([term] {
    int signal = 0;
    sigwait(&term, &signal);
    __gcov_dump();
    std::_Exit(0);
  }).detach();
}
#endif

// Steps of start-up that run before any mode; an exit status when the process ends here.
std::optional<int> start(const std::vector<std::string>& args, std::optional<vostrel_server::Cli>& cli) {
  vostrel_common::log::init();
  if (auto r = vostrel_server::config::install_crypto_provider(); !r) {
    std::fputs(r.error().report().c_str(), stderr);
    return 1;
  }
  auto parsed = vostrel_server::parse_cli(args);
  if (auto* exit = std::get_if<vostrel_server::CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  cli = std::get<vostrel_server::Cli>(std::move(parsed));
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef VOSTREL_PGO_GENERATE
  write_profile_on_sigterm();
#endif
  vostrel_common::heap::fix_thresholds();
  std::vector<std::string> args(argv, argv + argc);

  // Thread per core: one worker, with its own io_context, per CPU this process may run on.
  std::optional<vostrel_common::runtime::Workers> workers;
  try {
    workers.emplace(vostrel_common::runtime::available_cpus());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  vostrel_common::runtime::install(&*workers);
  auto stop_runtime = [&] {
    vostrel_common::runtime::install(nullptr);
    workers->stop();
    vostrel_events::amqp::stop_all_connection_threads();
    vostrel_common::log::flush();
  };

  std::optional<vostrel_server::Cli> cli;
  if (auto status = start(args, cli)) {
    stop_runtime();
    return *status;
  }
  // A busy server holds a descriptor per connection: allow as many as the hard limit does.
  vostrel_common::runtime::raise_open_file_limit();

  std::promise<Result<void>> done;
  asio::co_spawn(workers->executor(0), run_mode(std::move(cli->command)),
                 [&done](std::exception_ptr ep, Result<void> result) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       result = vostrel_common::fail(std::string("run mode ended abnormally: ") + e.what());
                     } catch (...) {
                       result = vostrel_common::fail("run mode ended abnormally");
                     }
                   }
                   done.set_value(std::move(result));
                 });
  Result<void> outcome = done.get_future().get();
  // The mode's end is the process's end: tasks still running are dropped with the runtime.
  stop_runtime();
  std::fflush(stdout);
  if (!outcome) {
    std::fputs(outcome.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}
