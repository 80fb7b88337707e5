#pragma once
// A client of a media service (voice, video, screenshare) for tests and benchmarks: a
// WebTransport session whose messages travel as datagrams, one length-delimited envelope each.
// Use from one task on a strand.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/proto/messages.hpp"
#include "net/webtransport/webtransport.hpp"

namespace vostrel_e2e {

namespace proto = vostrel_models::proto;

// `ClientEnvelope` and `ServerEnvelope` are the service's envelopes, each with a Ping / Pong payload.
template <class ClientEnvelope, class ServerEnvelope>
class DatagramClient {
 public:
  using Datagram = std::vector<std::uint8_t>;

  static boost::asio::awaitable<std::optional<DatagramClient>> connect(vostrel_net::webtransport::ClientEndpoint& endpoint,
                                                                    std::string url) {
    auto session = co_await endpoint.connect(std::move(url));
    if (!session) co_return std::nullopt;
    co_return DatagramClient(std::move(*session));
  }

  bool send(const ClientEnvelope& envelope) {
    proto::Buffer out;
    if (!envelope.encode_length_delimited(out)) return false;
    return session_.send_datagram(std::span<const std::uint8_t>(out)).has_value();
  }
  template <class Payload>
  bool send_payload(Payload payload) {
    ClientEnvelope envelope;
    envelope.payload = std::move(payload);
    return send(envelope);
  }

  // As send, but when the session holds as many unsent datagrams as it takes, waits until the
  // congestion window has let half of them out instead of losing this one: for bursts larger
  // than the window, such as a screen key frame.
  boost::asio::awaitable<bool> send_paced(const ClientEnvelope& envelope) {
    proto::Buffer out;
    if (!envelope.encode_length_delimited(out)) co_return false;
    for (;;) {
      auto queued = session_.try_send_datagram(std::span<const std::uint8_t>(out));
      if (!queued) co_return false;
      if (*queued) co_return true;
      if (!co_await session_.datagram_room()) co_return false;
    }
  }

  // The next datagram as sent; none on an error or when `timeout` passes first.
  boost::asio::awaitable<std::optional<Datagram>> next_datagram(std::chrono::milliseconds timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    auto got = co_await (session_.receive_datagram() ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (got.index() != 0 || !std::get<0>(got)) co_return std::nullopt;
    co_return std::move(*std::get<0>(got));
  }

  boost::asio::awaitable<std::optional<ServerEnvelope>> next(std::chrono::milliseconds timeout) {
    auto datagram = co_await next_datagram(timeout);
    if (!datagram) co_return std::nullopt;
    auto decoded = ServerEnvelope::decode_length_delimited(*datagram);
    if (!decoded) co_return std::nullopt;
    co_return std::move(*decoded);
  }

  // The next message that is no Ping (pings are answered on the way when `answer_pings`).
  boost::asio::awaitable<std::optional<ServerEnvelope>> next_non_ping(std::chrono::milliseconds timeout,
                                                                                   bool answer_pings = true) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return std::nullopt;
      auto message = co_await next(left);
      if (!message) co_return std::nullopt;
      if (const auto* ping = std::get_if<proto::Ping>(&message->payload)) {
        if (answer_pings) send_payload(proto::Pong{ping->msg_id});
        continue;
      }
      co_return message;
    }
  }

  // Hands each server envelope but pings (answered on the way) to `take` as it arrives, until
  // `take` returns true: true then, false on an error or when `timeout` passes first. No timer
  // per datagram, so that a burst larger than the session's receive ring is read as it comes.
  template <class Take>
  boost::asio::awaitable<bool> read_until(Take take, std::chrono::milliseconds timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    auto got = co_await (read_loop(take) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return got.index() == 0 && std::get<0>(got);
  }

  // How the session ended, or none when it has not within `timeout`.
  boost::asio::awaitable<std::optional<vostrel_net::webtransport::Error>> closed(std::chrono::milliseconds timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    auto got = co_await (session_.closed() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (got.index() != 0) co_return std::nullopt;
    co_return std::get<0>(got);
  }

  vostrel_net::webtransport::Session& session() { return session_; }

 private:
  explicit DatagramClient(vostrel_net::webtransport::Session session) : session_(std::move(session)) {}
  template <class Take>
  boost::asio::awaitable<bool> read_loop(Take& take) {
    for (;;) {
      auto datagram = co_await session_.receive_datagram();
      if (!datagram) co_return false;
      auto decoded = ServerEnvelope::decode_length_delimited(*datagram);
      if (!decoded) co_return false;
      if (const auto* ping = std::get_if<proto::Ping>(&decoded->payload)) {
        send_payload(proto::Pong{ping->msg_id});
        continue;
      }
      if (take(std::move(*decoded))) co_return true;
    }
  }
  vostrel_net::webtransport::Session session_;
};

}  // namespace vostrel_e2e
