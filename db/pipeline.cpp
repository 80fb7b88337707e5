#include "db/pipeline.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vostrel_db {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

struct Pipeline::Call {
  Call(asio::any_io_executor ex, std::string s, std::vector<Param> p, Clock::time_point by)
      : sql(std::move(s)), params(std::move(p)), wake(std::move(ex)), deadline(by) {
    // Never due by itself: the outcome or the pipeline's watchdog cancels the wait. One timer a
    // call would reset the worker's timer descriptor whenever it is the earliest one pending.
    wake.expires_at(Clock::time_point::max());
  }
  std::string sql;
  std::vector<Param> params;
  asio::steady_timer wake;  // the caller waits on it
  Clock::time_point deadline;
  std::optional<std::expected<QueryResult, PgError>> outcome;
  bool expired = false;  // its deadline passed before the outcome came
  bool gone = false;     // the caller stopped waiting
  bool renewed = false;  // sent again once already after its prepared form went stale
};

struct Pipeline::Link {
  explicit Link(std::unique_ptr<PgConnection> c) : conn(std::move(c)) {}
  std::unique_ptr<PgConnection> conn;
  std::deque<std::shared_ptr<Call>> in_flight;  // sent, in order
  bool writing = false;
  bool closed = false;
};

Pipeline::Pipeline(asio::any_io_executor executor, std::string url, PoolOptions options)
    : executor_(executor), url_(std::move(url)), options_(options), watchdog_(std::move(executor)) {}

// The link's reader holds the link, not the pipeline: it ends on the worker, which closes the
// connection.
Pipeline::~Pipeline() {
  if (!link_) return;
  asio::post(executor_, [link = std::move(link_)] {
    link->closed = true;
    link->conn->cancel_waits();
  });
}

namespace {

// Hands the outcome to the waiting caller (its wait completes on this same thread).
template <class CallT>
void complete(CallT& call, std::expected<QueryResult, PgError> outcome) {
  call.outcome = std::move(outcome);
  call.wake.cancel();
}

}  // namespace

awaitable<std::expected<QueryResult, PgError>> Pipeline::query(std::string sql, std::vector<Param> params) {
  auto self = shared_from_this();
  auto call = std::make_shared<Call>(executor_, std::move(sql), std::move(params),
                                     Clock::now() + options_.statement_timeout);
  waiting_.push_back(call);
  if (!watching_) watch();
  // An idle connection takes the statement at once; those that follow in the same turn wait
  // for it and go out together.
  if (link_ && link_->in_flight.empty() && !send_posted_)
    send_waiting();
  else
    schedule_send();
  if (call->outcome) co_return std::move(*call->outcome);
  co_await call->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (call->outcome) co_return std::move(*call->outcome);
  call->gone = true;
  if (!call->expired) co_return std::unexpected(PgError{PgError::Kind::Cancelled, "operation cancelled", {}});
  passed_deadline(call);
  co_return std::unexpected(PgError{PgError::Kind::Timeout, "operation timed out", {}});
}

// Ends the waits of the calls past their deadline and sets the watchdog for the earliest one
// still ahead; idle when no call waits. Set when a call comes to an idle pipeline and when it
// fires, not when calls are answered: under load the worker's timer descriptor is reset about
// once per statement timeout, not once per call.
void Pipeline::watch() {
  const auto now = Clock::now();
  auto earliest = Clock::time_point::max();
  const auto look = [&](const std::shared_ptr<Call>& call) {
    if (call->gone || call->outcome || call->expired) return;
    if (call->deadline <= now) {
      call->expired = true;
      call->wake.cancel();
    } else {
      earliest = std::min(earliest, call->deadline);
    }
  };
  for (const auto& call : waiting_) look(call);
  if (link_)
    for (const auto& call : link_->in_flight) look(call);
  watching_ = earliest != Clock::time_point::max();
  if (!watching_) return;
  watchdog_.expires_at(earliest);
  watchdog_.async_wait([self = shared_from_this()](boost::system::error_code) { self->watch(); });
}

// What arrives in one turn of the event loop goes out together.
void Pipeline::schedule_send() {
  if (send_posted_) return;
  send_posted_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    self->send_posted_ = false;
    self->send_waiting();
  });
}

