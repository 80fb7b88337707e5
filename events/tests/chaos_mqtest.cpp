// The broker goes away while many coroutines publish on a multi-threaded runtime, or while a
// consumer listens: the network to it is cut (through a TCP proxy) and restored. Nothing may crash,
// every publication must end with a result, and publishing and delivery work again after each
// restore. The shared broker itself is never stopped: other test runs use it at the same time.
// Kept small for CI.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "events/amqp.hpp"
#include "events/consumer.hpp"
#include "events/producer.hpp"
#include "events/tests/delivered_once.hpp"
#include "events/tests/mq_fixture.hpp"
#include "events/tests/recording_sink.hpp"
#include "events/tests/tcp_proxy.hpp"

namespace asio = boost::asio;
namespace proto = vostrel_models::proto;
using namespace vostrel_events;
using namespace vostrel_events::testing;

namespace {

struct Tally {
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::atomic<long> ok{0};
  std::atomic<long> failed{0};
};

asio::awaitable<void> publisher(ChannelEventsProducer producer, std::shared_ptr<Tally> tally,
                                std::string community) {
  proto::SubscribeServerEnvelope event;
  event.payload = proto::CommunityRoleRemoved{};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!tally->stop.load()) {
    auto op = producer.produce_community_event(community, event);
    if (auto r = co_await std::move(op); r) {
      tally->ok.fetch_add(1);
    } else {
      tally->failed.fetch_add(1);
    }
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::use_awaitable);
  }
  tally->running.fetch_sub(1);
}

// Opens connections to an address that refuses them, from many tasks at once.
asio::awaitable<void> refused_opener(std::string url, std::shared_ptr<Tally> tally, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto op = amqp::Connection::open(url);
    if (auto c = co_await std::move(op); c) {
      tally->ok.fetch_add(1);
    } else {
      tally->failed.fetch_add(1);
    }
  }
  tally->running.fetch_sub(1);
}

}  // namespace

TEST(EventBusChaos, ConnectionsRefusedFromManyThreadsFailCleanly) {
  VOSTREL_REQUIRE_BROKER();
  TcpProxy proxy(broker_port());
  proxy.cut();
  const std::string url = broker_url_via(proxy.port());
  Runtime rt(4);
  auto tally = std::make_shared<Tally>();
  constexpr int kTasks = 16;
  constexpr int kRounds = 20;
  tally->running = kTasks;
  for (int t = 0; t < kTasks; ++t) asio::co_spawn(rt.io(), refused_opener(url, tally, kRounds), asio::detached);
  ASSERT_TRUE(eventually([&] { return tally->running.load() == 0; }, std::chrono::seconds(120)));
  EXPECT_EQ(tally->ok.load(), 0);
  EXPECT_EQ(tally->failed.load(), kTasks * kRounds);
}

TEST(EventBusChaos, ManyPublishersSurviveRepeatedBrokerCuts) {
  VOSTREL_REQUIRE_BROKER();
  TcpProxy proxy(broker_port());
  const std::string url = broker_url_via(proxy.port());
  Runtime rt(4);
  auto connected = rt.run(ChannelEventsProducer::connect(url));
  ASSERT_TRUE(connected.has_value()) << connected.error().report();
  const ChannelEventsProducer producer = *connected;

  auto tally = std::make_shared<Tally>();
  constexpr int kPublishers = 24;
  tally->running = kPublishers;
  for (int i = 0; i < kPublishers; ++i) {
    asio::co_spawn(rt.io(), publisher(producer.clone(), tally, unique_name("chaos" + std::to_string(i))),
                   asio::detached);
  }
  auto successes_grow = [&] {
    long before = tally->ok.load();
    return eventually([&] { return tally->ok.load() > before + kPublishers; }, std::chrono::seconds(60));
  };
  ASSERT_TRUE(successes_grow());
  for (int round = 0; round < 3; ++round) {
    long failed_before = tally->failed.load();
    proxy.cut();
    ASSERT_TRUE(eventually([&] { return tally->failed.load() > failed_before + kPublishers; }));
    // Long enough for reopen attempts against the refusing address.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    proxy.resume();
    ASSERT_TRUE(successes_grow()) << "round " << round;
  }
  tally->stop = true;
  EXPECT_TRUE(eventually([&] { return tally->running.load() == 0; }));
}

// A consumer whose connection drops (its auto-delete queue goes with it, as with a broker restart)
// declares its queue again when the broker is back, and the events published then reach it.
TEST(EventBusChaos, PublicationsAfterALostBrokerReachTheReconnectedConsumer) {
  VOSTREL_REQUIRE_BROKER();
  TcpProxy proxy(broker_port());
  const std::string url = broker_url_via(proxy.port());
  Runtime rt;
  auto consumer = rt.run(ChannelEventsConsumer::connect(url, unique_name("restart")));
  ASSERT_TRUE(consumer.has_value()) << consumer.error().report();
  auto sink = std::make_shared<RecordingSink>();
  consumer->spawn(sink);
  auto connected = rt.run(ChannelEventsProducer::connect(url));
  ASSERT_TRUE(connected.has_value()) << connected.error().report();
  const ChannelEventsProducer producer = *connected;
  proto::SubscribeServerEnvelope event;
  event.payload = proto::CommunityRoleRemoved{};

  auto delivered_once = [&](const std::string& tag) {
    return vostrel_events::testing::delivered_once(rt, producer, *sink, event, tag, std::chrono::seconds(120));
  };
  ASSERT_TRUE(delivered_once("before"));

  proxy.cut();
  ASSERT_TRUE(
      eventually([&] { return !rt.run(producer.produce_community_event("during", event)).has_value(); }));
  // Long enough for the consumer's reconnection attempts to be refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  proxy.resume();

  EXPECT_TRUE(delivered_once("after"));
  consumer->close();
  consumer->stop();
  EXPECT_TRUE(eventually([&] { return !consumer->is_running(); }));
}

