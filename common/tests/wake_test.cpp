// The wake-up: a ring is kept however the waiter's last wait ended, a ring as the waiter's context
// shuts down is safe, and many threads ringing while waiters time out, are cancelled and are
// destroyed lose no ring and touch nothing freed.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/tests/ring_stress.hpp"
#include "common/wake.hpp"

namespace asio = boost::asio;
using vostrel_common::Wake;
using vostrel_common::testing::RingOnDestroy;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> wait_once(Wake& wake, std::optional<Wake::Clock::time_point> deadline, bool& done) {
  co_await wake.wait_until(deadline);
  done = true;
}

asio::awaitable<void> wait_holding(std::shared_ptr<Wake> wake, std::optional<Wake::Clock::time_point> deadline,
                                   std::atomic<int>& rung) {
  RingOnDestroy<Wake> guard{std::move(wake), &rung};
  co_await guard.target->wait_until(deadline);
}

}  // namespace

TEST(Wake, ARingBeforeTheWaitEndsItAtOnceHoweverTheLastWaitEnded) {
  enum class End { ring, deadline, cancellation };
  for (End end : {End::ring, End::deadline, End::cancellation}) {
    SCOPED_TRACE(static_cast<int>(end));
    asio::io_context io;
    // poll and run stop the context once it runs out of work.
    auto poll = [&] { io.restart(), io.poll(); };
    auto run = [&] { io.restart(), io.run(); };
    Wake wake(io.get_executor());
    bool first = false;
    asio::cancellation_signal cancel;
    const auto deadline = end == End::deadline ? std::optional(Wake::Clock::now() + 1ms) : std::nullopt;
    asio::co_spawn(io, wait_once(wake, deadline, first), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    poll();
    if (end != End::deadline) {
      ASSERT_FALSE(first);
    }
    if (end == End::ring) wake.notify();
    if (end == End::cancellation) cancel.emit(asio::cancellation_type::terminal);
    run();
    ASSERT_TRUE(first);

    // Nobody waits now: the ring is kept for the next wait, which needs no timer to end.
    wake.notify();
    wake.notify();  // several rings come as one
    bool second = false;
    asio::co_spawn(io, wait_once(wake, std::nullopt, second), asio::detached);
    poll();
    EXPECT_TRUE(second);
    bool third = false;
    asio::co_spawn(io, wait_once(wake, std::nullopt, third), asio::detached);
    poll();
    EXPECT_FALSE(third);
    wake.notify();
    run();
    EXPECT_TRUE(third);
  }
}

TEST(Wake, ARingFromAWaiterDestroyedWithItsContextIsSafe) {
  for (bool with_deadline : {false, true}) {
    SCOPED_TRACE(with_deadline);
    std::atomic<int> rung{0};
    {
      asio::io_context io;
      const auto deadline = with_deadline ? std::optional(Wake::Clock::now() + 1h) : std::nullopt;
      asio::co_spawn(io, wait_holding(std::make_shared<Wake>(io.get_executor()), deadline, rung), asio::detached);
      io.poll();
      // The context goes with the wait pending: its task is destroyed unfinished and rings on the way.
    }
    EXPECT_EQ(rung, 1);
  }
}

// Waiters on a one-thread context loop on short deadlines, some cancelled from their own thread,
// while other threads ring them; every waiter must see every ring, and the context is destroyed
// with waits pending while their guards ring.
TEST(Wake, ManyThreadsRingingWaitersThatTimeOutAreCancelledAndDestroyed) {
  constexpr int kWaiters = 16, kRingers = 4, kRings = 4000;
  struct Waiter {
    std::shared_ptr<Wake> wake;
    std::atomic<int> sent{0};
    int seen = 0;  // on the context's thread
    bool caught_up = false;
  };
  auto io = std::make_unique<asio::io_context>(1);
  std::vector<asio::cancellation_signal> cancels(kWaiters);
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Waiter>());
    waiters.back()->wake = std::make_shared<Wake>(io->get_executor());
  }
  int caught_up = 0;
  std::atomic<int> rung{0};
  bool settled = false;  // waits take no deadline any more
  // Each waiter looks at its count after every wake-up, as a driver looks at its queue.
  auto loop = [](Waiter& w, int& caught_up, std::atomic<int>& rung, const bool& settled) -> asio::awaitable<void> {
    RingOnDestroy<Wake> guard{w.wake, &rung};
    for (;;) {
      w.seen = w.sent.load();
      if (w.seen == kRingers * kRings / kWaiters && !w.caught_up) {
        w.caught_up = true;
        ++caught_up;
      }
      co_await guard.target->wait_until(settled ? std::nullopt
                                              : std::optional(Wake::Clock::now() +
                                                              std::chrono::microseconds(50 + w.seen % 200)));
    }
  };
  vostrel_common::testing::ring_while_cancelling(
      *io, cancels, [&](int i) { return loop(*waiters[i], caught_up, rung, settled); },
      [&] { return settled = caught_up == kWaiters; }, kRingers,
      [&](int r) {
        for (int k = 0; k < kRings; ++k) {
          auto& w = *waiters[(r * kRings + k) % kWaiters];
          ++w.sent;
          w.wake->notify();
        }
      });
  for (const auto& w : waiters) EXPECT_EQ(w->seen, w->sent.load());
  // Destroyed with every loop waiting: each one's guard rings its wake on the way out, and the
  // wakes go with the tasks, as a session's do.
  const int cancelled = rung;
  for (auto& w : waiters) w->wake.reset();
  io.reset();
  EXPECT_EQ(rung - cancelled, kWaiters);
}
