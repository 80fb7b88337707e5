/*
 * Relays TCP connections to one target with a coroutine per direction, all run by a single thread.
 * The connections share one State, which the test's thread changes while they run; the two pumps
 * of a connection also share the `after` text its client has sent. A chunk is first checked for a
 * cut, then waits out any hold, is written, and only then may trigger the stall, so the chunk with
 * the stall's marker still arrives.
 */
#include "tests/support/stall_proxy.hpp"

#include <array>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vostrel_testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// A marker waiting for the chunk that fires it.
struct Armed {
  std::string marker;  // armed when not empty
  StallProxy::Side side = StallProxy::Side::Client;
  std::string after;  // what the firing connection's client must have sent first; any when empty
};

// The flags are atomic so that waiting coroutines can poll them without the mutex, which guards
// both Armed values. Coroutine frames own the state jointly because they can outlast the proxy's
// state_ member: they go when io_ is destroyed, after it.
struct StallProxy::State {
  std::atomic<bool> stalled{false};
  std::atomic<bool> upstream_stalled{false};  // only what clients send is held
  std::mutex mutex;
  Armed stall;
  Armed cut;
};

namespace {

using Flag = std::shared_ptr<StallProxy::State>;

// Polls every 5 ms and suspends in between, so the one thread keeps serving other connections.
// Bytes from the server heed only `stalled`; bytes from clients heed both flags.
asio::awaitable<void> hold_while(const Flag& state, bool upstream) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (state->stalled.load() || (upstream && state->upstream_stalled.load())) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

using Side = StallProxy::Side;

// Whether `chunk` travelling on `side` fires `armed`, which it then disarms. `chosen`: the
// `after` the connection's client has sent.
bool fires(Armed& armed, Side side, std::string_view chunk, std::string& chosen) {
  if (armed.marker.empty()) return false;
  // Noted before the marker test, so one client chunk holding both texts fires. With after "id42"
  // and a "COMMIT" marker on the server side, a client chunk with "id42" is remembered, and a
  // later answer with "COMMIT" on that connection fires.
  if (side == Side::Client && !armed.after.empty() && chunk.find(armed.after) != std::string_view::npos)
    chosen = armed.after;
  if (armed.side != side || (!armed.after.empty() && chosen != armed.after) ||
      chunk.find(armed.marker) == std::string_view::npos)
    return false;
  // Makes it fire once: an empty marker fails the first test for every later chunk, on all
  // connections.
  armed = Armed{};
  return true;
}

asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, Flag stalled,
                           bool upstream, std::shared_ptr<std::string> chosen) {
  const Side side = upstream ? Side::Client : Side::Server;
  std::array<char, 16384> buf;
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::string_view chunk(buf.data(), n);
    bool cut = false;
    {
      // The lock ends with this block, before the waits below. Held across a suspension, it would
      // block the same thread when another pump wants it.
      std::lock_guard lock(stalled->mutex);
      cut = fires(stalled->cut, side, chunk, *chosen);
    }
    if (cut) {
      // Closing both sockets also ends the other pump, whose pending read fails. The chunk itself
      // is never written.
      from->close(ec);
      to->close(ec);
      co_return;
    }
    co_await hold_while(stalled, upstream);
    co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // After a chunk holding the stall's marker went through, clients are held.
    std::lock_guard lock(stalled->mutex);
    if (fires(stalled->stall, side, chunk, *chosen)) stalled->upstream_stalled.store(true);
  }
  // Passes the end of the stream on but leaves the other direction open, so answers still under
  // way can arrive.
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve(tcp::socket client, tcp::endpoint target, Flag stalled) {
  // A connection made during a stall is accepted but gets no link to the target until release.
  co_await hold_while(stalled, true);
  // Both pumps use both sockets, so they share ownership, and the sockets close once the last pump
  // ends.
  auto down = std::make_shared<tcp::socket>(std::move(client));
  auto up = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await up->async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto chosen = std::make_shared<std::string>();
  asio::co_spawn(ex, pump(down, up, stalled, true, chosen), asio::detached);
  asio::co_spawn(ex, pump(up, down, stalled, false, chosen), asio::detached);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, tcp::endpoint target, Flag stalled) {
  for (;;) {
    boost::system::error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(sock), target, stalled), asio::detached);
  }
}

}  // namespace

namespace {

// Where the authority of a URL starts and ends.
std::pair<std::size_t, std::size_t> authority_of(const std::string& url) {
  const auto scheme_end = url.find("//") + 2;
  const auto slash = url.find('/', scheme_end);
  const auto at = url.rfind('@', slash);
  const auto start = (at == std::string::npos || at < scheme_end) ? scheme_end : at + 1;
  return {start, slash == std::string::npos ? url.size() : slash};
}

}  // namespace

StallProxy::StallProxy(const std::string& url)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), state_(std::make_shared<State>()) {
  port_ = acceptor_.local_endpoint().port();
  const auto [start, end] = authority_of(url);
  const std::string authority = url.substr(start, end - start);
  const auto colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  // Without a port, PostgreSQL's default is taken.
  const auto port = colon == std::string::npos ? 5432 : std::stoi(authority.substr(colon + 1));
  // make_address takes numeric addresses only and throws on host names, hence the special case for
  // localhost.
  tcp::endpoint target(asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host),
                       static_cast<std::uint16_t>(port));
  // Spawned before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(io_, accept_loop(acceptor_, target, state_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

void StallProxy::stall(bool on) {
  if (!on) {
    // Disarming and clearing the flag happen under the lock that pumps hold while they fire and
    // set it, so no pump can bring the hold back from an old marker.
    std::lock_guard lock(state_->mutex);
    state_->stall = Armed{};
    state_->cut = Armed{};
    state_->upstream_stalled.store(false);
  }
  state_->stalled.store(on);
}

void StallProxy::stall_after(std::string marker, Side side, std::string after) {
  std::lock_guard lock(state_->mutex);
  // Replaces a marker that has not fired yet; only one stall and one cut can be armed.
  state_->stall = Armed{std::move(marker), side, std::move(after)};
}

void StallProxy::cut_at(std::string marker, Side side, std::string after) {
  std::lock_guard lock(state_->mutex);
  state_->cut = Armed{std::move(marker), side, std::move(after)};
}

StallProxy::~StallProxy() {
  stall(false);
  // run() returns after the stop, and the join must come before io_ and acceptor_ are destroyed,
  // as the thread uses them.
  io_.stop();
  thread_.join();
}

std::string StallProxy::route(const std::string& url) const {
  // Credentials and the path are kept: only the span that authority_of finds is replaced.
  const auto [start, end] = authority_of(url);
  return url.substr(0, start) + "127.0.0.1:" + std::to_string(port_) + url.substr(end);
}

}  // namespace vostrel_testing
