// The signal: every waiter wakes on a ring, a ring between a waiter's look and its wait is kept,
// closing wakes waiters now and later, and many threads ringing while several waiters per signal
// are cancelled and destroyed with their context lose no ring and touch nothing freed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/signal.hpp"
#include "common/tests/ring_stress.hpp"

namespace asio = boost::asio;
using vostrel_common::Signal;
using vostrel_common::testing::RingOnDestroy;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> wait_past(Signal& signal, std::uint64_t seen, int& woken) {
  co_await signal.wait(seen);
  ++woken;
}

// Registered on a context after its timers, so shut down before them: starts a test's ringer.
struct StartRinging : asio::execution_context::service {
  using key_type = StartRinging;
  static inline asio::execution_context::id id;
  std::atomic<bool>* start = nullptr;
  explicit StartRinging(asio::execution_context& context) : service(context) {}
  void shutdown() override { *start = true; }
};

}  // namespace

TEST(Signal, EveryWaiterWakesARingBeforeTheWaitIsKeptAndClosingIsForGood) {
  asio::io_context io;
  auto poll = [&] { io.restart(), io.poll(); };
  Signal signal(io.get_executor());
  constexpr int kWaiters = 5;
  int woken = 0;
  // One waiter is cancelled on its own: the others still wake on the next ring.
  asio::cancellation_signal cancel;
  const auto first = signal.epoch();
  for (int i = 0; i < kWaiters; ++i) {
    if (i == 0) {
      asio::co_spawn(io, wait_past(signal, first, woken), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    } else {
      asio::co_spawn(io, wait_past(signal, first, woken), asio::detached);
    }
  }
  poll();
  ASSERT_EQ(woken, 0);
  cancel.emit(asio::cancellation_type::terminal);
  poll();
  ASSERT_EQ(woken, 1);
  signal.notify();
  poll();
  EXPECT_EQ(woken, kWaiters);

  // A waiter whose look came before a ring does not wait; one that looked after it does.
  const auto second = signal.epoch();
  EXPECT_NE(second, first);
  woken = 0;
  asio::co_spawn(io, wait_past(signal, first, woken), asio::detached);
  asio::co_spawn(io, wait_past(signal, second, woken), asio::detached);
  poll();
  EXPECT_EQ(woken, 1);

  // Closing ends the wait still pending, and every later one at once whatever it saw.
  signal.close();
  poll();
  EXPECT_EQ(woken, 2);
  asio::co_spawn(io, wait_past(signal, signal.epoch(), woken), asio::detached);
  poll();
  EXPECT_EQ(woken, 3);
}

// Several waiters per signal on a one-thread context loop on their state (a count the ringers
// raise), some cancelled from their own thread and started again, while other threads ring;
// every waiter must see every ring. Then the context is destroyed with every loop waiting and
// each one's guard rings as it goes.
TEST(Signal, ManyThreadsRingingSeveralWaitersThatAreCancelledAndDestroyed) {
  constexpr int kSignals = 4, kWaitersEach = 4, kRingers = 4, kRings = 4000;
  constexpr int kWaiters = kSignals * kWaitersEach;
  struct Shared {
    std::shared_ptr<Signal> signal;
    std::atomic<int> sent{0};
  };
  struct Waiter {
    Shared* shared = nullptr;
    int seen = 0;  // on the context's thread
    bool caught_up = false;
  };
  auto io = std::make_unique<asio::io_context>(1);
  std::vector<asio::cancellation_signal> cancels(kWaiters);
  std::vector<std::unique_ptr<Shared>> signals;
  for (int s = 0; s < kSignals; ++s) {
    signals.push_back(std::make_unique<Shared>());
    signals.back()->signal = std::make_shared<Signal>(io->get_executor());
  }
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Waiter>());
    waiters.back()->shared = signals[i % kSignals].get();
  }
  int caught_up = 0;
  std::atomic<int> rung{0};
  auto loop = [](Waiter& w, int& caught_up, std::atomic<int>& rung) -> asio::awaitable<void> {
    RingOnDestroy<Signal> guard{w.shared->signal, &rung};
    for (;;) {
      const auto epoch = guard.target->epoch();
      w.seen = w.shared->sent.load();
      if (w.seen == kRingers * kRings / kSignals && !w.caught_up) {
        w.caught_up = true;
        ++caught_up;
      }
      co_await guard.target->wait(epoch);
    }
  };
  vostrel_common::testing::ring_while_cancelling(
      *io, cancels, [&](int i) { return loop(*waiters[i], caught_up, rung); },
      [&] { return caught_up == kWaiters; }, kRingers,
      [&](int r) {
        for (int k = 0; k < kRings; ++k) {
          auto& s = *signals[(r * kRings + k) % kSignals];
          ++s.sent;
          s.signal->notify();
        }
      });
  for (const auto& w : waiters) EXPECT_EQ(w->seen, w->shared->sent.load());
  const int cancelled = rung;
  for (auto& s : signals) s->signal.reset();
  io.reset();
  EXPECT_EQ(rung - cancelled, kWaiters);
}

// Signals whose waiters are reached as a pool reaches its queued callers: through a list under a
// lock, which a waiter leaves when its task goes. Several threads ring them from the moment their
// context starts shutting down, while it tears its timers down; no ring may touch what is torn
// down, and every waiting task must go.
TEST(Signal, RingsWhileTheWaitersContextShutsDownLoseNoWaiterAndTouchNothingTornDown) {
  constexpr std::size_t kRounds = 60, kSignals = 1000, kRingers = 7;
  struct Registry {
    std::mutex mutex;
    std::vector<Signal*> signals;  // those whose waiter still waits
  };
  struct Leave {
    Registry* registry;
    std::size_t index;
    ~Leave() {
      std::lock_guard lock(registry->mutex);
      registry->signals[index] = nullptr;
    }
  };
  auto waiter = [](std::shared_ptr<Signal> signal, Registry& registry,
                   std::size_t index) -> asio::awaitable<void> {
    Leave leave{&registry, index};
    for (;;) co_await signal->wait(signal->epoch());
  };
  for (std::size_t round = 0; round < kRounds; ++round) {
    Registry registry;
    registry.signals.resize(kSignals);
    auto io = std::make_unique<asio::io_context>(1);
    for (std::size_t i = 0; i < kSignals; ++i) {
      auto signal = std::make_shared<Signal>(io->get_executor());
      registry.signals[i] = signal.get();
      asio::co_spawn(*io, waiter(std::move(signal), registry, i), asio::detached);
    }
    io->poll();  // every waiter on its signal's timer
    std::atomic<bool> start{false};
    asio::make_service<StartRinging>(*io).start = &start;
    std::vector<std::thread> ringers;
    for (std::size_t r = 0; r < kRingers; ++r) {
      ringers.emplace_back([&, r] {
        while (!start) std::this_thread::yield();
        for (std::size_t i = r; i < kSignals; i += kRingers) {
          std::lock_guard lock(registry.mutex);
          if (auto* signal = registry.signals[i]) signal->notify();
        }
      });
    }
    io.reset();
    for (auto& t : ringers) t.join();
    std::lock_guard lock(registry.mutex);
    for (auto* signal : registry.signals) ASSERT_EQ(signal, nullptr) << "round " << round;
  }
}
