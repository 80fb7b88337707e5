/*
 * Checks worker threads by looking at where work really runs: a helper posts to an executor and
 * returns the thread id it saw, and a coroutine goes to another pool and back to show where it
 * resumes. Other tests install the workers for listeners, destroy them while a task is still
 * pending, and compare the CPU count and open file limit with what the system reports. The tests
 * that change process settings save the old values first and set them back at the end.
 */
#include <sched.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "common/runtime.hpp"

namespace {

namespace asio = boost::asio;
using vostrel_common::runtime::Workers;

// Blocks until the posted handler has run, so it must not be called from the executor's own single
// thread, which would then wait for itself.
std::thread::id thread_of(const asio::any_io_executor& executor) {
  return asio::post(executor, asio::use_future([] { return std::this_thread::get_id(); })).get();
}

asio::awaitable<std::thread::id> blocking_step() { co_return std::this_thread::get_id(); }

// A step on another pool, then back: where does the caller resume?
asio::awaitable<std::array<std::thread::id, 3>> hand_off(asio::thread_pool& pool) {
  // The first id is read on the executor the coroutine was spawned on. The inner co_spawn runs on
  // `pool`, and use_awaitable brings its completion back to the coroutine's own executor, so the
  // third id tells whether that is still the same thread.
  auto before = std::this_thread::get_id();
  auto elsewhere = co_await asio::co_spawn(pool, blocking_step(), asio::use_awaitable);
  co_return std::array<std::thread::id, 3>{before, elsewhere, std::this_thread::get_id()};
}

TEST(Workers, EachWorkerIsOneThreadAndWorkComesBackToIt) {
  Workers workers(3);
  ASSERT_EQ(workers.size(), 3u);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    auto id = thread_of(workers.executor(i));
    // A second post must report the same id; several threads behind one executor could answer
    // differently.
    EXPECT_EQ(thread_of(workers.executor(i)), id) << i;
    EXPECT_NE(id, std::this_thread::get_id());
    threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 3u);

  asio::thread_pool pool(1);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    auto [before, elsewhere, after] =
        asio::co_spawn(workers.executor(i), hand_off(pool), asio::use_future).get();
    EXPECT_NE(elsewhere, before);
    EXPECT_EQ(after, before) << "resumed away from worker " << i;
  }
  pool.join();
}

TEST(Workers, InstalledWorkersAreWhereListenersOpenTheirSockets) {
  asio::io_context fallback;
  EXPECT_EQ(vostrel_common::runtime::listening_executors(fallback.get_executor()).size(), 1u);
  EXPECT_FALSE(vostrel_common::runtime::is_worker_executor(fallback.get_executor()));
  {
    Workers workers(2);
    vostrel_common::runtime::install(&workers);
    auto executors = vostrel_common::runtime::listening_executors(fallback.get_executor());
    ASSERT_EQ(executors.size(), 2u);
    EXPECT_TRUE(executors[1] == workers.executor(1));
    EXPECT_TRUE(vostrel_common::runtime::is_worker_executor(executors[0]));
    EXPECT_FALSE(vostrel_common::runtime::is_worker_executor(fallback.get_executor()));
    // Uninstalled while the workers still exist: install was given a plain pointer, and the last
    // check below asks for the executors after this scope has destroyed them.
    vostrel_common::runtime::install(nullptr);
  }
  EXPECT_EQ(vostrel_common::runtime::listening_executors(fallback.get_executor()).size(), 1u);
}

// As a listener does: a task still waiting on worker 1 when the workers end owns a socket of worker 0.
// Its frame is freed with worker 1's tasks; worker 0's socket service must still be there then (the
// sanitizers report the use after free otherwise).
asio::awaitable<void> hold_socket_of(asio::any_io_executor other, std::promise<void>& waiting) {
  // Port 0 lets the system pick a free port. The acceptor belongs to the context of `other`, while
  // the frame that owns it belongs to the worker running this coroutine.
  asio::ip::tcp::acceptor foreign(other, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
  // Signalled only once the acceptor and the timer exist, so the test cannot destroy the workers
  // before the frame owns the foreign socket.
  waiting.set_value();
  co_await never.async_wait(asio::use_awaitable);
}

TEST(Workers, ATaskLeftOnOneWorkerMayOwnAnotherWorkersSocket) {
  auto workers = std::make_unique<Workers>(2);
  std::promise<void> waiting;
  asio::co_spawn(workers->executor(1), hold_socket_of(workers->executor(0), waiting), asio::detached);
  waiting.get_future().wait();
  workers.reset();
}

TEST(Workers, CountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Takes the lowest CPU the mask allows, not simply CPU 0, which may be outside the mask; setting
  // a mask without a permitted CPU would fail.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(vostrel_common::runtime::available_cpus(), 1u);
  // The mask is restored before the final check, which so also shows that the count is read afresh
  // and not kept from the earlier call.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(vostrel_common::runtime::available_cpus(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

TEST(Workers, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // A soft limit may not exceed the hard one, hence the minimum: with a hard limit of 100 the test
  // starts from 100, otherwise from 256.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(vostrel_common::runtime::raise_open_file_limit(), saved.rlim_max);
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
