#include "db/connection.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "common/text.hpp"

namespace vostrel_db {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using Socket = asio::posix::stream_descriptor;

namespace {

PgError make_error(PgError::Kind kind, std::string msg) { return PgError{kind, std::move(msg), {}}; }

std::string trim_message(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

PgError result_error(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string msg = primary ? fmt::format("{}: {}", sev ? sev : "ERROR", primary)
                            : trim_message(PQresultErrorMessage(r));
  return PgError{PgError::Kind::Statement, std::move(msg), state ? state : ""};
}

void ignore_notice(void*, const char*) {}

// Prepared statements kept per connection; statements past the bound run unnamed.
constexpr std::size_t kMaxPrepared = 512;

// The statement's first keyword, upper-cased.
std::string first_word(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  for (; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i)
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
  return word;
}

// Statements worth preparing: the stores' queries. Transaction control and scripts run unnamed.
bool prepares(std::string_view sql) {
  const std::string word = first_word(sql);
  return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "WITH";
}

// A statement that changes rows: its answer lost outside a transaction leaves its outcome unknown.
bool writes(std::string_view sql) {
  const std::string word = first_word(sql);
  if (word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "MERGE") return true;
  return word == "WITH" && (sql.find("INSERT INTO") != std::string_view::npos ||
                            sql.find("UPDATE ") != std::string_view::npos || sql.find("DELETE FROM") != std::string_view::npos);
}

// A statement's text and parameter types, which together name its prepared form. Looked up
// through a view, so that a statement already prepared costs no copy of its text.
struct StatementKey {
  std::string sql;
  std::vector<Oid> types;
};
struct StatementView {
  std::string_view sql;
  std::span<const Oid> types;
};
struct StatementHash {
  using is_transparent = void;
  std::size_t operator()(const StatementView& s) const {
    const std::string_view type_bytes(reinterpret_cast<const char*>(s.types.data()), s.types.size_bytes());
    return vostrel_common::hash_ends(s.sql) * 31 + std::hash<std::string_view>{}(type_bytes);
  }
  std::size_t operator()(const StatementKey& k) const { return (*this)(StatementView{k.sql, k.types}); }
};
struct StatementEqual {
  using is_transparent = void;
  static StatementView view(const StatementKey& k) { return {k.sql, k.types}; }
  static StatementView view(const StatementView& v) { return v; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const StatementView x = view(a), y = view(b);
    return x.sql == y.sql && std::equal(x.types.begin(), x.types.end(), y.types.begin(), y.types.end());
  }
};

// "cached plan must not change result type" (0A000) and an unknown statement name (26000).
bool stale_statement(const PgError& e) {
  return e.kind == PgError::Kind::Statement && (e.sqlstate == "0A000" || e.sqlstate == "26000");
}

// Parameters in the form libpq's send calls take them: binary values with their types.
struct BoundParams {
  explicit BoundParams(const std::vector<Param>& params) {
    types.reserve(params.size());
    values.reserve(params.size());
    lengths.reserve(params.size());
    formats.reserve(params.size());
    for (const auto& p : params) {
      types.push_back(p.oid());
      values.push_back(p.bytes() ? p.bytes()->data() : nullptr);
      lengths.push_back(p.bytes() ? static_cast<int>(p.bytes()->size()) : 0);
      formats.push_back(1);
    }
  }
  int count() const { return static_cast<int>(types.size()); }
  // Inline for the few parameters of most statements: four allocations per statement otherwise.
  template <class T>
  using Small = boost::container::small_vector<T, 8>;
  Small<Oid> types;
  Small<const char*> values;
  Small<int> lengths, formats;
};

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

struct ConninfoFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

}  // namespace

namespace {

// Parses the URL; returns the value of sslmode when the URL sets one.
std::expected<std::string, std::string> parse_url(const std::string& url) {
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFree> opts(PQconninfoParse(url.c_str(), &err));
  if (!opts) {
    std::string msg = err ? trim_message(err) : "invalid connection string";
    if (err) PQfreemem(err);
    return std::unexpected(msg);
  }
  for (auto* o = opts.get(); o->keyword; ++o)
    if (std::string_view(o->keyword) == "sslmode" && o->val) return std::string(o->val);
  return std::string();
}

}  // namespace

std::expected<void, std::string> check_database_url(const std::string& url) {
  auto r = parse_url(url);
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

// The deadline of the call in progress on one connection: one timer for the whole call (not one
// per socket wait), which cancels the socket's wait when the deadline passes. The handler may
// run on another thread of the context than the caller; the mutex orders them, and the handler
// judges by the current call, so a late one of an earlier call does no harm.
struct Watch {
  explicit Watch(asio::any_io_executor ex) : timer(std::move(ex)) {}
  std::mutex mu;
  asio::steady_timer timer;
  Socket* sock = nullptr;  // null once the connection moved to another context or closed
  bool armed = false;
  std::optional<Clock::time_point> deadline;  // of the call in progress
  bool expired = false;                       // the call in progress passed its deadline
};

void arm_locked(const std::shared_ptr<Watch>& w, Clock::time_point at);

void on_watch_timer(const std::shared_ptr<Watch>& w) {
  std::lock_guard lk(w->mu);
  w->armed = false;
  if (!w->sock || !w->deadline) return;
  const auto now = Clock::now();
  if (now < *w->deadline) return arm_locked(w, *w->deadline);
  w->expired = true;
  boost::system::error_code ignored;
  w->sock->cancel(ignored);
  // A wait that began just after this cancel is caught on the next round.
  arm_locked(w, now + std::chrono::milliseconds(5));
}

void arm_locked(const std::shared_ptr<Watch>& w, Clock::time_point at) {
  w->armed = true;
  w->timer.expires_at(at);
  w->timer.async_wait([w](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    on_watch_timer(w);
  });
}

}  // namespace

struct PgConnection::Impl {
  Impl(asio::any_io_executor ex, PGconn* c) : conn(c), sock(ex), watch(std::make_shared<Watch>(ex)) {
    watch->sock = &sock;
  }
  ~Impl() {
    detach_watch();
    release_socket();
    if (conn) PQfinish(conn);
  }

