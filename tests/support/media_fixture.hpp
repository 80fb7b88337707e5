#pragma once
// What the end-to-end tests of the media services (voice, video, screenshare) share beyond the
// channels (media_channel.hpp) and the WebTransport fixture (wt_fixture.hpp): the channel events
// as they reach the bus, and a fixture that connects, authenticates and joins.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/amqp.hpp"
#include "models/proto/messages.hpp"
#include "tests/support/wt_fixture.hpp"

namespace vostrel_e2e {

// Keys of a media service's configuration section for a process whose connections time out
// within about two seconds of silence: pings every 500 ms, a deadline 1.5 s after the last pong.
inline constexpr const char* kShortClocks = "ping_interval_ms = 500\npong_window_ms = 500\nliveness_timeout_ms = 1500\n";

// The events of one channel as they reach the bus: a private queue bound to `exchange`.
class ChannelEvents {
 public:
  static boost::asio::awaitable<std::optional<ChannelEvents>> open(std::string exchange, std::string channel);

  // The event types of this channel, in arrival order, until `count` arrived or `limit` passed.
  boost::asio::awaitable<std::vector<std::string>> next_types(std::size_t count,
                                                              std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  ChannelEvents(std::shared_ptr<vostrel_events::amqp::Connection> c, vostrel_events::amqp::Channel ch,
                vostrel_events::amqp::DeliveryStream s, std::string channel)
      : connection_(std::move(c)), channel_handle_(std::move(ch)), stream_(std::move(s)), channel_(std::move(channel)) {}
  std::shared_ptr<vostrel_events::amqp::Connection> connection_;
  vostrel_events::amqp::Channel channel_handle_;
  vostrel_events::amqp::DeliveryStream stream_;
  std::string channel_;
};

template <class T, class Envelope>
const T* payload_of(const std::optional<Envelope>& message) {
  return message ? std::get_if<T>(&message->payload) : nullptr;
}

// `Client` is a DatagramClient of the service, `JoinSuccess` its join answer.
template <class Client, class JoinSuccess>
class MediaE2e : public WebTransportTest {
 protected:
  // Connected to `url` (through `via`, else the fixture's endpoint), authenticated as `user` and
  // joined: the client and the join answer (an `Answer` where a service answers joins of several
  // kinds).
  template <class Answer = JoinSuccess>
  boost::asio::awaitable<std::optional<std::pair<Client, Answer>>> joined(
      std::string url, const std::string& user, vostrel_net::webtransport::ClientEndpoint* via = nullptr) {
    auto client = co_await Client::connect(via ? *via : *endpoint_, std::move(url));
    if (!client) co_return std::nullopt;
    client->send_payload(bearer(user));
    auto answer = co_await client->next_non_ping(std::chrono::seconds(10));
    const auto* success = payload_of<Answer>(answer);
    if (!success) co_return std::nullopt;
    auto copy = *success;
    co_return std::pair{std::move(*client), std::move(copy)};
  }
};

}  // namespace vostrel_e2e
