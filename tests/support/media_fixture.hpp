#pragma once
// What the end-to-end tests of the media services (voice, video, screenshare) share: fresh
// channels and users with or without the service's connect grant, bearer credentials, the
// channel events as they reach the bus, and a test fixture with a WebTransport client endpoint
// that connects, authenticates and joins.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "common/tests/runtime.hpp"
#include "events/amqp.hpp"
#include "models/proto/messages.hpp"
#include "net/webtransport/webtransport.hpp"

namespace vostrel_e2e::media {

// A random decimal tag for unique names.
std::string tag();
std::string base62_of(std::string hyphenated);

struct MediaChannel {
  std::string community;  // base62
  std::string channel;
  std::string channel_uuid;
};

// A fresh channel with `capability` ("voice", "video", "screenshare") in a seeded community of the shared API,
// so that tests do not share sessions.
MediaChannel new_channel(std::string_view capability);

// A user holding `<entity>:<action>` (entity "channelVoice", "channelVideo", "channelScreenshare")
// on the channel through a server role of its own, or a user without any role when `granted` is
// null.
std::string new_user(const MediaChannel* granted, std::string_view entity, std::string_view action = "connect");

vostrel_models::proto::AuthenticateRequest bearer(const std::string& username);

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

boost::asio::awaitable<std::optional<vostrel_net::webtransport::ClientEndpoint>> make_client_endpoint(
    boost::asio::any_io_executor executor);

// `Client` is a DatagramClient of the service, `JoinSuccess` its join answer.
template <class Client, class JoinSuccess>
class MediaE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = runtime_.run(make_client_endpoint(runtime_.io().get_executor()));
    ASSERT_TRUE(client);
    endpoint_.emplace(std::move(*client));
  }
  void TearDown() override { endpoint_.reset(); }

  void run(std::function<boost::asio::awaitable<void>()> body) {
    boost::asio::co_spawn(boost::asio::make_strand(runtime_.io()), body(), boost::asio::use_future).get();
  }

  // Connected to `url`, authenticated as `user` and joined: the client and the join answer (an
  // `Answer` where a service answers joins of several kinds).
  template <class Answer = JoinSuccess>
  boost::asio::awaitable<std::optional<std::pair<Client, Answer>>> joined(std::string url, const std::string& user) {
    auto client = co_await Client::connect(*endpoint_, std::move(url));
    if (!client) co_return std::nullopt;
    client->send_payload(bearer(user));
    auto answer = co_await client->next_non_ping(std::chrono::seconds(10));
    const auto* success = payload_of<Answer>(answer);
    if (!success) co_return std::nullopt;
    auto copy = *success;
    co_return std::pair{std::move(*client), std::move(copy)};
  }

  vostrel_common::testing::Runtime runtime_{2};
  std::optional<vostrel_net::webtransport::ClientEndpoint> endpoint_;
};

}  // namespace vostrel_e2e::media