  void detach_watch() {
    std::lock_guard lk(watch->mu);
    watch->sock = nullptr;
    watch->armed = false;
    watch->timer.cancel();
  }

  void release_socket() {
    if (sock.is_open()) sock.release();
  }

  // Wraps libpq's current socket (it can change while connecting to several hosts).
  std::expected<void, PgError> track_socket() {
    int fd = PQsocket(conn);
    if (fd < 0) return std::unexpected(make_error(PgError::Kind::Closed, "connection has no socket"));
    if (sock.is_open() && sock.native_handle() == fd) return {};
    release_socket();
    boost::system::error_code ec;
    sock.assign(fd, ec);
    if (ec) return std::unexpected(make_error(PgError::Kind::Connect, "cannot watch socket: " + ec.message()));
    return {};
  }

  // Registers the socket with the reactor afresh, for reading only. Once awaited for writing (as
  // while connecting) it stays registered for that too, and each later wait for reading re-arms
  // both: the socket, writable, reports at once and the loop wakes for nothing.
  std::expected<void, PgError> register_anew() {
    const int fd = sock.native_handle();
    release_socket();
    boost::system::error_code ec;
    sock.assign(fd, ec);
    if (ec)
      return std::unexpected(make_error(PgError::Kind::Connect, "cannot watch socket: " + ec.message()));
    return {};
  }

  // Starts and ends the deadline of one call.
  void begin_call(Clock::time_point deadline) {
    std::lock_guard lk(watch->mu);
    watch->deadline = deadline;
    watch->expired = false;
    arm_locked(watch, deadline);
  }
  // Disarms the timer, so that an idle connection keeps no work pending on its context.
  void end_call() {
    std::lock_guard lk(watch->mu);
    watch->deadline.reset();
    if (watch->armed) {
      watch->armed = false;
      watch->timer.cancel();
    }
  }

  PgError interrupted() {
    std::lock_guard lk(watch->mu);
    if (watch->expired) return make_error(PgError::Kind::Timeout, "operation timed out");
    return make_error(PgError::Kind::Cancelled, "operation cancelled");
  }

  // Waits for the socket inside the current call's deadline.
  awaitable<std::expected<void, PgError>> wait(asio::posix::descriptor_base::wait_type w) {
    if (given_up) co_return std::unexpected(make_error(PgError::Kind::Cancelled, "operation cancelled"));
    if (Clock::now() >= deadline_now()) co_return std::unexpected(make_error(PgError::Kind::Timeout, "operation timed out"));
    auto [ec] = co_await sock.async_wait(w, asio::as_tuple(asio::use_awaitable));
    if (given_up) co_return std::unexpected(make_error(PgError::Kind::Cancelled, "operation cancelled"));
    if (!ec) co_return std::expected<void, PgError>{};
    if (ec == asio::error::operation_aborted) co_return std::unexpected(interrupted());
    co_return std::unexpected(make_error(PgError::Kind::Closed, "socket wait failed: " + ec.message()));
  }

