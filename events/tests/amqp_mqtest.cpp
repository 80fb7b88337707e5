// The AMQP layer against the local broker: each test declares exchanges and queues of its own.

#include "events/amqp.hpp"

#include <filesystem>
#include <iterator>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/tests/mq_fixture.hpp"

namespace asio = boost::asio;
using namespace vostrel_events;
using vostrel_events::testing::broker_url;
using vostrel_events::testing::run_async;
using vostrel_events::testing::unique_name;

namespace {

struct Bound {
  amqp::Channel channel;
  std::string exchange;
  std::string queue;
};

// A private fanout exchange with one auto-delete queue bound to it.
asio::awaitable<Bound> bind_private(amqp::Connection& conn) {
  auto ch = co_await conn.open_channel();
  EXPECT_TRUE(ch.has_value());
  std::string exchange = unique_name("test.amqp.x");
  std::string queue = unique_name("test.amqp.q");
  EXPECT_TRUE((co_await ch->declare_exchange(exchange, {.durable = false, .auto_delete = true})).has_value());
  EXPECT_TRUE((co_await ch->declare_queue(queue, {.auto_delete = true})).has_value());
  EXPECT_TRUE((co_await ch->bind_queue(queue, exchange, "")).has_value());
  co_return Bound{*ch, exchange, queue};
}

TEST(AmqpLayer, PublishesHeadersAndBodyAndConsumesWithManualAck) {
  VOSTREL_REQUIRE_BROKER();
  run_async([]() -> asio::awaitable<void> {
    auto conn = co_await amqp::Connection::open(broker_url());
    if (!conn) {
      ADD_FAILURE() << conn.error().report();
      co_return;
    }
    Bound b = co_await bind_private(**conn);
    amqp::FieldTable headers = {
        {"event_type", amqp::FieldValue::long_string("ChatMessageCreated")},
        {"count", amqp::FieldValue::int64(-7)},
        {"flag", amqp::FieldValue::boolean(true)},
    };
    std::string body("\x00\x01\xff payload", 11);
    EXPECT_TRUE((co_await b.channel.publish(b.exchange, "", headers, body)).has_value());
    EXPECT_TRUE((co_await b.channel.publish(b.exchange, "", {}, "second")).has_value());

    auto consumer_channel = co_await (*conn)->open_channel();
    auto stream = co_await consumer_channel->consume(b.queue, unique_name("tag"));
    if (!stream) {
      ADD_FAILURE() << stream.error().report();
      co_return;
    }
    auto first = co_await stream->next();
    if (!first || !*first) {
      ADD_FAILURE() << "no first delivery";
      co_return;
    }
    EXPECT_EQ((*first)->body, body);
    EXPECT_EQ((*first)->exchange, b.exchange);
    CO_REQUIRE((*first)->headers.has_value());
    EXPECT_EQ(*(*first)->headers, headers);
    EXPECT_TRUE((co_await consumer_channel->ack((*first)->delivery_tag)).has_value());

    auto second = co_await stream->next();
    if (!second || !*second) {
      ADD_FAILURE() << "no second delivery";
      co_return;
    }
    EXPECT_EQ((*second)->body, "second");
    // An empty table is still a table; only absent properties mean "no headers".
    EXPECT_TRUE((*second)->headers.has_value());
    EXPECT_TRUE((co_await consumer_channel->ack((*second)->delivery_tag)).has_value());
    EXPECT_TRUE((co_await (*conn)->close(200, "shutdown")).has_value());
  }());
}

// A prefetch window bounds what is in flight to a consumer; one ack with `multiple` settles every
// delivery up to its tag, so nothing comes back once the channel closes.
TEST(AmqpLayer, PrefetchWindowAndOneAckForSeveralDeliveries) {
  VOSTREL_REQUIRE_BROKER();
  run_async([]() -> asio::awaitable<void> {
    auto conn = co_await amqp::Connection::open(broker_url());
    CO_REQUIRE(conn.has_value());
    Bound b = co_await bind_private(**conn);
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE((co_await b.channel.publish_without_properties(b.exchange, "", std::to_string(i))).has_value());
    }
    auto ch = co_await (*conn)->open_channel();
    CO_REQUIRE(ch.has_value());
    EXPECT_TRUE((co_await ch->qos(4)).has_value());
    auto stream = co_await ch->consume(b.queue, unique_name("tag"));
    CO_REQUIRE(stream.has_value());
    // Takes what the window lets through: the first delivery waited for, the rest as they stand.
    auto window = [&]() -> asio::awaitable<std::vector<amqp::Delivery>> {
      std::vector<amqp::Delivery> got;
      auto first = co_await stream->next();
      if (!first || !*first) co_return got;
      got.push_back(std::move(**first));
      asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await settle.async_wait(asio::use_awaitable);
      while (auto more = stream->try_next()) got.push_back(std::move(*more));
      co_return got;
    };
    std::vector<std::string> bodies;
    for (std::size_t expected : {4u, 4u, 2u}) {
      auto got = co_await window();
      EXPECT_EQ(got.size(), expected);
      if (got.empty()) break;
      for (const auto& d : got) bodies.push_back(d.body);
      EXPECT_TRUE((co_await ch->ack(got.back().delivery_tag, /*multiple=*/true)).has_value());
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
    EXPECT_FALSE(stream->try_next().has_value());
    // Settled: the queue holds nothing, ready or unacknowledged.
    asio::steady_timer quiet(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await quiet.async_wait(asio::use_awaitable);
    EXPECT_NE(vostrel_events::testing::rabbitmqctl("list_queues name messages").find(b.queue + "\t0\n"),
              std::string::npos);
    EXPECT_TRUE((co_await (*conn)->close(200, "shutdown")).has_value());
  }());
}

TEST(AmqpLayer, BrokerClosedChannelsEndTheirStreamAndRefuseFurtherUse) {
  VOSTREL_REQUIRE_BROKER();
  run_async([]() -> asio::awaitable<void> {
    auto conn = co_await amqp::Connection::open(broker_url());
    CO_REQUIRE(conn.has_value());
    Bound b = co_await bind_private(**conn);

    // A second declaration with another type is refused: the broker closes that channel.
    auto refused = co_await b.channel.declare_exchange(
        b.exchange, {.type = "direct", .durable = false, .auto_delete = true});
    CO_REQUIRE(!(refused.has_value()));
    EXPECT_NE(refused.error().message().find("channel closed by broker: 406"), std::string::npos)
        << refused.error().message();
    EXPECT_FALSE(b.channel.is_open());
    auto after = co_await b.channel.publish(b.exchange, "", {}, "x");
    CO_REQUIRE(!(after.has_value()));
    EXPECT_NE(after.error().message().find("is not open"), std::string::npos);

    // Acknowledging an unknown delivery tag makes the broker close a consuming channel: the
    // stream fails with the broker's reason, and the connection stays usable.
    auto ch = co_await (*conn)->open_channel();
    CO_REQUIRE(ch.has_value());
    auto stream = co_await ch->consume(b.queue, unique_name("tag"));
    CO_REQUIRE(stream.has_value());
    EXPECT_TRUE((co_await ch->ack(987654)).has_value());
    auto end = co_await stream->next();
    CO_REQUIRE(!end.has_value());
    EXPECT_NE(end.error().message().find("channel closed by broker: 406"), std::string::npos)
        << end.error().message();
    EXPECT_FALSE(ch->is_open());
    EXPECT_TRUE((*conn)->is_open());
    EXPECT_TRUE((co_await (*conn)->open_channel()).has_value());
    EXPECT_TRUE((co_await (*conn)->close(200, "shutdown")).has_value());
  }());
}

// Reads the next delivery and acknowledges it; returns its body, or the reason there was none.
asio::awaitable<std::string> take(amqp::Channel& ch, amqp::DeliveryStream& stream) {
  auto d = co_await stream.next();
  if (!d) co_return "error: " + d.error().message();
  if (!*d) co_return "ended";
  if (!(co_await ch.ack((*d)->delivery_tag)).has_value()) co_return "ack failed";
  co_return (*d)->body;
}

// Consumers that share a channel are told apart by their tags: each reads its own queue, and the
// end of one (the broker cancels it) leaves the others running, until the broker closes the
// channel, which fails every one of them.
TEST(AmqpLayer, ConsumersSharingAChannelEachReceiveAndEndOnTheirOwn) {
  VOSTREL_REQUIRE_BROKER();
  run_async([]() -> asio::awaitable<void> {
    auto conn = co_await amqp::Connection::open(broker_url());
    CO_REQUIRE(conn.has_value());
    Bound a = co_await bind_private(**conn);
    Bound b = co_await bind_private(**conn);
    Bound c = co_await bind_private(**conn);
    auto ch = co_await (*conn)->open_channel();
    CO_REQUIRE(ch.has_value());
    const std::string tag_a = unique_name("tag.a");
    auto stream_a = co_await ch->consume(a.queue, tag_a);
    CO_REQUIRE(stream_a.has_value());
    // An empty tag: the broker names the consumer, and its deliveries carry that name.
    auto stream_b = co_await ch->consume(b.queue, "");
    CO_REQUIRE(stream_b.has_value());

    for (const char* body : {"a1", "a2"}) {
      CO_REQUIRE((co_await a.channel.publish(a.exchange, "", {}, body)).has_value());
    }
    for (const char* body : {"b1", "b2"}) {
      CO_REQUIRE((co_await b.channel.publish(b.exchange, "", {}, body)).has_value());
    }
    EXPECT_EQ(co_await take(*ch, *stream_b), "b1");
    EXPECT_EQ(co_await take(*ch, *stream_a), "a1");
    EXPECT_EQ(co_await take(*ch, *stream_a), "a2");
    EXPECT_EQ(co_await take(*ch, *stream_b), "b2");

    // Deleting a queue makes the broker cancel its consumer only.
    CO_REQUIRE((co_await a.channel.delete_queue(a.queue)).has_value());
    EXPECT_EQ(co_await take(*ch, *stream_a), "ended");
    CO_REQUIRE((co_await b.channel.publish(b.exchange, "", {}, "b3")).has_value());
    EXPECT_EQ(co_await take(*ch, *stream_b), "b3");
    EXPECT_TRUE(ch->is_open());

    // The cancelled consumer's tag is free again on the same channel.
    auto stream_c = co_await ch->consume(c.queue, tag_a);
    CO_REQUIRE(stream_c.has_value());
    CO_REQUIRE((co_await c.channel.publish(c.exchange, "", {}, "c1")).has_value());
    EXPECT_EQ(co_await take(*ch, *stream_c), "c1");

    // An unknown delivery tag makes the broker close the channel: both consumers fail.
    EXPECT_TRUE((co_await ch->ack(987654)).has_value());
    for (auto* stream : {&*stream_b, &*stream_c}) {
      auto end = co_await stream->next();
      CO_REQUIRE(!end.has_value());
      EXPECT_NE(end.error().message().find("channel closed by broker: 406"), std::string::npos)
          << end.error().message();
    }
    EXPECT_FALSE(ch->is_open());
    EXPECT_TRUE((co_await (*conn)->close(200, "shutdown")).has_value());
  }());
}

// One connection carrying a consumer with nothing to consume still serves publications, and a
// closed connection can be reopened through the same handle.
TEST(AmqpLayer, IdleConsumerDoesNotStarvePublicationsAndReconnectReopens) {
  VOSTREL_REQUIRE_BROKER();
  run_async([]() -> asio::awaitable<void> {
    auto conn = co_await amqp::Connection::open(broker_url());
    CO_REQUIRE(conn.has_value());
    Bound idle = co_await bind_private(**conn);
    auto idle_stream = co_await idle.channel.consume(idle.queue, unique_name("idle"));
    CO_REQUIRE(idle_stream.has_value());

    Bound target = co_await bind_private(**conn);
    for (int i = 0; i < 200; ++i) {
      CO_REQUIRE((co_await target.channel.publish(target.exchange, "", {}, std::to_string(i))).has_value());
    }
    auto ch = co_await (*conn)->open_channel();
    auto stream = co_await ch->consume(target.queue, unique_name("tag"));
    CO_REQUIRE(stream.has_value());
    for (int i = 0; i < 200; ++i) {
      auto d = co_await stream->next();
      CO_REQUIRE(d.has_value() && d->has_value());
      EXPECT_EQ((*d)->body, std::to_string(i));
      CO_REQUIRE((co_await ch->ack((*d)->delivery_tag)).has_value());
    }

    EXPECT_TRUE((co_await (*conn)->close(200, "shutdown")).has_value());
    EXPECT_FALSE((*conn)->is_open());
    auto ended = co_await idle_stream->next();
    CO_REQUIRE(ended.has_value());
    EXPECT_FALSE(ended->has_value());
    EXPECT_FALSE((co_await ch->ack(1)).has_value());

    CO_REQUIRE((co_await (*conn)->reconnect()).has_value());
    EXPECT_TRUE((*conn)->is_open());
    auto fresh = co_await (*conn)->open_channel();
    EXPECT_TRUE(fresh.has_value());
    EXPECT_TRUE((co_await (*conn)->close(200, "shutdown")).has_value());
  }());
}

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                 std::filesystem::directory_iterator{}));
}

// Shut-down ends a connection's thread even while a handle keeps the connection: nothing is posted
// to the runtime after it goes.
TEST(AmqpLayer, StoppingAllConnectionThreadsEndsThemWhileHandlesRemain) {
  VOSTREL_REQUIRE_BROKER();
  std::shared_ptr<amqp::Connection> kept;
  run_async([&]() -> asio::awaitable<void> {
    auto conn = co_await amqp::Connection::open(broker_url());
    CO_REQUIRE(conn.has_value());
    kept = std::move(*conn);
  }());
  ASSERT_TRUE(kept);
  const std::size_t with_connection = thread_count();
  amqp::stop_all_connection_threads();
  EXPECT_EQ(thread_count(), with_connection - 1);
}

TEST(AmqpLayer, UnreachableBrokerFailsWithAddressAndNoPassword) {
  run_async([]() -> asio::awaitable<void> {
    auto conn = co_await amqp::Connection::open("amqp://someone:s3cret@127.0.0.1:1/%2f");
    CO_REQUIRE(!(conn.has_value()));
    std::string text = conn.error().message();
    EXPECT_NE(text.find("127.0.0.1:1"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }());
}

}  // namespace
