// Hostile clients against a running server: silent and oversize unauthenticated WebTransport
// sessions and silent TLS connections, all at once, while the server process's resident memory is
// sampled. Prints the memory before, at the peak and after they are gone, how the sessions ended,
// and whether the peak stayed under 300 MiB above the baseline and the memory came back within
// 10 % of it (exit status 1 otherwise).
//   bench_unauthenticated_load --port P --pid PID [--silent 2000] [--oversize 1000] [--tls 100]
//                              [--sources 16] [--settle-seconds 10] [--in-flight 64]
// The WebTransport sessions go to /streaming/v1/events at UDP port P from `--sources` loopback
// addresses (127.0.0.2 and up), so that the per-address cap does not turn them away; the TLS
// connections go to TCP port P and say nothing after the handshake.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/webtransport/webtransport.hpp"

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;
using namespace std::chrono_literals;

namespace {

struct Options {
  int port = 0;
  int pid = 0;
  int silent = 2000;
  int oversize = 1000;
  int tls = 100;
  int sources = 16;
  int settle_seconds = 10;
  int in_flight = 64;  // handshakes at once: a burst beyond the server's accept queue is dropped there
};

// Resident memory in KiB: the whole, and its anonymous and file-backed parts (code pages touched
// for the first time by the load count in the latter).
struct Resident {
  long total = -1;
  long anon = -1;
  long file = -1;
};

Resident resident(int pid) {
  Resident r;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    auto field = [&](const char* name, long& out) {
      const std::size_t n = std::strlen(name);
      if (line.compare(0, n, name) == 0) out = std::strtol(line.c_str() + n, nullptr, 10);
    };
    field("VmRSS:", r.total);
    field("RssAnon:", r.anon);
    field("RssFile:", r.file);
  }
  return r;
}

long rss_kib(int pid) { return resident(pid).total; }

struct Tally {
  std::atomic<int> opened{0};
  std::atomic<int> refused{0};  // the connection attempt failed
  std::atomic<int> ended{0};
  std::atomic<int> in_flight{0};
  std::mutex mutex;
  std::map<std::string, int> endings;  // how the sessions ended, by description
  void end(const std::string& how) {
    std::lock_guard lock(mutex);
    ++endings[how];
    ++ended;
  }
};

std::string describe(const wt::Error& e) {
  if (e.kind == wt::ErrorKind::session_closed) return "closed by the server: " + std::to_string(e.code) + " " + e.reason;
  return e.message().substr(0, 60);
}

// One unauthenticated session: silent, or announcing a 1 MiB message and sending 256 KiB of it.
asio::awaitable<void> hostile_session(wt::ClientEndpoint& endpoint, std::string url, bool oversize,
                                      std::shared_ptr<Tally> tally) {
  auto session = co_await endpoint.connect(url);
  --tally->in_flight;
  if (!session) {
    ++tally->refused;
    std::lock_guard lock(tally->mutex);
    ++tally->endings["not opened: " + session.error().message().substr(0, 60)];
    co_return;
  }
  ++tally->opened;
  if (oversize) {
    auto stream = co_await session->open_bi();
    if (stream) {
      std::string bytes = std::string("\x80\x80\x40", 3) + std::string(256 * 1024, 'x');
      (void)co_await stream->send.write(std::string_view(bytes));
    }
  }
  tally->end(describe(co_await session->closed()));
}