  Clock::time_point deadline_now() {
    std::lock_guard lk(watch->mu);
    return watch->deadline.value_or(Clock::time_point::max());
  }

  PgError conn_error(std::string_view what) const {
    auto kind = PQstatus(conn) == CONNECTION_OK ? PgError::Kind::Statement : PgError::Kind::Closed;
    return make_error(kind, fmt::format("{}: {}", what, trim_message(PQerrorMessage(conn))));
  }

  // Flushes the outgoing message, then collects every result of it.
  awaitable<std::expected<QueryResult, PgError>> finish(Duration timeout) {
    co_return co_await finish_by(Clock::now() + timeout);
  }

  awaitable<std::expected<QueryResult, PgError>> finish_by(Clock::time_point deadline) {
    begin_call(deadline);
    auto r = co_await collect();
    end_call();
    co_return r;
  }

  // Writes what libpq holds for the server, awaiting the socket while it is full.
  awaitable<std::expected<void, PgError>> flush_out() {
    for (;;) {
      const int rc = PQflush(conn);
      if (rc == 0) co_return std::expected<void, PgError>{};
      if (rc < 0) co_return std::unexpected(conn_error("send failed"));
      if (auto w = co_await wait(asio::posix::descriptor_base::wait_write); !w) co_return std::unexpected(w.error());
    }
  }

  // The next result, awaiting the socket until one is whole; null where a statement's results end.
  // Owned uniquely: only a statement's data-carrying result is shared, once, by its QueryResult
  // (the ends of rounds and the pipeline's syncs cost no shared count).
  awaitable<std::expected<ResultPtr, PgError>> next_result() {
    while (PQisBusy(conn))
      if (auto in = co_await take_input(); !in) co_return std::unexpected(in.error());
    co_return ResultPtr(PQgetResult(conn));
  }

  // Awaits the socket, then reads what it holds into libpq's buffer.
  awaitable<std::expected<void, PgError>> take_input() {
    if (auto w = co_await wait(asio::posix::descriptor_base::wait_read); !w)
      co_return std::unexpected(w.error());
    if (!PQconsumeInput(conn)) {
      in_flight = false;
      co_return std::unexpected(conn_error("receive failed"));
    }
    co_return std::expected<void, PgError>{};
  }

  // The last data-carrying result of a statement and its first failure.
  struct Collected {
    ResultPtr last;
    std::optional<PgError> failure;
    void add(ResultPtr r) {
      switch (PQresultStatus(r.get())) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          last = std::move(r);
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR:
          if (!failure) failure = result_error(r.get());
          break;
        default:
          if (!failure) failure = make_error(PgError::Kind::Statement, "unsupported result status");
          break;
      }
    }
  };

  awaitable<std::expected<QueryResult, PgError>> collect() {
    if (auto sent = co_await flush_out(); !sent) co_return std::unexpected(sent.error());
    Collected out;
    for (;;) {
      auto r = co_await next_result();
      if (!r) co_return std::unexpected(r.error());
      if (!*r) break;
      out.add(std::move(*r));
    }
    in_flight = false;
    if (out.failure) co_return std::unexpected(*out.failure);
    if (PQstatus(conn) != CONNECTION_OK) co_return std::unexpected(conn_error("connection lost"));
    co_return QueryResult(std::move(out.last));
  }

  // Whether a statement runs prepared: a store's query, prepared already or within the bound.
  bool runs_prepared(const StatementView& key) const {
    if (!prepares(key.sql)) return false;
    return prepared.size() < kMaxPrepared || prepared.contains(key);
  }

  // Pipeline mode: the rounds of results still to come, in the order sent. A statement sent
  // with its Parse has two rounds; a Sync ends a batch.
  enum class Round { Parse, Execute, Sync };
  struct Expected {
    Round round;
    std::string name;  // the prepared statement's; empty for one sent unnamed
  };

  // Removes the statement prepared under `name`, if it is still known (a failure, rare).
  void forget(const std::string& name) {
    std::erase_if(prepared, [&](const auto& entry) { return entry.second == name; });
  }

