// Loopback throughput of the WebTransport stack with the project's own client: datagrams
// echoed per second at 1, 10 and 100 sessions (server on one loop per CPU, at most 4), bulk stream throughput, handshakes per second,
// and a plain UDP echo with recvmmsg/sendmmsg as the floor to compare against. The server's CPU
// time per session set-up is reported beside that of ngtcp2's example server `gtlsserver`
// answering the same client's handshakes. `BM_SignalParkAndWake` is the cost of one wait that
// parks and is rung, the unit of every stream and datagram wait.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "common/signal.hpp"
#include "net/webtransport/tests/test_cert.hpp"
#include "net/webtransport/webtransport.hpp"

namespace asio = boost::asio;
namespace wt = vostrel_net::webtransport;

namespace {

// One io_context on its own thread, named so that a profile tells the server's loops from the client's.
struct Loop {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread thread;
  explicit Loop(const char* name) : thread([this, name] {
    ::pthread_setname_np(::pthread_self(), name);
    ctx.run();
  }) {}
  ~Loop() {
    work.reset();
    ctx.stop();
    thread.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(ctx, std::move(a), asio::use_future).get();
  }
};

asio::awaitable<void> echo_session(wt::Session s) {
  std::array<std::uint8_t, 2048> buf;
  for (;;) {
    auto n = co_await s.receive_datagram(buf);
    if (!n) co_return;
    (void)s.send_datagram(std::span<const std::uint8_t>(buf.data(), *n));
  }
}

asio::awaitable<void> drain_streams(wt::Session s) {
  for (;;) {
    auto bi = co_await s.accept_bi();
    if (!bi) co_return;
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      auto n = co_await bi->recv.read(buf);
      if (!n || *n == 0) break;
    }
    (void)co_await bi->send.write("done");
    (void)bi->send.finish();
  }
}

asio::awaitable<void> serve(wt::IncomingSession in) {
  auto req = co_await in.request();
  if (!req) co_return;
  auto s = co_await req->accept();
  if (!s) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, echo_session(*s), asio::detached);
  co_await drain_streams(*s);
}

// A session is served on the loop whose socket received it, as the server's runtime does.
asio::awaitable<void> accept_loop(wt::ServerEndpoint* server) {
  for (;;) {
    auto in = co_await server->accept();
    if (!in) co_return;
    auto ex = in->executor();
    asio::co_spawn(ex, serve(std::move(*in)), asio::detached);
  }
}

// The server on `server_loops` loops with one socket each (the first is `server_loop`); the
// client on one loop with `client_sockets` endpoints, each its own UDP socket, so that the
// kernel spreads their sessions over the server's sockets.
struct Rig {
  Loop server_loop{"wt-server"};
  std::vector<std::unique_ptr<Loop>> more_server_loops;
  Loop client_loop{"wt-client"};
  std::optional<wt::ServerEndpoint> server;
  std::optional<wt::ClientEndpoint> client;
  std::vector<wt::ClientEndpoint> more_clients;
  std::string url;

