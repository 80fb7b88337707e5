// The listening sockets: one per worker on one port, and accepting through a shortage of
// file descriptors.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/tests/runtime.hpp"
#include "net/http/connection.hpp"
#include "net/http/server.hpp"
#include "net/http/tests/fixture.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Waits (bounded) until `done` holds.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Listener, EveryWorkerAcceptsOnOnePortAndServesOnItsOwnThread) {
  vostrel_common::runtime::Workers workers(3);
  vostrel_common::runtime::install(&workers);
  auto executors = vostrel_common::runtime::listening_executors(asio::any_io_executor());
  ASSERT_EQ(executors.size(), 3u);
  auto acceptors = vostrel_net::http::listen_per_worker(executors, kLoopback);
  ASSERT_TRUE(acceptors) << acceptors.error().message();
  ASSERT_EQ(acceptors->size(), 3u);
  auto port = (*acceptors)[0].local_endpoint().port();
  for (auto& a : *acceptors) EXPECT_EQ(a.local_endpoint().port(), port);

  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::thread::id>> seen;  // accepting thread, serving thread
  std::atomic<int> plain_executors{0};
  auto on_accept = [&](tcp::socket socket) {
    if (vostrel_common::runtime::is_worker_executor(socket.get_executor())) ++plain_executors;
    auto accepted_on = std::this_thread::get_id();
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    asio::post(shared->get_executor(), [&, shared, accepted_on] {
      std::lock_guard lock(mutex);
      seen.emplace_back(accepted_on, std::this_thread::get_id());
    });
  };
  std::promise<vostrel_common::Result<void>> ended;
  asio::co_spawn(workers.executor(0), vostrel_net::http::accept_on_each(*acceptors, on_accept),
                 [&](std::exception_ptr, vostrel_common::Result<void> r) { ended.set_value(std::move(r)); });

  // The kernel spreads connections from different source ports over the sockets.
  constexpr int kConnections = 60;
  asio::io_context client;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < kConnections; ++i) {
    sockets.emplace_back(client).connect(tcp::endpoint(kLoopback.address(), port));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == kConnections;
  }));
  std::set<std::thread::id> threads;
  for (auto& [accepted, served] : seen) {
    EXPECT_EQ(accepted, served);
    threads.insert(accepted);
  }
  EXPECT_GT(threads.size(), 1u) << "every connection went to one worker";
  EXPECT_EQ(plain_executors.load(), kConnections);

  for (std::size_t i = 0; i < acceptors->size(); ++i) {
    asio::post((*acceptors)[i].get_executor(), [&, i] { (*acceptors)[i].close(); });
  }
  auto result = ended.get_future().get();
  EXPECT_TRUE(result) << result.error().message();
  vostrel_common::runtime::install(nullptr);
  workers.stop();
}

// The server's task runs on one worker while another worker's socket is being closed: what the server
// says of its address must not come from that socket.
TEST(Listener, AServerStoppedAtOnceStillNamesTheAddressItWasBoundTo) {
  vostrel_common::runtime::Workers workers(2);
  vostrel_common::runtime::install(&workers);
  auto server = vostrel_net::http::HttpServer::bind(workers.executor(1), "127.0.0.1:0",
                                                    vostrel_net::testing::make_test_certificate(),
                                                    vostrel_net::testing::make_fixture_service());
  ASSERT_TRUE(server) << server.error().message();
  const auto port = (*server)->port();
  ASSERT_NE(port, 0);
  auto served = asio::co_spawn(workers.executor(1), (*server)->serve(), asio::use_future);
  (*server)->stop();
  served.get();
  EXPECT_EQ((*server)->port(), port);
  EXPECT_EQ((*server)->local_address(), "127.0.0.1:" + std::to_string(port));
  vostrel_common::runtime::install(nullptr);
  workers.stop();
}

TEST(Listener, BindFailureOfAnyWorkerSocketFailsTheWhole) {
  asio::io_context io;
  // Whether the port is held by one socket or by a group of them (this server started twice), a
  // listener on it fails: neither one socket nor a group may join.
  for (std::size_t held : {1u, 3u}) {
    std::vector<asio::any_io_executor> holders(held, asio::any_io_executor(io.get_executor()));
    auto busy = vostrel_net::http::listen_per_worker(holders, kLoopback);
    ASSERT_TRUE(busy);
    tcp::endpoint taken(kLoopback.address(), (*busy)[0].local_endpoint().port());
    for (std::size_t n : {1u, 3u}) {
      std::vector<asio::any_io_executor> executors(n, asio::any_io_executor(io.get_executor()));
      auto again = vostrel_net::http::listen_per_worker(executors, taken);
      ASSERT_FALSE(again) << held << " then " << n;
      EXPECT_NE(again.error().message().find("Address already in use"), std::string::npos)
          << again.error().message();
    }
  }
}

