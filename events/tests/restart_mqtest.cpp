// Stops and starts the broker's application while a producer and a consumer run: both must come
// back by themselves. CTest runs this alone (RUN_SERIAL) and starts the broker again afterwards.

#include <gtest/gtest.h>

#include "events/consumer.hpp"
#include "events/producer.hpp"
#include "events/tests/mq_fixture.hpp"
#include "events/tests/recording_sink.hpp"

using namespace vostrel_events;
using namespace vostrel_events::testing;
namespace proto = vostrel_models::proto;

namespace {

// Starts the broker's application again when the test leaves early.
struct BrokerStarter {
  bool stopped = false;
  ~BrokerStarter() {
    if (stopped) rabbitmqctl("start_app");
  }
};

}  // namespace

TEST(EventBusRestart, PublicationsAfterABrokerRestartReachTheReconnectedConsumer) {
  VOSTREL_REQUIRE_BROKER();
  Runtime rt;
  auto consumer = rt.run(ChannelEventsConsumer::connect(broker_url(), unique_name("restart")));
  ASSERT_TRUE(consumer.has_value()) << consumer.error().report();
  auto sink = std::make_shared<RecordingSink>();
  consumer->spawn(sink);
  auto connected = rt.run(ChannelEventsProducer::connect(broker_url()));
  ASSERT_TRUE(connected.has_value()) << connected.error().report();
  const ChannelEventsProducer producer = *connected;
  proto::SubscribeServerEnvelope event;
  event.payload = proto::CommunityRoleRemoved{};

  auto delivered_once = [&](const std::string& tag) {
    return eventually(
        [&] {
          std::string c = tag + unique_name("");
          (void)rt.run(producer.produce_community_event(c, event));
          return eventually([&] { return !sink->with_key_part(c).empty(); }, std::chrono::seconds(1));
        },
        std::chrono::seconds(120));
  };
  ASSERT_TRUE(delivered_once("before"));

  BrokerStarter starter;
  starter.stopped = true;
  rabbitmqctl("stop_app");
  ASSERT_TRUE(
      eventually([&] { return !rt.run(producer.produce_community_event("during", event)).has_value(); }));
  rabbitmqctl("start_app");
  starter.stopped = false;

  EXPECT_TRUE(delivered_once("after"));
  consumer->close();
  consumer->stop();
  EXPECT_TRUE(eventually([&] { return !consumer->is_running(); }));
}
