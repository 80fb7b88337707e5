/*
 * Wraps one client session in calls that send an envelope or wait a limited time for one. connect
 * creates the client, send_payload goes through send, and next decodes what next_datagram
 * receives. next_non_ping repeats next until something other than a Ping arrives. Each wait races
 * the session against a timer, and an empty result does not tell a timeout from a failure.
 */
#pragma once
// A client of the voice service for tests and benchmarks: a WebTransport session whose messages
// travel as datagrams, one length-delimited envelope each. Use from one task on a strand.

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

namespace vostrel_voice::testing {

namespace proto = vostrel_models::proto;

class VoiceClient {
 public:
  using Datagram = std::vector<std::uint8_t>;

  // The only way to get a client, as the constructor is private. A failed connection gives none,
  // and its error is not passed on.
  static boost::asio::awaitable<std::optional<VoiceClient>> connect(vostrel_net::webtransport::ClientEndpoint& endpoint,
                                                                    std::string url) {
    auto session = co_await endpoint.connect(std::move(url));
    if (!session) co_return std::nullopt;
    co_return VoiceClient(std::move(*session));
  }

  // False means the envelope could not be encoded or the session refused the datagram. True says
  // only that it was handed over: datagrams can be lost on the way.
  bool send(const proto::VoiceClientEnvelope& envelope) {
    proto::Buffer out;
    if (!envelope.encode_length_delimited(out)) return false;
    return session_.send_datagram(std::span<const std::uint8_t>(out)).has_value();
  }
  template <class Payload>
  bool send_payload(Payload payload) {
    proto::VoiceClientEnvelope envelope;
    envelope.payload = std::move(payload);
    return send(envelope);
  }

  // The next datagram as sent; none on an error or when `timeout` passes first.
  boost::asio::awaitable<std::optional<Datagram>> next_datagram(std::chrono::milliseconds timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    // The first operation to finish cancels the other. as_tuple makes the timer return its error
    // code instead of throwing, so its expiry counts as a finished operation and ends the wait.
    auto got = co_await (session_.receive_datagram() ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    // Index 0 means the receive finished first, but it may have finished with an error, so its
    // result is checked as well.
    if (got.index() != 0 || !std::get<0>(got)) co_return std::nullopt;
    co_return std::move(*std::get<0>(got));
  }

  // A datagram that cannot be decoded is used up and gives none, just like a timeout.
  boost::asio::awaitable<std::optional<proto::VoiceServerEnvelope>> next(std::chrono::milliseconds timeout) {
    auto datagram = co_await next_datagram(timeout);
    if (!datagram) co_return std::nullopt;
    auto decoded = proto::VoiceServerEnvelope::decode_length_delimited(*datagram);
    if (!decoded) co_return std::nullopt;
    co_return std::move(*decoded);
  }

  // The next message that is no Ping (pings are answered on the way when `answer_pings`).
  boost::asio::awaitable<std::optional<proto::VoiceServerEnvelope>> next_non_ping(std::chrono::milliseconds timeout,
                                                                                   bool answer_pings = true) {
    // One deadline covers the whole call, so pings cannot prolong it: with a timeout of 500 ms and
    // a Ping after 200 ms, the next wait gets at most 300 ms.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than one millisecond left counts as expired.
      if (left.count() <= 0) co_return std::nullopt;
      auto message = co_await next(left);
      if (!message) co_return std::nullopt;
      if (const auto* ping = std::get_if<proto::Ping>(&message->payload)) {
        // The Pong returns the id of its Ping. Whether it could be sent is not checked, and the
        // wait goes on either way.
        if (answer_pings) send_payload(proto::Pong{ping->msg_id});
        continue;
      }
      co_return message;
    }
  }

  // How the session ended, or none when it has not within `timeout`.
  boost::asio::awaitable<std::optional<vostrel_net::webtransport::Error>> closed(std::chrono::milliseconds timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    auto got = co_await (session_.closed() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    // Any index but 0 means that the timer finished first and the session had not ended by then.
    if (got.index() != 0) co_return std::nullopt;
    co_return std::get<0>(got);
  }

  // Gives tests direct access to the session. The reference points into this client, so it must
  // not outlive it.
  vostrel_net::webtransport::Session& session() { return session_; }

 private:
  explicit VoiceClient(vostrel_net::webtransport::Session session) : session_(std::move(session)) {}
  vostrel_net::webtransport::Session session_;
};

}  // namespace vostrel_voice::testing