// A socket that another process adds to the group by setting SO_REUSEPORT itself is let in by the
// kernel, but the group hands it no connection.
TEST(Listener, ASocketThatJoinsTheGroupFromOutsideGetsNoConnection) {
  asio::io_context io;
  std::vector<asio::any_io_executor> executors(3, asio::any_io_executor(io.get_executor()));
  auto acceptors = vostrel_net::http::listen_per_worker(executors, kLoopback);
  ASSERT_TRUE(acceptors) << acceptors.error().message();
  const tcp::endpoint at(kLoopback.address(), (*acceptors)[0].local_endpoint().port());
  tcp::acceptor intruder(io);
  intruder.open(at.protocol());
  int one = 1;
  ASSERT_EQ(::setsockopt(intruder.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  intruder.bind(at);
  intruder.listen();

  constexpr int kConnections = 60;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < kConnections; ++i) clients.emplace_back(io).connect(at);
  auto accepted_on = [](tcp::acceptor& acceptor) {
    acceptor.non_blocking(true);
    int n = 0;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = acceptor.accept(ec);
      if (ec) return n;
      ++n;
    }
  };
  int ours = 0;
  int theirs = 0;
  ASSERT_TRUE(eventually([&] {
    for (auto& a : *acceptors) ours += accepted_on(a);
    theirs += accepted_on(intruder);
    return ours + theirs == kConnections;
  }));
  EXPECT_EQ(theirs, 0);
}

using vostrel_net::http::detail::accept_pausing;

boost::system::error_code os_error(int e) { return {e, boost::system::system_category()}; }

// An accept() that answers from a script, then keeps repeating its last answer.
struct ScriptedAccept {
  std::vector<boost::system::error_code> answers;
  std::atomic<std::size_t> calls{0};
  std::atomic<bool> released{false};  // once set: success

  std::function<asio::awaitable<boost::system::error_code>()> fn() {
    return [this]() -> asio::awaitable<boost::system::error_code> {
      std::size_t n = calls++;
      if (released) co_return boost::system::error_code{};
      co_return answers[std::min(n, answers.size() - 1)];
    };
  }
};

TEST(Listener, ErrorsOfOneConnectionAreRetriedAndOthersReturned) {
  vostrel_common::log::Capture logs;
  struct Case {
    std::vector<boost::system::error_code> answers;
    boost::system::error_code result;
    std::size_t calls;
  };
  const Case cases[] = {
      {{os_error(ECONNABORTED), os_error(EPROTO), {}}, {}, 3},
      {{os_error(EINVAL)}, os_error(EINVAL), 1},
      {{os_error(ECONNABORTED), asio::error::operation_aborted}, asio::error::operation_aborted, 2},
  };
  for (const auto& c : cases) {
    ScriptedAccept accept{c.answers};
    auto ec = vostrel_common::testing::run_task(
        [&]() -> asio::awaitable<boost::system::error_code> {
          std::function<bool()> open = [] { return true; };
          auto op = accept_pausing(co_await asio::this_coro::executor, accept.fn(), std::move(open));
          co_return co_await std::move(op);
        }());
    EXPECT_EQ(ec, c.result) << c.result.message();
    EXPECT_EQ(accept.calls.load(), c.calls) << c.result.message();
  }
  EXPECT_TRUE(logs.matching("accept paused").empty());
}

