#include "db/pool.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/runtime.hpp"
#include "common/wake.hpp"
#include "db/pipeline.hpp"

namespace vostrel_db {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// A queued acquire, rung when a connection comes back or a place to open one comes free.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex)) {}
  vostrel_common::Wake wake;
  bool notified = false;  // guarded by the pool's mutex; a notified waiter has left the queue
};

}  // namespace

struct Pool::State {
  using Key = const asio::execution_context*;
  // Names the pool to the workers' caches of their pipelines; an address could be a later pool's.
  const std::uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
  static inline std::atomic<std::uint64_t> next_serial{1};
  mutable std::mutex mu;
  // Idle connections by the I/O context their socket waits on.
  std::unordered_map<Key, std::vector<std::unique_ptr<PgConnection>>> idle;
  std::size_t idle_count = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::size_t open = 0;
  std::size_t rebound = 0;
  std::size_t timeouts = 0;
  std::atomic<std::uint64_t> statements{0};
  std::unordered_map<Key, std::shared_ptr<Pipeline>> pipelines;

  void wake_one_locked() {
    if (waiters.empty()) return;
    auto w = waiters.front();
    waiters.pop_front();
    w->notified = true;
    w->wake.notify();
  }

  // A waiter that will not take what it may have been handed: out of the queue, or the hand-off
  // passed to the next in line.
  void leave_locked(const std::shared_ptr<Waiter>& w) {
    if (w->notified) {
      wake_one_locked();
    } else {
      std::erase(waiters, w);
    }
  }

  // A connection being opened, counted in `open`. Unless it opens, the count goes back down and
  // the next waiter may open one, also when the opening task is destroyed with its context.
  struct Opening {
    explicit Opening(State& s) : st(s) {}
    Opening(const Opening&) = delete;
    State& st;
    bool done = false;
    ~Opening() {
      if (done) return;
      std::lock_guard lk(st.mu);
      --st.open;
      st.wake_one_locked();
    }
  };

  // A queued acquire's place. Its task may also be destroyed while it waits (its context shutting
  // down): the place is then left as above, so that no one rings a waiter that is gone and no
  // hand-off is lost with it.
  struct Place {
    Place(State& s, std::shared_ptr<Waiter> w) : st(s), waiter(std::move(w)) {}
    Place(const Place&) = delete;
    State& st;
    std::shared_ptr<Waiter> waiter;  // none once left
    ~Place() {
      if (!waiter) return;
      std::lock_guard lk(st.mu);
      st.leave_locked(waiter);
    }
  };

  // The caller's own context first, else any; none when nothing is idle.
  std::unique_ptr<PgConnection> take_idle_locked(Key key, bool& foreign) {
    if (idle_count == 0) return nullptr;
    auto take = [&](std::vector<std::unique_ptr<PgConnection>>& list) {
      auto conn = std::move(list.back());
      list.pop_back();
      --idle_count;
      return conn;
    };
    if (auto it = idle.find(key); it != idle.end() && !it->second.empty()) {
      foreign = false;
      return take(it->second);
    }
    for (auto& [other, list] : idle) {
      if (list.empty()) continue;
      foreign = true;
      return take(list);
    }
    return nullptr;
  }

  void put_idle_locked(std::unique_ptr<PgConnection> conn) {
    Key key = &asio::query(conn->executor(), asio::execution::context);
    idle[key].push_back(std::move(conn));
    ++idle_count;
  }
};

namespace {

const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// The pipeline a thread last took, by pool and context.
struct LastPipeline {
  std::uint64_t pool = 0;
  const asio::execution_context* context = nullptr;
  std::weak_ptr<Pipeline> pipeline;
};

// Not inlined into a coroutine: a resumed coroutine must not reuse another thread's entry.
[[gnu::noinline]] LastPipeline& last_pipeline() {
  thread_local LastPipeline last;
  return last;
}

}  // namespace

std::string PoolError::text() const {
  switch (kind) {
    case Kind::Create: return "connection pool: " + cause;
    case Kind::Postgres: return "postgres client: " + cause;
    default: return cause;
  }
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    if (conn_ && pool_) pool_->release(std::move(conn_));
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  if (conn_ && pool_) pool_->release(std::move(conn_));
}

awaitable<std::expected<QueryResult, PgError>> PooledConnection::query(std::string sql,
                                                                        std::vector<Param> params) {
  pool_->state_->statements.fetch_add(1, std::memory_order_relaxed);
  co_return co_await conn_->query(std::move(sql), std::move(params), pool_->options().statement_timeout);
}

awaitable<std::expected<QueryResult, PgError>> PooledConnection::script(std::string sql) {
  pool_->state_->statements.fetch_add(1, std::memory_order_relaxed);
  co_return co_await conn_->execute_script(std::move(sql), pool_->options().statement_timeout);
}

void PooledConnection::discard() {
  if (!conn_ || !pool_) return;
  conn_.reset();
  pool_->give_back(nullptr);
}

Pool::Pool(std::string url, PoolOptions options)
    : url_(std::move(url)), options_(options), state_(std::make_unique<State>()) {}

Pool::~Pool() = default;

PoolStats Pool::stats() const {
  std::lock_guard lk(state_->mu);
  return PoolStats{state_->open,      state_->idle_count, state_->waiters.size(), options_.max_size,
                   state_->rebound,   state_->timeouts,   state_->statements.load(std::memory_order_relaxed)};
}

