// A media service's broker use when the network to the broker is lost and comes back (cut through
// a TCP proxy; the shared broker itself is never stopped): while it is away the service's
// publications fail with their error; afterwards the instance queue consumer serves close
// requests again, and close requests and channel events are published again, without a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/wake.hpp"
#include "db/voice_session.hpp"
#include "events/exchange.hpp"
#include "events/headers.hpp"
#include "events/tests/mq_fixture.hpp"
#include "events/tests/tcp_proxy.hpp"
#include "media/service.hpp"

namespace vostrel_media {
namespace {

namespace asio = boost::asio;
namespace amqp = vostrel_events::amqp;
namespace proto = vostrel_models::proto;
using namespace std::chrono_literals;
using namespace vostrel_events::testing;

// Worker threads on one io_context. At the end the broker connection threads stop after the
// workers and before the context goes, as at the server's exit, so nothing is posted into it.
class ServiceRuntime {
 public:
  ServiceRuntime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServiceRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    amqp::stop_all_connection_threads();
  }
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  asio::io_context& io() { return io_; }
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// The next delivery whose body or `community_id` header holds `mark`, within `limit`.
asio::awaitable<bool> received(amqp::DeliveryStream& stream, std::string mark, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    auto got = co_await (stream.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() != 0) co_return false;
    auto& delivery = std::get<0>(got);
    if (!delivery || !*delivery) co_return false;
    if ((*delivery)->body.find(mark) != std::string::npos) co_return true;
    if ((*delivery)->headers && vostrel_events::headers::parse_amqp_headers(*(*delivery)->headers).community_id == mark) {
      co_return true;
    }
  }
}

struct Link {
  std::shared_ptr<amqp::Connection> connection;
  amqp::Channel channel;
  amqp::DeliveryStream events;    // a private queue bound to the voice exchange
  amqp::DeliveryStream requests;  // the instance queue of `other`
};

asio::awaitable<std::optional<Link>> open_link(std::string other) {
  auto connection = co_await amqp::Connection::open(broker_url());
  if (!connection) co_return std::nullopt;
  auto channel = co_await (*connection)->open_channel();
  if (!channel) co_return std::nullopt;
  auto queue = co_await channel->declare_queue(unique_name("media-broker-events"),
                                               amqp::QueueOptions{.exclusive = true, .auto_delete = true});
  if (!queue) co_return std::nullopt;
  const std::string exchange(vostrel_events::exchange::name(vostrel_events::EventExchange::Voice));
  if (!co_await channel->bind_queue(*queue, exchange, "")) co_return std::nullopt;
  auto events = co_await channel->consume(*queue, "test-" + *queue);
  if (!events) co_return std::nullopt;
  // One consumer per channel.
  auto second = co_await (*connection)->open_channel();
  if (!second) co_return std::nullopt;
  if (!co_await vostrel_db::voice_session::ensure_voicehost_queue(*second, other)) co_return std::nullopt;
  auto requests = co_await second->consume(vostrel_db::voice_session::voicehost_queue_name(other), "test-" + other);
  if (!requests) co_return std::nullopt;
  co_return Link{std::move(*connection), std::move(*channel), std::move(*events), std::move(*requests)};
}

TEST(MediaBroker, CloseRequestsAndEventsFlowAgainAfterTheBrokerWasLost) {
  VOSTREL_REQUIRE_BROKER();
  TcpProxy proxy(broker_port());
  ServiceRuntime rt;
  vostrel_config::VostrelConfig config;
  config.rabbitmq.url = broker_url_via(proxy.port());
  config.database.url = "postgres://vostrel@127.0.0.1:1/unused";  // no statement runs here
  const std::string instance = unique_name("media-broker");
  ServiceOptions options{.kind = "voice",
                         .host = "voicehost",
                         .configured_instance_id = instance,
                         .session_log_target = "test::sessions",
                         .registry_log_target = "test::registry",
                         .host_log_target = "test::voicehost",
                         .log_target = "test::service",
                         .timings = {}};
  auto service = rt.run(open_service(config, options));
  ASSERT_TRUE(service.has_value()) << service.error().report();

  // Connections of this instance as their drivers register them, one per phase, so that a
  // request served late cannot pass for another phase's.
  auto wake = std::make_shared<vostrel_common::Wake>(rt.io().get_executor());
  std::map<std::string, CloseReceiver> closes;
  std::vector<BytesReceiver> outbound;
  for (const std::string id : {"before", "after"}) {
    auto [out_tx, out_rx] = vostrel_common::make_bounded_queue<SharedBytes>(kOutboundQueueCapacity, wake);
    auto [close_tx, close_rx] = vostrel_common::make_bounded_queue<std::string>(1, wake);
    service->registry->register_connection(id, std::move(out_tx), std::move(close_tx));
    outbound.push_back(std::move(out_rx));
    closes.emplace(id, std::move(close_rx));
  }

  // The test's own link, straight to the broker: it sends close requests to the service's
  // queue and watches the voice exchange and another instance's queue.
  const std::string other = unique_name("media-broker-other");
  auto link = rt.run(open_link(other));
  ASSERT_TRUE(link.has_value());
  amqp::Channel& channel = link->channel;

  // Close requests for `id` sent to the service's queue until its consumer serves one.
  auto consumer_serves = [&](const std::string& id) {
    return eventually(
        [&] {
          EXPECT_TRUE(rt.run(vostrel_db::voice_session::publish_close_connection(channel, instance, id)));
          return eventually([&] { return closes.at(id).try_receive().item == std::optional<std::string>("connection.duplicate"); },
                            1s);
        },
        60s);
  };
  // A close request to the other instance through the service's close-request channel.
  auto publish_request = [&](std::string id) -> asio::awaitable<vostrel_common::Result<void>> {
    auto requests_channel = co_await service->rabbitmq.channel.get();
    if (!requests_channel) co_return std::unexpected(std::move(requests_channel.error()));
    auto sent = co_await vostrel_db::voice_session::publish_close_connection(*requests_channel, other, std::move(id));
    if (!sent) co_return vostrel_common::fail(sent.error().text());
    co_return vostrel_common::Result<void>{};
  };
  auto publish_event = [&](std::string community) {
    proto::SubscribeServerEnvelope event;
    event.payload = proto::VoiceSessionCreated{};
    return service->producer.produce_channel_event_str(std::move(community), "channel", std::move(event));
  };
  // Publications through the service until one succeeds; then it must arrive.
  auto request_arrives = [&](const std::string& id) {
    return eventually([&] { return rt.run(publish_request(id)).has_value(); }, 60s) &&
           rt.run(received(link->requests, id, 10s));
  };
  auto event_arrives = [&](const std::string& community) {
    return eventually([&] { return rt.run(publish_event(community)).has_value(); }, 60s) &&
           rt.run(received(link->events, community, 10s));
  };

  EXPECT_TRUE(consumer_serves("before"));
  EXPECT_TRUE(request_arrives("request-before"));
  EXPECT_TRUE(event_arrives("event-before"));

  proxy.cut();
  // Meanwhile every publication of the service fails with its error.
  EXPECT_TRUE(eventually([&] { return !rt.run(publish_event("event-during")).has_value(); }));
  EXPECT_TRUE(eventually([&] { return !rt.run(publish_request("request-during")).has_value(); }));
  // Long enough for the consumer's reconnection attempts to be refused.
  std::this_thread::sleep_for(2500ms);
  proxy.resume();

  // The consumer first: no publication of the service has reopened the shared connection yet.
  EXPECT_TRUE(consumer_serves("after"));
  EXPECT_TRUE(request_arrives("request-after"));
  EXPECT_TRUE(event_arrives("event-after"));

  EXPECT_TRUE(rt.run(link->connection->close(200, "done")));
  // Refused from now on, so that the consumer ends in its pause rather than in a delivery wait.
  proxy.cut();
  std::this_thread::sleep_for(300ms);
}

}  // namespace
}  // namespace vostrel_media