TEST(Listener, OutOfDescriptorsAcceptPausesLogsAtMostOncePerSecondAndRecovers) {
  vostrel_common::log::Capture logs;
  vostrel_common::testing::Runtime runtime(1);
  // Both errors are scripted answers of accept(): no descriptor is taken here, and the
  // "Too many open files in system" line this logs for ENFILE is the script's, not the machine's.
  for (int e : {EMFILE, ENFILE}) {
    logs.clear();
    ScriptedAccept accept{{os_error(e)}};
    auto done = asio::co_spawn(runtime.io(), accept_pausing(runtime.io().get_executor(), accept.fn(), [] { return true; }),
                               asio::use_future);
    // Long enough for a spinning loop to try (and log) thousands of times; pauses of 10 ms
    // doubling allow about eight tries and two lines.
    std::this_thread::sleep_for(1500ms);
    std::size_t tries = accept.calls.load();
    EXPECT_GE(tries, 2u);
    EXPECT_LE(tries, 12u) << "accept() was not paused";
    auto lines = logs.matching("accept paused");
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 2u);
    if (!lines.empty()) {
      EXPECT_EQ(lines.front(), "warning vostrel_net::http accept paused: out of file descriptors error=\"" +
                                   vostrel_net::http::io_error_text(os_error(e)) + "\"");
    }
    accept.released = true;
    EXPECT_EQ(done.get(), boost::system::error_code{});
  }
  // A listener closed during the pause stops there.
  ScriptedAccept accept{{os_error(EMFILE)}};
  auto ec = runtime.run(accept_pausing(runtime.io().get_executor(), accept.fn(), [] { return false; }));
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_EQ(accept.calls.load(), 1u);
}

// The real thing, once: a connection waiting while the process has no descriptor left is taken
// once descriptors are free again.
TEST(Listener, ConnectionWaitingForADescriptorIsTakenOnceOneIsFree) {
  vostrel_common::testing::Runtime runtime(1);
  {
    // The sanitizers' type checks need a pipe the first time they meet a type, and get none
    // once descriptors run out: take the pausing path once while there are plenty.
    ScriptedAccept warm_up{{os_error(EMFILE), {}}};
    std::function<bool()> open = [] { return true; };
    EXPECT_FALSE(runtime.run(accept_pausing(runtime.io().get_executor(), warm_up.fn(), std::move(open))));
  }
  auto acceptors = vostrel_net::http::listen_per_worker({runtime.io().get_executor()}, kLoopback);
  ASSERT_TRUE(acceptors);
  auto port = (*acceptors)[0].local_endpoint().port();
  std::atomic<int> accepted{0};
  std::promise<vostrel_common::Result<void>> ended;
  asio::co_spawn(runtime.io(), vostrel_net::http::accept_on_each(*acceptors, [&](tcp::socket) { ++accepted; }),
                 [&](std::exception_ptr, vostrel_common::Result<void> r) { ended.set_value(std::move(r)); });
  asio::io_context client;
  tcp::socket first(client);
  first.connect(tcp::endpoint(kLoopback.address(), port));
  ASSERT_TRUE(eventually([&] { return accepted.load() == 1; }));
  // The listener's thread done with that connection (its descriptor closed) and waiting at its
  // next accept, before descriptors run out: what it does after a first accept it does here, where
  // the sanitizers still get the pipe they need for a type met the first time. On a loaded machine
  // that thread was still at it once descriptors were gone. The flag is the last thing it does.
  std::atomic<bool> idle{false};
  asio::post(runtime.io(), [&] { idle = true; });
  ASSERT_TRUE(eventually([&] { return idle.load(); }));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  tcp::socket waiting(client);
  waiting.open(tcp::v4());
  // Every descriptor below this process's own lowered limit taken (EMFILE), never the system's
  // table (ENFILE): the limit must be in force before the loop, and the loop stops at the few
  // it allows. Nothing in this block may need a descriptor.
  std::vector<int> held;
  held.reserve(64);
  int last_error = 0;
  {
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe) + 32;
    ::close(probe);
    ASSERT_LE(low.rlim_cur, saved.rlim_cur);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0) << std::strerror(errno);
    while (held.size() < 64) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        last_error = errno;
        break;
      }
      held.push_back(fd);
    }
    waiting.connect(tcp::endpoint(kLoopback.address(), port));
    std::this_thread::sleep_for(200ms);
    int during = accepted.load();
    for (int fd : held) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(last_error, EMFILE) << std::strerror(last_error);
    EXPECT_EQ(during, 1);
  }
  EXPECT_TRUE(eventually([&] { return accepted.load() == 2; }));
  asio::post(runtime.io(), [&] { (*acceptors)[0].close(); });
  auto result = ended.get_future().get();
  EXPECT_TRUE(result) << result.error().message();
}

}  // namespace