namespace {

asio::awaitable<void> publish_once(ChannelEventsProducer producer, std::shared_ptr<Tally> tally,
                                   std::shared_ptr<std::string> first_error) {
  proto::SubscribeServerEnvelope event;
  event.payload = proto::CommunityRoleRemoved{};
  auto op = producer.produce_community_event(unique_name("back"), event);
  if (auto r = co_await std::move(op); r) {
    tally->ok.fetch_add(1);
  } else {
    if (tally->failed.fetch_add(1) == 0) *first_error = r.error().report();
  }
  tally->running.fetch_sub(1);
}

// Cuts the network to the broker until `connection` has noticed, then restores it.
bool outage(TcpProxy& proxy, const amqp::Connection& connection) {
  proxy.cut();
  const bool noticed = eventually([&] { return !connection.is_open(); });
  proxy.resume();
  return noticed;
}

asio::awaitable<void> in_task(std::function<void()> fn) {
  fn();
  co_return;
}

}  // namespace

// Once the broker is back, the first publications reopen the publish channel before they use it
// and go out, whoever else reopens the same connection at that moment and however soon after an
// earlier outage.
TEST(EventBusChaos, FirstPublicationsAfterTheBrokerReturnsGoOut) {
  VOSTREL_REQUIRE_BROKER();
  struct Case {
    const char* name;
    int producers;  // publish channels on the one connection
    int publishers;  // publications at once on each
    bool again;      // a second outage right after the first publications
  };
  const Case cases[] = {
      {"many publications at once on one channel", 1, 16, false},
      {"two publish channels of one connection, as a media service has", 2, 8, false},
      {"the broker goes again within a second of coming back", 1, 4, true},
  };
  for (const Case& c : cases) {
    TcpProxy proxy(broker_port());
    Runtime rt(4);
    auto connection = rt.run(amqp::Connection::open(broker_url_via(proxy.port())));
    ASSERT_TRUE(connection.has_value()) << connection.error().report();
    std::vector<ChannelEventsProducer> producers;
    for (int i = 0; i < c.producers; ++i) {
      auto built = rt.run(ChannelEventsProducer::from_connection(*connection));
      ASSERT_TRUE(built.has_value()) << built.error().report();
      producers.push_back(*built);
    }
    auto publish_all = [&] {
      auto tally = std::make_shared<Tally>();
      auto first_error = std::make_shared<std::string>();
      tally->running = c.producers * c.publishers;
      for (const auto& producer : producers) {
        for (int i = 0; i < c.publishers; ++i) {
          asio::co_spawn(rt.io(), publish_once(producer.clone(), tally, first_error), asio::detached);
        }
      }
      EXPECT_TRUE(eventually([&] { return tally->running.load() == 0; }, std::chrono::seconds(60))) << c.name;
      EXPECT_EQ(tally->failed.load(), 0) << c.name << ": " << *first_error;
      EXPECT_EQ(tally->ok.load(), c.producers * c.publishers) << c.name;
    };
    ASSERT_TRUE(outage(proxy, **connection)) << c.name;
    publish_all();
    if (c.again) {
      ASSERT_TRUE(outage(proxy, **connection)) << c.name;
      publish_all();
    }
  }
}

// A broker outage under load writes one ERROR line per interval, not one per dropped event; the
// line that follows the outage counts the failures that were not logged.
TEST(EventBusChaos, DroppedEventsAreLoggedOncePerIntervalWithTheirCount) {
  VOSTREL_REQUIRE_BROKER();
  TcpProxy proxy(broker_port());
  Runtime rt;
  vostrel_common::log::Capture capture;
  auto connection = rt.run(amqp::Connection::open(broker_url_via(proxy.port())));
  ASSERT_TRUE(connection.has_value()) << connection.error().report();
  auto built = rt.run(ChannelEventsProducer::from_connection(*connection));
  ASSERT_TRUE(built.has_value()) << built.error().report();
  const ChannelEventsProducer producer = *built;
  proto::SubscribeServerEnvelope event;
  event.payload = proto::CommunityRoleRemoved{};
  const std::string community = unique_name("dropped");
  const auto lines = [&] { return capture.matching("failed to publish community event"); };

  proxy.cut();
  ASSERT_TRUE(eventually([&] { return !(*connection)->is_open(); }));
  constexpr int kDropped = 300;
  rt.run(in_task([&] {
    for (int i = 0; i < kDropped; ++i) producer.produce_community_event_detached(community, event);
  }));
  ASSERT_TRUE(eventually([&] { return !lines().empty(); }));
  // Every one of them has failed by now: the reopening fails at once on the cut network.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(lines(), std::vector<std::string>{"error vostrel_events::producer failed to publish community event "
                                              "error=\"rabbitmq basic_publish\""});

  proxy.resume();
  // Past the interval, the first success reports the rest.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  rt.run(in_task([&] { producer.produce_community_event_detached(community, event); }));
  ASSERT_TRUE(eventually([&] { return lines().size() == 2; }));
  EXPECT_EQ(lines()[1], "error vostrel_events::producer failed to publish community event "
                        "error=\"rabbitmq basic_publish\" count=" + std::to_string(kDropped - 1));
}