void Pipeline::send_waiting() {
  std::erase_if(waiting_, [](const auto& call) { return call->gone; });
  if (waiting_.empty()) return;
  if (!link_) {
    if (!opening_) open_link();
    return;
  }
  auto link = link_;
  std::uint64_t sent = 0;
  while (!waiting_.empty()) {
    auto& call = waiting_.front();
    // The Sync behind the last one sends its result.
    const bool flush = waiting_.size() > 1;
    if (auto s = link->conn->send_pipelined(call->sql, call->params, flush); !s)
      return fail_link(link, s.error());
    link->in_flight.push_back(std::move(call));
    waiting_.pop_front();
    ++sent;
  }
  auto written = link->conn->sync_pipeline();
  if (!written) return fail_link(link, written.error());
  stats_.statements += sent;
  ++stats_.batches;
  if (!*written && !link->writing) asio::co_spawn(executor_, write(link), asio::detached);
}

void Pipeline::open_link() {
  opening_ = true;
  asio::co_spawn(
      executor_,
      [](std::shared_ptr<Pipeline> self) -> awaitable<void> {
        auto conn = co_await open_pool_connection(self->url_, self->options_, self->options_.connect_timeout);
        self->opening_ = false;
        if (conn) {
          if (auto entered = (*conn)->enter_pipeline(); !entered) conn = std::unexpected(entered.error());
        }
        if (!conn) {
          // Those that came while it was being opened fail with it too, rather than start another.
          auto calls = std::move(self->waiting_);
          for (auto& call : calls)
            if (!call->gone) complete(*call, std::unexpected(conn.error()));
          co_return;
        }
        self->link_ = std::make_shared<Link>(std::move(*conn));
        ++self->stats_.connections;
        asio::co_spawn(self->executor_, read(self, self->link_), asio::detached);
        self->send_waiting();
      }(shared_from_this()),
      asio::detached);
}

// Reads the link's results for as long as it is open, so that a batch's answer finds a reader
// already waiting, and a connection the server ends while idle is dropped before a statement
// is sent on it.
awaitable<void> Pipeline::read(std::weak_ptr<Pipeline> weak, std::shared_ptr<Link> link) {
  while (!link->closed) {
    if (link->in_flight.empty()) {
      auto in = co_await link->conn->await_input();
      if (link->closed) break;
      if (!in) {
        if (auto self = weak.lock()) self->fail_link(link, in.error());
        break;
      }
      continue;
    }
    auto next = co_await link->conn->next_pipelined();
    if (link->closed) break;
    auto self = weak.lock();
    if (!self) break;
    if (!next) {
      self->fail_link(link, next.error());
      break;
    }
    auto call = std::move(link->in_flight.front());
    link->in_flight.pop_front();
    if (call->gone) continue;
    using Redo = PipelinedOutcome::Redo;
    if (next->redo == Redo::Aborted || (next->redo == Redo::Stale && !call->renewed)) {
      call->renewed = call->renewed || next->redo == Redo::Stale;
      self->waiting_.push_back(std::move(call));
      self->schedule_send();
      continue;
    }
    complete(*call, std::move(next->result));
  }
}

awaitable<void> Pipeline::write(std::shared_ptr<Link> link) {
  auto self = shared_from_this();
  link->writing = true;
  auto written = co_await link->conn->flush_pipeline();
  link->writing = false;
  if (!written && !link->closed) fail_link(link, written.error());
}

void Pipeline::fail_link(std::shared_ptr<Link> link, const PgError& error) {
  if (link->closed) return;
  link->closed = true;
  link->conn->cancel_waits();
  if (link_ == link) link_.reset();
  auto calls = std::move(link->in_flight);
  for (auto& call : calls)
    if (!call->gone) complete(*call, std::unexpected(error));
  if (!waiting_.empty()) schedule_send();
}

// The server's own statement_timeout ends a slow statement before the caller's deadline, so
// one still unanswered means a connection that stopped answering.
void Pipeline::passed_deadline(const std::shared_ptr<Call>& call) {
  if (!link_ || std::find(link_->in_flight.begin(), link_->in_flight.end(), call) == link_->in_flight.end()) return;
  fail_link(link_, PgError{PgError::Kind::Closed, "connection closed: a statement before this one passed its deadline", {}});
}

}  // namespace vostrel_db