  // The results of one pipelined round: up to the NULL that ends a statement's, or the Sync's
  // own result.
  struct RoundResults : Collected {
    bool aborted = false;
  };
  awaitable<std::expected<RoundResults, PgError>> read_round(Round round) {
    RoundResults out;
    for (;;) {
      auto r = co_await next_result();
      if (!r) co_return std::unexpected(r.error());
      if (!*r) break;
      switch (PQresultStatus(r->get())) {
        case PGRES_PIPELINE_SYNC:
          if (round == Round::Sync) co_return out;
          co_return std::unexpected(make_error(PgError::Kind::Closed, "pipeline out of step"));
        case PGRES_PIPELINE_ABORTED:
          out.aborted = true;
          break;
        default:
          out.add(std::move(*r));
          break;
      }
    }
    // A round that ended without any result (the connection went) is never a success.
    if (PQstatus(conn) != CONNECTION_OK) co_return std::unexpected(conn_error("connection lost"));
    if (round == Round::Sync || (!out.last && !out.failure && !out.aborted))
      co_return std::unexpected(make_error(PgError::Kind::Closed, "pipeline out of step"));
    co_return out;
  }

  PGconn* conn;
  Socket sock;
  std::shared_ptr<Watch> watch;
  bool in_flight = false;
  bool given_up = false;
  std::deque<Expected> pipeline;
  // Statement text and parameter types -> the name it was prepared under.
  std::unordered_map<StatementKey, std::string, StatementHash, StatementEqual> prepared;
  std::uint64_t next_statement = 0;
};

PgConnection::PgConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgConnection::~PgConnection() = default;

awaitable<std::expected<std::unique_ptr<PgConnection>, PgError>> PgConnection::connect(
    std::string url, Duration timeout) {
  auto mode = parse_url(url);
  if (!mode) co_return std::unexpected(make_error(PgError::Kind::Connect, mode.error()));
  if (*mode == "require" || *mode == "verify-ca" || *mode == "verify-full")
    co_return std::unexpected(make_error(
        PgError::Kind::Connect,
        fmt::format("sslmode={} demands TLS, which is never used for the database", *mode)));
  const char* keys[] = {"dbname", "sslmode", "gssencmode", nullptr};
  const char* values[] = {url.c_str(), "disable", "disable", nullptr};
  PGconn* raw = PQconnectStartParams(keys, values, 1);
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex, raw);
  if (!raw) co_return std::unexpected(make_error(PgError::Kind::Connect, "out of memory"));
  if (PQstatus(raw) == CONNECTION_BAD)
    co_return std::unexpected(make_error(PgError::Kind::Connect, trim_message(PQerrorMessage(raw))));
  PQsetNoticeProcessor(raw, ignore_notice, nullptr);
  impl->begin_call(Clock::now() + timeout);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED)
      co_return std::unexpected(make_error(PgError::Kind::Connect, trim_message(PQerrorMessage(raw))));
    if (auto t = impl->track_socket(); !t) co_return std::unexpected(t.error());
    auto w = co_await impl->wait(st == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                             : asio::posix::descriptor_base::wait_write);
    if (!w) {
      auto e = w.error();
      if (e.kind == PgError::Kind::Timeout) e.message = "connecting timed out";
      co_return std::unexpected(e);
    }
    st = PQconnectPoll(raw);
  }
  impl->end_call();
  if (auto t = impl->track_socket(); !t) co_return std::unexpected(t.error());
  if (auto t = impl->register_anew(); !t) co_return std::unexpected(t.error());
  if (PQsetnonblocking(raw, 1) != 0)
    co_return std::unexpected(make_error(PgError::Kind::Connect, trim_message(PQerrorMessage(raw))));
  co_return std::unique_ptr<PgConnection>(new PgConnection(std::move(impl)));
}

