// Turns per key: one holder per key in arrival order while other keys go on, a turn handed to a
// waiter that is cancelled or destroyed passes on, a key's entry goes with its last task, and many
// threads taking turns while tasks are cancelled at random never hold one key twice nor lose a turn.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/keyed_turns.hpp"
#include "common/tests/runtime.hpp"

namespace asio = boost::asio;
using vostrel_common::KeyedTurns;
using namespace std::chrono_literals;

namespace {

// Takes the key's turn, notes it and keeps it until `release` is cancelled, then notes the end.
asio::awaitable<void> hold(std::shared_ptr<KeyedTurns> turns, std::string key, std::string name,
                           std::vector<std::string>& log, asio::steady_timer& release) {
  auto turn = co_await turns->take(key);
  if (!turn) {
    log.push_back(name + " cancelled");
    co_return;
  }
  log.push_back(name + " in");
  co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
  log.push_back(name + " out");
}

}  // namespace

TEST(KeyedTurns, OneHolderPerKeyInArrivalOrderAndAHandOffNotTakenPassesOn) {
  asio::io_context io;
  auto poll = [&] { io.restart(), io.poll(); };
  auto turns = KeyedTurns::create();
  std::vector<std::string> log;
  auto never = asio::steady_timer::time_point::max();
  asio::steady_timer release_a(io, never), release_other(io, never), release_rest(io, never);
  asio::cancellation_signal cancel_b, cancel_c;
  asio::co_spawn(io, hold(turns, "k", "a", log, release_a), asio::detached);
  asio::co_spawn(io, hold(turns, "k", "b", log, release_rest),
                 asio::bind_cancellation_slot(cancel_b.slot(), asio::detached));
  asio::co_spawn(io, hold(turns, "k", "c", log, release_rest),
                 asio::bind_cancellation_slot(cancel_c.slot(), asio::detached));
  asio::co_spawn(io, hold(turns, "k", "d", log, release_rest), asio::detached);
  asio::co_spawn(io, hold(turns, "other", "x", log, release_other), asio::detached);
  poll();
  // Another key is not held up by the queue on "k".
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "x in"}));
  EXPECT_EQ(turns->keys(), 2u);
  EXPECT_EQ(turns->waiting(), 3u);
  release_other.cancel();
  poll();
  EXPECT_EQ(turns->keys(), 1u);

  // c leaves its place while waiting; b is handed the turn and cancelled before it runs: d gets it.
  cancel_c.emit(asio::cancellation_type::terminal);
  poll();
  release_a.cancel();
  cancel_b.emit(asio::cancellation_type::terminal);
  poll();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "x in", "x out", "c cancelled", "a out", "b cancelled",
                                           "d in"}));
  EXPECT_EQ(turns->waiting(), 0u);
  release_rest.cancel();
  poll();
  EXPECT_EQ(log.back(), "d out");
  EXPECT_EQ(turns->keys(), 0u);
}

// The context goes with a holder and its waiters still in their tasks: every place is left and
// the key's entry goes too.
TEST(KeyedTurns, TasksDestroyedWithTheirContextLeaveNothingBehind) {
  auto turns = KeyedTurns::create();
  std::vector<std::string> log;
  {
    asio::io_context io;
    asio::steady_timer never(io, asio::steady_timer::time_point::max());
    for (const char* name : {"a", "b", "c"})
      asio::co_spawn(io, hold(turns, "k", name, log, never), asio::detached);
    io.poll();  // every task runs to its wait; a timed run could end first on a busy machine
    EXPECT_EQ(turns->waiting(), 2u);
  }
  EXPECT_EQ(log, std::vector<std::string>{"a in"});
  EXPECT_EQ(turns->keys(), 0u);
  EXPECT_EQ(turns->waiting(), 0u);
}

// Tasks on four threads take turns on a few keys, each holding its turn across a wait, while one
// task at random is cancelled every millisecond and started again. No key ever has two holders,
// and every task gets through its rounds (a lost turn would leave the rest waiting for good).
TEST(KeyedTurns, ManyThreadsTakingTurnsWhileTasksAreCancelledNeverShareAKeyNorLoseATurn) {
  constexpr int kKeys = 3, kTasks = 24, kRounds = 60;
  auto turns = KeyedTurns::create();
  std::atomic<int> holders[kKeys] = {};
  std::atomic<int> overlaps{0}, done{0};
  struct Task {
    explicit Task(asio::io_context& io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel;
    int rounds = 0;  // on the strand
  };
  // Counts the key's holders while it lives.
  struct Holding {
    std::atomic<int>& count;
    std::atomic<int>& overlaps;
    explicit Holding(std::atomic<int>& c, std::atomic<int>& o) : count(c), overlaps(o) {
      if (count.fetch_add(1) != 0) ++overlaps;
    }
    ~Holding() { count.fetch_sub(1); }
  };
  vostrel_common::testing::Runtime rt(4);
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(std::make_unique<Task>(rt.io()));

  auto loop = [&](int i) -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto& task = *tasks[i];
    while (task.rounds < kRounds) {
      const int key = (i + task.rounds) % kKeys;
      auto turn = co_await turns->take(std::to_string(key));
      if (!turn) co_return;  // cancelled: started again
      Holding holding(holders[key], overlaps);
      asio::steady_timer pause(task.strand, std::chrono::microseconds(50 * (i % 4)));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      ++task.rounds;
    }
    ++done;
  };
  std::function<void(int)> start = [&](int i) {
    asio::co_spawn(tasks[i]->strand, loop(i),
                   asio::bind_cancellation_slot(tasks[i]->cancel.slot(), [&, i](std::exception_ptr) {
                     if (tasks[i]->rounds < kRounds) start(i);
                   }));
  };
  for (int i = 0; i < kTasks; ++i) asio::post(tasks[i]->strand, [&, i] { start(i); });
  std::mt19937 rng(11);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (done < kTasks && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
    const int i = static_cast<int>(rng() % kTasks);
    asio::post(tasks[i]->strand, [&, i] { tasks[i]->cancel.emit(asio::cancellation_type::terminal); });
  }
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  // Every cancellation posted has run before the tasks go.
  for (auto& task : tasks) asio::post(task->strand, asio::use_future).get();
  EXPECT_EQ(turns->keys(), 0u);
  EXPECT_EQ(turns->waiting(), 0u);
}
