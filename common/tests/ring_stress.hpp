#pragma once
// The wake-up tests' harness: many threads ringing waiters that loop on a one-thread context,
// while the waiters are cancelled at random and started again.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace vostrel_common::testing {

// Rings `target` when destroyed, as a stream's or a session's clean-up does when its task goes.
template <class Ringable>
struct RingOnDestroy {
  std::shared_ptr<Ringable> target;
  std::atomic<int>* rung = nullptr;
  ~RingOnDestroy() {
    target->notify();
    if (rung) ++*rung;
  }
};

// Starts one loop `loop(i)` per element of `cancels` on `io`; a loop runs until cancelled and is
// then started again. Every millisecond one loop at random is cancelled from the context's own
// thread, while `ringers` threads each run `ring(r)`, until `caught_up()` (asked on the context's
// thread) holds or a minute has gone, which the caller's checks then report. Returns with the
// last cancelled loops started again and waiting; `io` must not run again, and `cancels` must
// outlive it.
inline void ring_while_cancelling(boost::asio::io_context& io, std::vector<boost::asio::cancellation_signal>& cancels,
                                  const std::function<boost::asio::awaitable<void>(int)>& loop,
                                  const std::function<bool()>& caught_up, int ringers,
                                  const std::function<void(int)>& ring) {
  namespace asio = boost::asio;
  std::function<void(int)> start = [&](int i) {
    asio::co_spawn(io, loop(i),
                   asio::bind_cancellation_slot(cancels[i].slot(), [&start, i](std::exception_ptr) { start(i); }));
  };
  for (int i = 0; i < static_cast<int>(cancels.size()); ++i) start(i);
  std::thread runner([&] {
    auto guard = asio::make_work_guard(io);
    std::mt19937 rng(7);
    // A lost ring leaves a waiter behind for good; the bound turns that into a failure.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!caught_up() && std::chrono::steady_clock::now() < give_up) {
      io.run_for(std::chrono::milliseconds(1));
      asio::post(io, [&, i = rng() % cancels.size()] { cancels[i].emit(asio::cancellation_type::terminal); });
    }
  });
  std::vector<std::thread> threads;
  for (int r = 0; r < ringers; ++r) threads.emplace_back([&, r] { ring(r); });
  for (auto& t : threads) t.join();
  runner.join();
  io.restart();
  io.poll();
}

}  // namespace vostrel_common::testing