awaitable<std::expected<QueryResult, PgError>> PgConnection::query(std::string sql,
                                                                    std::vector<Param> params,
                                                                    Duration timeout) {
  auto& im = *impl_;
  if (im.in_flight) co_return std::unexpected(make_error(PgError::Kind::Statement, "a statement is still in flight"));
  const auto deadline = Clock::now() + timeout;
  const BoundParams bound(params);
  const int n = bound.count();
  const auto& [types, values, lengths, formats] = bound;
  const StatementView key{sql, types};
  const bool autocommit = PQtransactionStatus(im.conn) == PQTRANS_IDLE;
  // Once sent, a write that commits on its own may have been stored whatever became of its answer.
  auto answered = [&](std::expected<QueryResult, PgError> r) {
    if (!r && autocommit && r.error().sqlstate.empty() && r.error().kind != PgError::Kind::Decode && writes(sql))
      r.error().outcome_unknown = true;
    return r;
  };
  if (!im.runs_prepared(key)) {
    if (!PQsendQueryParams(im.conn, sql.c_str(), n, types.data(), values.data(), lengths.data(), formats.data(), 1))
      co_return std::unexpected(im.conn_error("send failed"));
    im.in_flight = true;
    co_return answered(co_await im.finish_by(deadline));
  }
  // A statement prepared before the table it reads changed shape, or dropped by the session,
  // is prepared again; inside a transaction the failure stands, as the transaction is lost.
  for (int attempt = 0;; ++attempt) {
    auto it = im.prepared.find(key);
    if (it == im.prepared.end()) {
      std::string name = fmt::format("vostrel_s{}", ++im.next_statement);
      if (!PQsendPrepare(im.conn, name.c_str(), sql.c_str(), n, types.data()))
        co_return std::unexpected(im.conn_error("send failed"));
      im.in_flight = true;
      auto prepared = co_await im.finish_by(deadline);
      if (!prepared) co_return std::unexpected(prepared.error());
      it = im.prepared.emplace(StatementKey{sql, {types.begin(), types.end()}}, std::move(name)).first;
    }
    if (!PQsendQueryPrepared(im.conn, it->second.c_str(), n, values.data(), lengths.data(), formats.data(), 1))
      co_return std::unexpected(im.conn_error("send failed"));
    im.in_flight = true;
    auto r = answered(co_await im.finish_by(deadline));
    if (r || attempt > 0 || !stale_statement(r.error())) co_return r;
    if (auto stale = im.prepared.find(key); stale != im.prepared.end()) im.prepared.erase(stale);
    if (PQtransactionStatus(im.conn) != PQTRANS_IDLE) co_return r;
  }
}

std::size_t PgConnection::prepared_count() const { return impl_->prepared.size(); }

void PgConnection::rebind(asio::any_io_executor executor) {
  auto& im = *impl_;
  const int fd = im.sock.is_open() ? im.sock.native_handle() : -1;
  im.detach_watch();
  im.release_socket();
  im.sock = Socket(executor);
  im.watch = std::make_shared<Watch>(executor);
  im.watch->sock = &im.sock;
  if (fd >= 0) {
    boost::system::error_code ec;
    im.sock.assign(fd, ec);
  }
}

awaitable<std::expected<QueryResult, PgError>> PgConnection::execute_script(std::string sql, Duration timeout) {
  auto& im = *impl_;
  if (im.in_flight) co_return std::unexpected(make_error(PgError::Kind::Statement, "a statement is still in flight"));
  if (!PQsendQuery(im.conn, sql.c_str())) co_return std::unexpected(im.conn_error("send failed"));
  im.in_flight = true;
  co_return co_await im.finish(timeout);
}

awaitable<std::expected<void, PgError>> PgConnection::drain(Duration timeout) {
  if (!impl_->in_flight) co_return std::expected<void, PgError>{};
  auto r = co_await impl_->finish(timeout);
  // A statement error while draining still leaves a usable connection.
  if (!r && r.error().kind != PgError::Kind::Statement) co_return std::unexpected(r.error());
  co_return std::expected<void, PgError>{};
}

ConnState PgConnection::state() const {
  if (PQstatus(impl_->conn) != CONNECTION_OK) return ConnState::Broken;
  if (impl_->in_flight) return ConnState::Active;
  switch (PQtransactionStatus(impl_->conn)) {
    case PQTRANS_IDLE: return ConnState::Idle;
    case PQTRANS_ACTIVE: return ConnState::Active;
    case PQTRANS_INTRANS: return ConnState::InTransaction;
    case PQTRANS_INERROR: return ConnState::InError;
    default: return ConnState::Broken;
  }
}

asio::any_io_executor PgConnection::executor() const { return impl_->sock.get_executor(); }

std::expected<void, PgError> PgConnection::enter_pipeline() {
  if (!PQenterPipelineMode(impl_->conn)) return std::unexpected(impl_->conn_error("cannot enter pipeline mode"));
  return {};
}