  explicit Rig(unsigned server_loops = 1, unsigned client_sockets = 1) {
    auto cert = wt::testing::make_test_certificate();
    wt::ServerConfig sc;
    sc.identity = {cert.certificate_pem, cert.private_key_pem};
    std::vector<asio::any_io_executor> executors{server_loop.ctx.get_executor()};
    for (unsigned i = 1; i < server_loops; ++i) {
      more_server_loops.push_back(std::make_unique<Loop>("wt-server"));
      executors.push_back(more_server_loops.back()->ctx.get_executor());
    }
    server.emplace(std::move(*wt::ServerEndpoint::create(executors, sc)));
    asio::co_spawn(server_loop.ctx, accept_loop(&*server), asio::detached);
    client.emplace(std::move(*wt::ClientEndpoint::create(client_loop.ctx.get_executor(), wt::ClientConfig{})));
    for (unsigned i = 1; i < client_sockets; ++i)
      more_clients.push_back(std::move(*wt::ClientEndpoint::create(client_loop.ctx.get_executor(), wt::ClientConfig{})));
    url = "https://127.0.0.1:" + std::to_string(server->port()) + "/bench";
  }
  // The client endpoint for the i-th session.
  wt::ClientEndpoint& client_for(std::size_t i) {
    const std::size_t k = i % (more_clients.size() + 1);
    return k == 0 ? *client : more_clients[k - 1];
  }
  ~Rig() {
    asio::post(server_loop.ctx, [this] { server->close(); });
    asio::post(client_loop.ctx, [this] {
      client->close();
      for (auto& c : more_clients) c.close();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

// The server's loops for the datagram benchmark: one per CPU this process may run on, at most 4.
unsigned server_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
  return std::clamp(cpus, 1u, 4u);
}

asio::awaitable<void> count_datagrams(wt::Session s, std::atomic<std::uint64_t>* received) {
  std::array<std::uint8_t, 2048> buf;
  for (;;) {
    auto n = co_await s.receive_datagram(buf);
    if (!n) co_return;
    received->fetch_add(1, std::memory_order_relaxed);
  }
}

void BM_DatagramEcho(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  Rig rig(server_workers(), 8);
  std::vector<wt::Session> list;
  for (int i = 0; i < sessions; ++i) {
    auto s = rig.client_loop.run(rig.client_for(static_cast<std::size_t>(i)).connect(rig.url));
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    list.push_back(*s);
  }
  std::atomic<std::uint64_t> received{0};
  for (auto& s : list) asio::co_spawn(rig.client_loop.ctx, count_datagrams(s, &received), asio::detached);
  const int burst = 16;
  std::array<std::uint8_t, 64> payload{};
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::uint64_t before = received.load();
    rig.client_loop.run([&]() -> asio::awaitable<void> {
      for (auto& s : list) {
        for (int k = 0; k < burst; ++k) (void)s.send_datagram(payload);
      }
      asio::steady_timer t(co_await asio::this_coro::executor);
      std::uint64_t want = before + static_cast<std::uint64_t>(sessions) * burst;
      for (int spin = 0; spin < 200 && received.load() < want; ++spin) {
        t.expires_after(std::chrono::microseconds(200));
        co_await t.async_wait(asio::use_awaitable);
      }
    }());
    total += received.load() - before;
  }
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["echoed_share"] =
      static_cast<double>(total) / static_cast<double>(state.iterations() * sessions * burst);
}
BENCHMARK(BM_DatagramEcho)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StreamThroughput(benchmark::State& state) {
  Rig rig;
  auto s = rig.client_loop.run(rig.client->connect(rig.url));
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const std::string chunk(1 << 20, 'x');
  const int chunks = 32;
  for (auto _ : state) {
    bool ok = rig.client_loop.run([&]() -> asio::awaitable<bool> {
      auto bi = co_await s->open_bi();
      if (!bi) co_return false;
      for (int i = 0; i < chunks; ++i) {
        if (!co_await bi->send.write(chunk)) co_return false;
      }
      if (!bi->send.finish()) co_return false;
      auto done = co_await bi->recv.read_all(16);
      co_return done.has_value();
    }());
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunks * static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_StreamThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a stream or datagram wait costs when it parks: two tasks on one loop ring each other and
// wait, as a reader and the connection that feeds it do, with a connection's timer pending as on
// every server loop. Per wait: one park and one wake-up.
asio::awaitable<void> ring_and_wait(vostrel_common::Signal& mine, vostrel_common::Signal& theirs, std::int64_t n,
                                    asio::steady_timer& later) {
  for (std::int64_t i = 0; i < n; ++i) {
    const auto seen = mine.epoch();
    theirs.notify();
    co_await mine.wait(seen);
  }
  theirs.notify();
  later.cancel();
}

void BM_SignalParkAndWake(benchmark::State& state) {
  constexpr std::int64_t kWaits = 100000;
  for (auto _ : state) {
    asio::io_context ctx(1);
    asio::steady_timer later_a(ctx, std::chrono::hours(1)), later_b(ctx, std::chrono::hours(1));
    later_a.async_wait([](boost::system::error_code) {});
    later_b.async_wait([](boost::system::error_code) {});
    vostrel_common::Signal a(ctx.get_executor()), b(ctx.get_executor());
    asio::co_spawn(ctx, ring_and_wait(a, b, kWaits / 2, later_a), asio::detached);
    asio::co_spawn(ctx, ring_and_wait(b, a, kWaits / 2, later_b), asio::detached);
    ctx.run();
  }
  state.SetItemsProcessed(state.iterations() * kWaits);
}
BENCHMARK(BM_SignalParkAndWake)->Unit(benchmark::kMillisecond);

void BM_Handshakes(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    auto s = rig.client_loop.run(rig.client->connect(rig.url));
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
  }
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshakes)->UseRealTime()->Unit(benchmark::kMillisecond);

// CPU time a thread (or a single-threaded process) has run, in nanoseconds, from the
// scheduler's own account.
std::uint64_t cpu_ns(const std::string& schedstat_path) {
  std::ifstream in(schedstat_path);
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// A UDP socket bound to a port of its own on loopback; `addr` receives its address.
int bound_loopback_udp(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

// A free UDP port on loopback (free when asked; the server binds it right after).
std::uint16_t free_udp_port() {
  sockaddr_in addr{};
  ::close(bound_loopback_udp(addr));
  return ntohs(addr.sin_port);
}

// Runs a program with its output discarded; returns its process id (0 when it cannot start).
pid_t spawn_quiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

// ngtcp2's example client: one HTTP/3 GET of "/" and its answer, then it leaves. True when it
// ended well.
bool gtlsclient_get(const std::string& port) {
  pid_t pid = spawn_quiet({"gtlsclient", "-q", "--exit-on-all-streams-close", "--timeout=5s", "127.0.0.1", port,
                           "https://127.0.0.1:" + port + "/"});
  if (pid == 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ngtcp2's example HTTP/3 server (single-threaded) on a free loopback port with the same test
// certificate as ours, stopped when this goes.
struct Gtlsserver {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench-gtls-" + std::to_string(::getpid()));
  std::string port = std::to_string(free_udp_port());
  pid_t pid = 0;
  Gtlsserver() {
    std::filesystem::create_directories(dir);
    auto cert = wt::testing::make_test_certificate();
    std::ofstream(dir / "cert.pem") << cert.certificate_pem;
    std::ofstream(dir / "key.pem") << cert.private_key_pem;
    pid = spawn_quiet({"gtlsserver", "-q", "--htdocs", dir.string(), "127.0.0.1", port, (dir / "key.pem").string(),
                       (dir / "cert.pem").string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~Gtlsserver() {
    if (pid != 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

// Pins a thread (or a single-threaded process) to one CPU; false when it cannot.
bool pin(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(tid, sizeof set, &set) == 0;
}

// What one round of set-ups against one server cost it.
struct SetupRound {
  std::uint64_t cpu_ns = 0, completed = 0, failed = 0;
  double us_per_setup() const { return completed == 0 ? 0.0 : static_cast<double>(cpu_ns) / 1000.0 / static_cast<double>(completed); }
};

// The server's CPU per completed session set-up, ours and gtlsserver's side by side, each answering
// the same client's handshakes in three rounds that alternate between the two every few set-ups.
// Argument 0: our client; ours completes the WebTransport session (QUIC and TLS handshake, HTTP/3
// set-up, extended CONNECT answered 200, then closed), while gtlsserver offers no WebTransport, so
// our client stops once it has read its HTTP/3 settings: the handshake plus the HTTP/3 set-up,
// less work than ours does. Argument 1: ngtcp2's own client `gtlsclient`, one process per
// connection doing one GET (ours refuses a request that is not an extended CONNECT, gtlsserver
// answers 404): the same work on both sides.
void BM_SessionSetupCpuVsGtlsserver(benchmark::State& state) {
  const bool by_gtlsclient = state.range(0) == 1;
  const int per_round = by_gtlsclient ? 100 : 300;
  Rig rig;
  auto tid = rig.server_loop.run([]() -> asio::awaitable<long> { co_return ::syscall(SYS_gettid); }());
  const std::string ours_schedstat = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  const std::string ours_port = std::to_string(rig.server->port());
  Gtlsserver gtls;
  if (gtls.pid == 0 || ::waitpid(gtls.pid, nullptr, WNOHANG) != 0) {
    gtls.pid = 0;
    state.SkipWithError("gtlsserver cannot be started (Debian's ngtcp2-server, see scripts/install-deps.sh)");
    return;
  }
  const std::string gtls_schedstat = "/proc/" + std::to_string(gtls.pid) + "/schedstat";
  // Both servers on one CPU and the clients on another: the two then meet the same machine.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  std::string placement = "unpinned";
  if (cpus.size() >= 2) {
    const int server_cpu = cpus.back(), client_cpu = cpus[cpus.size() - 2];
    auto client_tid = rig.client_loop.run([]() -> asio::awaitable<long> { co_return ::syscall(SYS_gettid); }());
    // gtlsclient inherits this thread's CPU.
    if (pin(static_cast<pid_t>(tid), server_cpu) && pin(gtls.pid, server_cpu) &&
        pin(static_cast<pid_t>(client_tid), client_cpu) && pin(0, client_cpu)) {
      placement = "servers on CPU " + std::to_string(server_cpu) + ", clients on CPU " + std::to_string(client_cpu);
    }
  }
  const std::string gtls_url = "https://127.0.0.1:" + gtls.port + "/bench";
  std::string gtls_ending;

  // One set-up against ours or gtlsserver; true when it completed.
  auto setup = [&](bool ours) {
    if (by_gtlsclient) return gtlsclient_get(ours ? ours_port : gtls.port);
    if (ours) {
      auto s = rig.client_loop.run(rig.client->connect(rig.url));
      if (s) s->close(0, "done");
      return s.has_value();
    }
    auto s = rig.client_loop.run(rig.client->connect(gtls_url));
    // A refusal or an HTTP/3 failure comes after the handshake; a timeout does not.
    bool done = s || s.error().message().find("timed out") == std::string::npos;
    if (done && gtls_ending.empty()) gtls_ending = s ? "accepted" : s.error().message();
    return done;
  };

  // A round alternates between the two servers every few set-ups, so that both meet the same
  // load from the rest of the machine; each server's account covers only its own work.
  constexpr int block = 5;
  SetupRound ours_total, gtls_total;
  std::string rounds;
  for (auto _ : state) {
    SetupRound o, g;
    const std::uint64_t o_before = cpu_ns(ours_schedstat), g_before = cpu_ns(gtls_schedstat);
    for (int i = 0; i < per_round; i += block) {
      const bool ours_first = (i / block) % 2 == 0;
      for (bool ours : {ours_first, !ours_first}) {
        SetupRound& r = ours ? o : g;
        for (int k = 0; k < block; ++k) (setup(ours) ? r.completed : r.failed)++;
      }
    }
    // Let the last closes reach the servers before their accounts are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    o.cpu_ns = cpu_ns(ours_schedstat) - o_before;
    g.cpu_ns = cpu_ns(gtls_schedstat) - g_before;
    for (auto [total, r] : {std::pair{&ours_total, &o}, std::pair{&gtls_total, &g}}) {
      total->cpu_ns += r->cpu_ns;
      total->completed += r->completed;
      total->failed += r->failed;
    }
    char line[64];
    std::snprintf(line, sizeof line, "%s%.0f/%.0f", rounds.empty() ? "" : " ", o.us_per_setup(), g.us_per_setup());
    rounds += line;
  }
  const double ours_us = ours_total.us_per_setup(), gtls_us = gtls_total.us_per_setup();
  state.counters["ours_us_per_setup"] = ours_us;
  state.counters["gtlsserver_us_per_setup"] = gtls_us;
  state.counters["ours_over_gtlsserver"] = gtls_us == 0.0 ? 0.0 : ours_us / gtls_us;
  state.counters["ours_failed"] = static_cast<double>(ours_total.failed);
  state.counters["gtlsserver_failed"] = static_cast<double>(gtls_total.failed);
  state.SetLabel(std::string(by_gtlsclient ? "gtlsclient GET" : "our client; gtlsserver's end: " + gtls_ending.substr(0, 50)) +
                 "; " + placement + "; rounds ours/gtlsserver us: " + rounds);
  ::sched_setaffinity(0, sizeof allowed, &allowed);
}
// Three iterations: the three rounds.
BENCHMARK(BM_SessionSetupCpuVsGtlsserver)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

// The floor: a bare UDP echo over loopback with the same batching system calls.
void BM_UdpEchoFloor(benchmark::State& state) {
  sockaddr_in addr{};
  int server = bound_loopback_udp(addr);
  int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  int buffer = 4 * 1024 * 1024;  // as the endpoint asks for; the kernel caps it
  for (int fd : {server, client}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  }
  timeval tv{0, 200000};
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    constexpr int n = 32;
    std::array<std::array<char, 2048>, n> bufs;
    std::array<sockaddr_in, n> from;
    std::array<iovec, n> iov;
    std::array<mmsghdr, n> msgs;
    while (!stop) {
      for (int i = 0; i < n; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(server, msgs.data(), n, MSG_WAITFORONE, nullptr);
      if (got <= 0) continue;
      for (int i = 0; i < got; ++i) iov[i].iov_len = msgs[i].msg_len;
      ::sendmmsg(server, msgs.data(), static_cast<unsigned>(got), 0);
    }
  });
  // The same bursts as the datagram benchmark: 16 per "session".
  const int burst = 16 * static_cast<int>(state.range(0));
  std::array<char, 64> payload{};
  std::vector<iovec> iov(static_cast<std::size_t>(burst));
  std::vector<mmsghdr> msgs(static_cast<std::size_t>(burst));
  std::vector<std::array<char, 2048>> in(64);
  std::uint64_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) {
      iov[i] = {payload.data(), payload.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addr;
      msgs[i].msg_hdr.msg_namelen = sizeof addr;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (int sent = 0; sent < burst;) {
      int n = ::sendmmsg(client, msgs.data() + sent, static_cast<unsigned>(std::min(burst - sent, 1024)), 0);
      if (n <= 0) break;
      sent += n;
    }
    int have = 0;
    while (have < burst) {
      int want = std::min(burst - have, 64);
      for (int i = 0; i < want; ++i) {
        iov[i] = {in[i].data(), in[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int got = ::recvmmsg(client, msgs.data(), static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
      if (got <= 0) break;  // lost in a full socket buffer
      have += got;
    }
    total += static_cast<std::uint64_t>(have);
  }
  stop = true;
  echo.join();
  ::close(server);
  ::close(client);
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["echoed_share"] = static_cast<double>(total) / static_cast<double>(state.iterations() * burst);
}
BENCHMARK(BM_UdpEchoFloor)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