asio::awaitable<void> silent_tls(asio::ssl::context& tls, int port, std::vector<std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>>>& held,
                                 std::mutex& held_mutex, std::atomic<int>& connected) {
  auto stream = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(co_await asio::this_coro::executor, tls);
  asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  auto [ec] = co_await stream->next_layer().async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  ++connected;
  std::lock_guard lock(held_mutex);
  held.push_back(std::move(stream));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--port") o.port = v;
    else if (k == "--pid") o.pid = v;
    else if (k == "--silent") o.silent = v;
    else if (k == "--oversize") o.oversize = v;
    else if (k == "--tls") o.tls = v;
    else if (k == "--sources") o.sources = v;
    else if (k == "--settle-seconds") o.settle_seconds = v;
    else if (k == "--in-flight") o.in_flight = v;
  }
  if (o.port == 0 || o.pid == 0) {
    std::fprintf(stderr, "usage: %s --port P --pid PID [--silent N] [--oversize N] [--tls N] [--sources N]\n", argv[0]);
    return 2;
  }
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });

  std::atomic<long> peak{0};
  std::atomic<bool> sampling{true};
  const Resident before_parts = resident(o.pid);
  const long before = before_parts.total;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), rss_kib(o.pid));
      std::this_thread::sleep_for(50ms);
    }
  });

  std::vector<std::unique_ptr<wt::ClientEndpoint>> endpoints;
  for (int i = 0; i < o.sources; ++i) {
    wt::ClientConfig config;
    config.bind_address = "127.0.0." + std::to_string(2 + i);
    config.verification = wt::CertificateVerification::none();
    auto endpoint = wt::ClientEndpoint::create(ctx.get_executor(), config);
    if (!endpoint) {
      std::fprintf(stderr, "client endpoint on %s: %s\n", config.bind_address.c_str(), endpoint.error().message().c_str());
      return 2;
    }
    endpoints.push_back(std::make_unique<wt::ClientEndpoint>(std::move(*endpoint)));
  }
  const auto start = std::chrono::steady_clock::now();
  auto tally = std::make_shared<Tally>();
  const std::string url = "https://127.0.0.1:" + std::to_string(o.port) + "/streaming/v1/events";
  const int total = o.silent + o.oversize;
  for (int i = 0; i < total; ++i) {
    while (tally->in_flight.load() >= o.in_flight) std::this_thread::sleep_for(1ms);
    ++tally->in_flight;
    asio::co_spawn(ctx, hostile_session(*endpoints[static_cast<std::size_t>(i % o.sources)], url, i % 3 == 2 && i / 3 < o.oversize,
                                        tally),
                   asio::detached);
  }
  const double open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_none);
  std::vector<std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>>> held;
  std::mutex held_mutex;
  std::atomic<int> tls_connected{0};
  for (int i = 0; i < o.tls; ++i) asio::co_spawn(ctx, silent_tls(tls, o.port, held, held_mutex, tls_connected), asio::detached);

  // Every session opened (or turned away) and the TLS connections up: the peak is there. The TLS
  // connections go first; the sessions go when the server's deadline closes them.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (tally->opened + tally->refused < total && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100ms);
  const double all_open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(1s);
  {
    std::lock_guard lock(held_mutex);
    for (auto& s : held) {
      boost::system::error_code ec;
      s->lowest_layer().close(ec);
    }
    held.clear();
  }
  // Until every session has ended (closed by the server) or a minute has passed.
  while (tally->ended + tally->refused < total && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100ms);
  const double all_ended_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  endpoints.clear();
  std::this_thread::sleep_for(std::chrono::seconds(o.settle_seconds));
  sampling = false;
  sampler.join();
  const Resident after_parts = resident(o.pid);
  const long after = after_parts.total;
  work.reset();
  ctx.stop();
  for (auto& t : threads) t.join();

  std::printf("sessions: %d silent and %d oversize from %d addresses; opened %d, not opened %d, ended %d\n", o.silent,
              o.oversize, o.sources, tally->opened.load(), tally->refused.load(), tally->ended.load());
  for (const auto& [how, n] : tally->endings) std::printf("  %6d  %s\n", n, how.c_str());
  std::printf("silent TLS connections: %d of %d\n", tls_connected.load(), o.tls);
  std::printf("all started after %.1f s, open after %.1f s, ended after %.1f s\n", open_seconds, all_open_seconds,
              all_ended_seconds);
  const double mib = 1024.0;
  std::printf("server resident memory: before %.1f MiB, peak %.1f MiB (+%.1f), after %.1f MiB (%+.1f %%)\n", before / mib,
              peak / mib, (peak - before) / mib, after / mib, 100.0 * (after - before) / before);
  std::printf("  anonymous: before %.1f MiB, after %.1f MiB (%+.1f %%); file-backed: before %.1f MiB, after %.1f MiB (%+.1f MiB)\n",
              before_parts.anon / mib, after_parts.anon / mib, 100.0 * (after_parts.anon - before_parts.anon) / before_parts.anon,
              before_parts.file / mib, after_parts.file / mib, (after_parts.file - before_parts.file) / mib);
  // Code first run by the load stays resident as file-backed pages (clean, shared with the page
  // cache); what the sessions left behind is the growth of the anonymous part.
  const long anon_growth = after_parts.anon - before_parts.anon;
  std::printf("  anonymous growth %+.1f MiB, %+.1f %% of the baseline (within 10 %%: %s)\n", anon_growth / mib, 100.0 * anon_growth / before,
              anon_growth <= before * 0.10 ? "yes" : "NO");
  const bool peak_ok = peak - before < 300 * 1024;
  const bool after_ok = after <= before * 1.10;
  std::printf("peak under baseline + 300 MiB: %s; after within 10 %% of baseline: %s\n", peak_ok ? "yes" : "NO",
              after_ok ? "yes" : "NO");
  return peak_ok && after_ok ? 0 : 1;
}