std::expected<void, PgError> PgConnection::send_pipelined(const std::string& sql,
                                                          const std::vector<Param>& params, bool flush) {
  auto& im = *impl_;
  const BoundParams bound(params);
  const int n = bound.count();
  const auto& [types, values, lengths, formats] = bound;
  const StatementView key{sql, types};
  if (!im.runs_prepared(key)) {
    if (!PQsendQueryParams(im.conn, sql.c_str(), n, types.data(), values.data(), lengths.data(), formats.data(), 1))
      return std::unexpected(im.conn_error("send failed"));
    im.pipeline.push_back({Impl::Round::Execute, {}});
    if (flush && !PQsendFlushRequest(im.conn)) return std::unexpected(im.conn_error("send failed"));
    return {};
  }
  // Counted as prepared from here on, so that the batch's later statements of the same text
  // only bind; forgotten again if the Parse does not succeed.
  auto it = im.prepared.find(key);
  if (it == im.prepared.end()) {
    std::string name = fmt::format("vostrel_s{}", ++im.next_statement);
    if (!PQsendPrepare(im.conn, name.c_str(), sql.c_str(), n, types.data()))
      return std::unexpected(im.conn_error("send failed"));
    it = im.prepared.emplace(StatementKey{sql, {types.begin(), types.end()}}, name).first;
    im.pipeline.push_back({Impl::Round::Parse, std::move(name)});
  }
  if (!PQsendQueryPrepared(im.conn, it->second.c_str(), n, values.data(), lengths.data(), formats.data(), 1))
    return std::unexpected(im.conn_error("send failed"));
  im.pipeline.push_back({Impl::Round::Execute, it->second});
  // The server sends each result when it is ready, not when the batch's Sync is reached, so the
  // first caller of a batch does not wait for the last one's statement.
  if (flush && !PQsendFlushRequest(im.conn)) return std::unexpected(im.conn_error("send failed"));
  return {};
}

std::expected<bool, PgError> PgConnection::sync_pipeline() {
  auto& im = *impl_;
  if (!PQpipelineSync(im.conn)) return std::unexpected(im.conn_error("send failed"));
  im.pipeline.push_back({Impl::Round::Sync, {}});
  const int rc = PQflush(im.conn);
  if (rc < 0) return std::unexpected(im.conn_error("send failed"));
  return rc == 0;
}

awaitable<std::expected<void, PgError>> PgConnection::flush_pipeline() { co_return co_await impl_->flush_out(); }

awaitable<std::expected<void, PgError>> PgConnection::await_input() {
  co_return co_await impl_->take_input();
}

awaitable<std::expected<PipelinedOutcome, PgError>> PgConnection::next_pipelined() {
  using Redo = PipelinedOutcome::Redo;
  auto& im = *impl_;
  // A statement whose Parse failed reports that failure; its Execute then comes back aborted.
  std::optional<PgError> parse_failure;
  bool parse_aborted = false;
  for (;;) {
    if (im.pipeline.empty()) co_return std::unexpected(make_error(PgError::Kind::Statement, "no statement in flight"));
    const Impl::Expected expected = std::move(im.pipeline.front());
    im.pipeline.pop_front();
    auto got = co_await im.read_round(expected.round);
    if (!got) co_return std::unexpected(got.error());
    if (expected.round == Impl::Round::Sync) continue;
    if (expected.round == Impl::Round::Parse) {
      if (got->failure || got->aborted) {
        im.forget(expected.name);
        parse_failure = got->failure;
        parse_aborted = got->aborted;
      }
      continue;
    }
    if (parse_failure) co_return PipelinedOutcome{std::unexpected(*parse_failure), Redo::No};
    if (parse_aborted || got->aborted)
      co_return PipelinedOutcome{
          std::unexpected(make_error(PgError::Kind::Statement, "statement skipped after an earlier error in its batch")),
          Redo::Aborted};
    if (got->failure) {
      if (expected.name.empty() || !stale_statement(*got->failure))
        co_return PipelinedOutcome{std::unexpected(*got->failure), Redo::No};
      im.forget(expected.name);
      co_return PipelinedOutcome{std::unexpected(*got->failure), Redo::Stale};
    }
    co_return PipelinedOutcome{QueryResult(std::move(got->last)), Redo::No};
  }
}

void PgConnection::cancel_waits() {
  impl_->given_up = true;
  boost::system::error_code ignored;
  impl_->sock.cancel(ignored);
}

}  // namespace vostrel_db