awaitable<std::expected<std::unique_ptr<PgConnection>, PgError>> open_pool_connection(std::string url,
                                                                                      PoolOptions options,
                                                                                      Duration timeout) {
  auto conn = co_await PgConnection::connect(std::move(url), timeout);
  if (!conn) co_return std::unexpected(conn.error());
  // Compiling a plan costs tens of milliseconds, more than any of our statements runs.
  if (auto jit = co_await (*conn)->query("SET jit = off", {}, timeout); !jit) co_return std::unexpected(jit.error());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.server_statement_timeout).count();
  if (ms > 0) {
    auto set = co_await (*conn)->query(fmt::format("SET statement_timeout = {}", ms), {}, timeout);
    if (!set) co_return std::unexpected(set.error());
  }
  co_return std::move(*conn);
}

awaitable<std::expected<PooledConnection, PoolError>> Pool::acquire() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  const auto key = context_of(ex);
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  auto& st = *state_;
  for (;;) {
    std::unique_lock lk(st.mu);
    bool foreign = false;
    if (auto conn = st.take_idle_locked(key, foreign)) {
      if (foreign) ++st.rebound;
      lk.unlock();
      if (conn->state() != ConnState::Idle) {
        conn.reset();
        lk.lock();
        --st.open;
        continue;
      }
      if (foreign) conn->rebind(ex);
      co_return PooledConnection(self, std::move(conn));
    }
    if (st.open < options_.max_size) {
      ++st.open;
      lk.unlock();
      State::Opening opening{st};
      // Opening counts against the same wait as queueing does.
      const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
      auto conn = co_await open_pool_connection(
          url_, options_, std::clamp(left, Duration(std::chrono::milliseconds(1)), options_.connect_timeout));
      if (!conn) co_return std::unexpected(PoolError{PoolError::Kind::Postgres, conn.error().text()});
      opening.done = true;
      co_return PooledConnection(self, std::move(*conn));
    }
    if (st.waiters.size() >= options_.max_waiting)
      co_return std::unexpected(PoolError{
          PoolError::Kind::Exhausted,
          fmt::format("no connection available: active {} of {}, waiting {}", st.open - st.idle_count,
                      options_.max_size, st.waiters.size())});
    auto waiter = std::make_shared<Waiter>(ex);
    st.waiters.push_back(waiter);
    lk.unlock();

    State::Place place{st, waiter};
    co_await waiter->wake.wait_until(deadline);
    const bool cancelled =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    lk.lock();
    place.waiter.reset();  // left here, under the lock already held
    if (waiter->notified && !cancelled) continue;
    st.leave_locked(waiter);
    if (cancelled) {
      co_return std::unexpected(PoolError{PoolError::Kind::Cancelled, "waiting for a connection was cancelled"});
    }
    ++st.timeouts;
    co_return std::unexpected(PoolError{
        PoolError::Kind::Timeout,
        fmt::format("timed out waiting for a connection: active {} of {}, waiting {}", st.open - st.idle_count,
                    options_.max_size, st.waiters.size())});
  }
}

std::shared_ptr<Pipeline> Pool::pipeline(const asio::any_io_executor& caller) {
  if (!vostrel_common::runtime::is_worker_executor(caller)) return nullptr;
  // Found again without the pool's lock, which every worker would otherwise take per statement.
  const auto context = context_of(caller);
  auto& last = last_pipeline();
  if (last.pool == state_->serial && last.context == context)
    if (auto found = last.pipeline.lock()) return found;
  std::shared_ptr<Pipeline> found;
  {
    std::lock_guard lk(state_->mu);
    auto& pipeline = state_->pipelines[context];
    if (!pipeline) pipeline = std::make_shared<Pipeline>(caller, url_, options_);
    found = pipeline;
  }
  last = LastPipeline{state_->serial, context, found};
  return found;
}

awaitable<std::expected<std::unique_ptr<PgConnection>, PoolError>> Pool::open_dedicated() {
  // No server statement time-out: the holder may wait long for a session lock.
  auto conn = co_await PgConnection::connect(url_, options_.connect_timeout);
  if (!conn) co_return std::unexpected(PoolError{PoolError::Kind::Postgres, conn.error().text()});
  co_return std::move(*conn);
}

// Brings back a connection that was returned busy or inside a transaction; hands it to
// the pool only if it ends idle.
awaitable<void> Pool::recover(PoolPtr pool, std::unique_ptr<PgConnection> conn) {
  const auto drain_timeout = pool->options_.drain_timeout;
  const auto statement_timeout = pool->options_.statement_timeout;
  if (conn->state() == ConnState::Active) {
    if (auto d = co_await conn->drain(drain_timeout); !d) conn.reset();
  }
  if (conn && (conn->state() == ConnState::InTransaction || conn->state() == ConnState::InError)) {
    if (auto r = co_await conn->query("ROLLBACK", {}, statement_timeout); !r) conn.reset();
  }
  pool->give_back(std::move(conn));
}

void Pool::release(std::unique_ptr<PgConnection> conn) {
  auto state = conn->state();
  if (state == ConnState::Active || state == ConnState::InTransaction || state == ConnState::InError) {
    auto ex = conn->executor();
    asio::co_spawn(ex, recover(shared_from_this(), std::move(conn)), [](std::exception_ptr) {});
    return;
  }
  give_back(state == ConnState::Idle ? std::move(conn) : nullptr);
}

void Pool::give_back(std::unique_ptr<PgConnection> conn) {
  std::unique_ptr<PgConnection> doomed;
  std::lock_guard lk(state_->mu);
  if (conn && conn->state() == ConnState::Idle) {
    state_->put_idle_locked(std::move(conn));
  } else {
    doomed = std::move(conn);
    --state_->open;
  }
  state_->wake_one_locked();
}

std::expected<PoolPtr, PoolError> create_pool(std::string_view database_url, PoolOptions options) {
  std::string url(database_url);
  if (auto ok = check_database_url(url); !ok)
    return std::unexpected(PoolError{PoolError::Kind::Create, ok.error()});
  return std::make_shared<Pool>(std::move(url), options);
}

}  // namespace vostrel_db
