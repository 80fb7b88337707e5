// The instance close request on the broker: the queue a voice or video instance consumes, and
// the exact message another instance sends it.
#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "db/video_session.hpp"
#include "db/voice_session.hpp"
#include "events/tests/mq_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace amqp = vostrel_events::amqp;
using vostrel_events::testing::broker_url;
using vostrel_events::testing::rabbitmqctl;
using vostrel_events::testing::run_async;
using vostrel_events::testing::unique_name;

// Function pointers let one coroutine check the voice and video stores alike. Both stores must
// keep these signatures, or the table below stops compiling.
struct Host {
  const char* prefix;
  std::string (*queue_name)(std::string_view);
  asio::awaitable<std::expected<void, vostrel_db::LiveStoreError>> (*ensure)(amqp::Channel, std::string);
  asio::awaitable<std::expected<void, vostrel_db::LiveStoreError>> (*publish)(amqp::Channel, std::string,
                                                                              std::string);
};

const Host kHosts[] = {
    {"voicehost:", vostrel_db::voice_session::voicehost_queue_name, vostrel_db::voice_session::ensure_voicehost_queue,
     vostrel_db::voice_session::publish_close_connection},
    {"videohost:", vostrel_db::video_session::videohost_queue_name, vostrel_db::video_session::ensure_videohost_queue,
     vostrel_db::video_session::publish_close_connection},
};

// The arguments are taken by value, so the coroutine frame owns them across its suspensions.
asio::awaitable<void> close_request_reaches_the_instance(Host host, std::string instance, std::string connection_id) {
  auto conn = co_await amqp::Connection::open(broker_url());
  CO_REQUIRE(conn.has_value());
  auto consumer = co_await (*conn)->open_channel();
  auto publisher = co_await (*conn)->open_channel();
  CO_REQUIRE(consumer && publisher);
  // The consuming instance declares first; the publisher's declaration must agree with it.
  CO_REQUIRE((co_await host.ensure(*consumer, instance)).has_value());
  // Consuming starts before the request is sent, which keeps the queue in use while the publisher
  // works.
  auto stream = co_await consumer->consume(host.queue_name(instance), unique_name("tag"));
  CO_REQUIRE(stream.has_value());
  auto sent = co_await host.publish(*publisher, instance, connection_id);
  CO_REQUIRE(sent.has_value());
  auto got = co_await stream->next();
  CO_REQUIRE(got && *got);
  EXPECT_EQ((*got)->body, R"({"closeConnectionId":")" + connection_id + "\"}");
  // The fixed text takes 24 bytes: 22 up to and including the quote that opens the id, and 2 to
  // close. A 36-character id makes 60 in all, so added whitespace would show.
  EXPECT_EQ((*got)->body.size(), 24 + connection_id.size());
  // An empty name is AMQP's default exchange, which routes by queue name.
  EXPECT_EQ((*got)->exchange, "");
  EXPECT_FALSE((*got)->headers.has_value()) << "no message properties";
  EXPECT_TRUE((co_await consumer->ack((*got)->delivery_tag)).has_value());

  // Listed while the consumer is still attached, because an auto-delete queue disappears with its
  // last consumer. The tab-separated columns after the name read durable, auto-delete, not
  // exclusive.
  const auto listed = rabbitmqctl("list_queues -q name durable auto_delete exclusive");
  EXPECT_NE(listed.find(host.queue_name(instance) + "\ttrue\ttrue\tfalse"), std::string::npos) << listed;
  co_await (*conn)->close(200, "done");
}

TEST(LiveCloseRequest, ReachesTheInstanceQueueAsCompactJson) {
  VOSTREL_REQUIRE_BROKER();
  for (const auto& host : kHosts) {
    // A new instance name for each host keeps queues of earlier runs out of the way.
    const std::string instance = unique_name("live-close");
    EXPECT_EQ(host.queue_name(instance), host.prefix + instance);
    const std::string id = vostrel_common::uuid_v4().to_hyphenated();
    run_async(close_request_reaches_the_instance(host, instance, id));
  }
}

}  // namespace
