#pragma once
// A client of the subscription service for tests and benchmarks: a WebTransport session with one
// bidirectional stream, length-delimited envelopes both ways. Use from one task on a strand.

#include <array>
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

namespace vostrel_subscribe::testing {

namespace proto = vostrel_models::proto;

class SubscribeClient {
 public:
  using Frame = std::vector<std::uint8_t>;

  SubscribeClient(vostrel_net::webtransport::Session session, vostrel_net::webtransport::BiStream stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  static boost::asio::awaitable<std::optional<SubscribeClient>> connect(vostrel_net::webtransport::ClientEndpoint& endpoint,
                                                                        std::string url) {
    auto session = co_await endpoint.connect(std::move(url));
    if (!session) co_return std::nullopt;
    auto stream = co_await session->open_bi();
    if (!stream) co_return std::nullopt;
    co_return SubscribeClient(std::move(*session), std::move(*stream));
  }

  boost::asio::awaitable<bool> send_raw(std::span<const std::uint8_t> bytes) {
    co_return (co_await stream_.send.write(bytes)).has_value();
  }
  boost::asio::awaitable<bool> send(const proto::SubscribeClientEnvelope& envelope) {
    proto::Buffer out;
    if (!envelope.encode_length_delimited(out)) co_return false;
    co_return co_await send_raw(out);
  }
  template <class Payload>
  boost::asio::awaitable<bool> send_payload(Payload payload) {
    proto::SubscribeClientEnvelope envelope;
    envelope.payload = std::move(payload);
    co_return co_await send(envelope);
  }

  // The next frame as the server wrote it (length prefix included); none at the end of the
  // stream, on an error or when `timeout` passes first.
  boost::asio::awaitable<std::optional<Frame>> next_frame(std::chrono::milliseconds timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto prefix = proto::read_frame_prefix(buffer_);
          prefix && buffer_.size() >= prefix->prefix_len + prefix->body_len) {
        const auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(prefix->prefix_len + prefix->body_len);
        Frame frame(buffer_.begin(), end);
        buffer_.erase(buffer_.begin(), end);
        co_return frame;
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
      auto got = co_await (stream_.recv.read(chunk_) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
      if (got.index() != 0) co_return std::nullopt;
      auto n = std::get<0>(got);
      if (!n || *n == 0) co_return std::nullopt;
      buffer_.insert(buffer_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  boost::asio::awaitable<std::optional<proto::SubscribeServerEnvelope>> next(std::chrono::milliseconds timeout) {
    auto frame = co_await next_frame(timeout);
    if (!frame) co_return std::nullopt;
    auto decoded = proto::SubscribeServerEnvelope::decode_length_delimited(*frame);
    if (!decoded) co_return std::nullopt;
    co_return std::move(*decoded);
  }

  // The next envelope whose payload is not a Ping.
  boost::asio::awaitable<std::optional<proto::SubscribeServerEnvelope>> next_non_ping(std::chrono::milliseconds timeout) {
    for (;;) {
      auto envelope = co_await next(timeout);
      if (!envelope || !std::holds_alternative<proto::Ping>(envelope->payload)) co_return envelope;
    }
  }

  vostrel_net::webtransport::Session& session() { return session_; }
  vostrel_net::webtransport::BiStream& stream() { return stream_; }

 private:
  vostrel_net::webtransport::Session session_;
  vostrel_net::webtransport::BiStream stream_;
  std::vector<std::uint8_t> buffer_;
  std::array<std::uint8_t, 4096> chunk_{};
};

}  // namespace vostrel_subscribe::testing
