/*
 * Turns an envelope into a broker message: the payload's tag gives the event type, a header table
 * is built for the event's scope, and the encoded bytes go to one fanout exchange. The awaited
 * methods return failures to their caller and log successes. The detached ones spawn a coroutine
 * that owns its arguments and a clone of the producer, then passes the outcome to a throttled
 * failure log kept per kind of event. State exists only once connection setup has succeeded; a
 * producer without it skips encoding and sending and reports success.
 */
#include "events/producer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "events/encode.hpp"
#include "events/event_type.hpp"
#include "events/headers.hpp"
#include "events/publish_channel.hpp"
#include "common/log.hpp"
#include "common/log_throttle.hpp"

namespace vostrel_events {

constexpr std::string_view kLogTarget = "vostrel_events::producer";

namespace asio = boost::asio;
using vostrel_common::ErrorChain;
using vostrel_common::Result;

// Filled once in from_connection. The executor is kept so that detached publications can be
// started later from ordinary, non-coroutine code.
struct ChannelEventsProducer::State {
  PublishChannel channel;
  asio::any_io_executor executor;
};

// Deriving the name from the payload keeps the event_type header in step with the body; callers
// have no way to pass a different one.
std::string_view event_type_from_payload(const proto::SubscribeServerEnvelope& envelope) {
  return event_type::name_for_payload_tag(encode::payload_tag(envelope));
}

namespace {

// Copies byte for byte. The result is binary protobuf held in a string and may contain zero bytes,
// so its size, not a terminator, marks its end.
std::string to_text(const proto::Buffer& bytes) { return std::string(bytes.begin(), bytes.end()); }

// During a broker outage every detached publication fails: each kind of failure is logged at
// most once per interval, the line counting the failures it stands for.
constexpr auto kFailureLogInterval = std::chrono::seconds(5);

// Pairs a fixed message with its own throttle, so a burst of one kind of failure does not hide the
// first failure of another kind.
struct FailureLog {
  std::string_view message;
  vostrel_common::log::Throttle throttle{kFailureLogInterval};
};

// These live at file scope, so the producers in a process share them: two producers failing at the
// same kind of event count towards the same line.
FailureLog channel_failures{"failed to publish channel event"};
FailureLog community_failures{"failed to publish community event"};
FailureLog user_status_failures{"failed to publish user status event"};
FailureLog community_member_failures{"failed to publish community member event"};
FailureLog community_channel_failures{"failed to publish community channel event"};
FailureLog direct_message_failures{"failed to publish direct message event"};

void write_failure_line(const FailureLog& log, const vostrel_common::log::Throttle::Line& line) {
  // A line that stands for a single failure leaves `count` out; one that stands for 12 carries
  // count=12.
  if (line.count == 1) {
    vostrel_common::log::error(kLogTarget, log.message, {{"error", line.detail}});
  } else {
    vostrel_common::log::error(kLogTarget, log.message, {{"error", line.detail}, {"count", std::to_string(line.count)}});
  }
}

// A failure is logged or counted; a success reports the failures still counted once their
// interval is over.
void log_outcome(FailureLog& log, const Result<void>& outcome) {
  // Successes have to come through here too. Otherwise failures counted before the broker
  // recovered would stay unreported until the next failure of that kind.
  auto line = outcome ? log.throttle.settle() : log.throttle.occurred(outcome.error().message());
  if (line) write_failure_line(log, *line);
}

}  // namespace

asio::awaitable<Result<ChannelEventsProducer>> ChannelEventsProducer::connect(std::string url) {
  auto open = amqp::Connection::open(std::move(url));
  auto connection = co_await std::move(open);
  // Only a failure to open the connection gets this context; errors from from_connection below are
  // returned with their own.
  if (!connection) co_return std::unexpected(std::move(connection.error()).context("rabbitmq connection"));
  auto build = from_connection(std::move(*connection));
  co_return co_await std::move(build);
}

asio::awaitable<Result<ChannelEventsProducer>> ChannelEventsProducer::from_connection(
    std::shared_ptr<amqp::Connection> connection) {
  // The exchange declarations are handed over as the channel's setup step, and a failure there or
  // in opening the channel ends the setup before any state exists.
  auto open = PublishChannel::open(std::move(connection), exchange::ensure_exchanges);
  auto channel = co_await std::move(open);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // State is created only after the channel is open, so a non-null state_ implies a filled channel
  // and executor.
  auto state = std::make_shared<State>();
  state->channel = std::move(*channel);
  // Detached publications run on the executor of the coroutine that set up the producer, so its
  // context must still be running when they are started.
  state->executor = co_await asio::this_coro::executor;
  co_return ChannelEventsProducer(std::move(state));
}

// Requires a non-null state_; publish and publish_broker check it before calling. Failing to get a
// channel and failing to publish carry the same context, so only the error beneath tells them
// apart.
asio::awaitable<Result<void>> ChannelEventsProducer::send(EventExchange exchange, amqp::FieldTable headers,
                                                          std::string body) const {
  // The channel is asked for anew for each publication and not cached here, which leaves the
  // choice of channel to PublishChannel.
  auto get = state_->channel.get();
  auto channel = co_await std::move(get);
  if (!channel) co_return std::unexpected(std::move(channel.error()).context("rabbitmq basic_publish"));
  // The routing key is empty because a fanout exchange ignores it and delivers to every bound
  // queue. Consumers select by the headers instead.
  auto publish =
      channel->publish(std::string(exchange::name(exchange)), "", std::move(headers), std::move(body));
  auto published = co_await std::move(publish);
  if (!published) co_return with_context(std::move(published), "rabbitmq basic_publish");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ChannelEventsProducer::publish(EventExchange exchange, amqp::FieldTable headers,
                                                             proto::SubscribeServerEnvelope envelope) const {
  // An empty producer returns before encoding, so even an envelope that could not be encoded
  // counts as success here.
  if (!state_) co_return Result<void>{};
  auto body = encode::encode_payload(envelope);
  // An encoding failure ends the publication before the broker is involved, and it lacks the
  // "rabbitmq basic_publish" context, which sets the two kinds of failure apart.
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto op = send(exchange, std::move(headers), to_text(*body));
  co_return co_await std::move(op);
}

// Differs from publish in the body alone: envelope and metadata are encoded together. The caller
// must add the broker_envelope header itself, because that header is what tells a reader which of
// the two body forms it has.
asio::awaitable<Result<void>> ChannelEventsProducer::publish_broker(EventExchange exchange,
                                                                    amqp::FieldTable headers,
                                                                    proto::SubscribeServerEnvelope envelope,
                                                                    proto::EventMetadata metadata) const {
  if (!state_) co_return Result<void>{};
  auto body = encode::encode_broker_envelope(envelope, metadata);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto op = send(exchange, std::move(headers), to_text(*body));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> ChannelEventsProducer::produce_channel_event_str(
    std::string community_id, std::string channel_id, proto::SubscribeServerEnvelope envelope) const {
  // Type and exchange are both read from the envelope before it is moved into publish; afterwards
  // its payload can no longer be relied on.
  std::string event_type(event_type_from_payload(envelope));
  // This is the one produce method that picks the exchange by payload: tag 9 goes to
  // direct_message, tag 25 to video, and no payload to chat. The others name a fixed exchange.
  EventExchange target = exchange::for_payload_tag(encode::payload_tag(envelope));
  auto op = publish(target, headers::build_channel_headers(community_id, channel_id, event_type),
                    std::move(envelope));
  auto published = co_await std::move(op);
  if (!published) co_return published;
  vostrel_common::log::info(kLogTarget, "channel event published", {{"event_type", event_type}});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ChannelEventsProducer::produce_channel_event(
    Uuid7 community_id, Uuid7 channel_id, proto::SubscribeServerEnvelope envelope) const {
  // The ids become base62 text here, so string callers of produce_channel_event_str must pass the
  // same form for their headers to match.
  std::string community = community_id.to_base62();
  std::string channel = channel_id.to_base62();
  auto op = produce_channel_event_str(std::move(community), std::move(channel), std::move(envelope));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> ChannelEventsProducer::produce_community_event(
    std::string community_id, proto::SubscribeServerEnvelope envelope) const {
  std::string event_type(event_type_from_payload(envelope));
  // The community exchange is used whatever the payload is; the tag only supplies the event type.
  // The builder copies the id, so community_id is still intact for the log line below.
  auto op = publish(EventExchange::Community, headers::build_community_headers(community_id, event_type),
                    std::move(envelope));
  auto published = co_await std::move(op);
  if (!published) co_return published;
  vostrel_common::log::info(kLogTarget, "community event published",
                            {{"event_type", event_type}, {"community_id", community_id}});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ChannelEventsProducer::produce_user_status_event(
    std::string user_ref, proto::SubscribeServerEnvelope envelope) const {
  std::string event_type(event_type_from_payload(envelope));
  auto op = publish(EventExchange::Presence, headers::build_user_status_headers(user_ref, event_type),
                    std::move(envelope));
  auto published = co_await std::move(op);
  if (!published) co_return published;
  vostrel_common::log::info(kLogTarget, "user status event published",
                            {{"event_type", event_type}, {"user_ref", user_ref}});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ChannelEventsProducer::produce_community_member_event(
    std::string community_id, std::string user_ref, proto::SubscribeServerEnvelope envelope) const {
  // Taken before the move below, like the ids, which the builder copies into the table; the
  // success line can therefore still use all three.
  std::string event_type(event_type_from_payload(envelope));
  auto op = publish(EventExchange::Community,
                    headers::build_community_member_headers(community_id, user_ref, event_type),
                    std::move(envelope));
  auto published = co_await std::move(op);
  if (!published) co_return published;
  vostrel_common::log::info(
      kLogTarget, "community member event published",
      {{"event_type", event_type}, {"community_id", community_id}, {"user_ref", user_ref}});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ChannelEventsProducer::produce_community_channel_event(
    std::string community_id, proto::SubscribeServerEnvelope envelope, proto::EventMetadata metadata) const {
  std::string event_type(event_type_from_payload(envelope));
  amqp::FieldTable table = headers::build_community_headers(community_id, event_type);
  // Marks the body as an envelope with metadata. It has to accompany publish_broker: a plain body
  // under this header, or this body without it, would be announced in the wrong form.
  table.push_back({std::string(headers::kBrokerEnvelope), amqp::FieldValue::long_string("true")});
  auto op =
      publish_broker(EventExchange::Community, std::move(table), std::move(envelope), std::move(metadata));
  auto published = co_await std::move(op);
  if (!published) co_return published;
  vostrel_common::log::info(kLogTarget, "community channel event published",
                            {{"event_type", event_type}, {"community_id", community_id}});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ChannelEventsProducer::produce_direct_message_event(
    Uuid7 room_id, proto::SubscribeServerEnvelope envelope, std::optional<std::string> user_refs) const {
  std::string room = room_id.to_base62();
  auto op = produce_direct_message_event_str(std::move(room), std::move(envelope), std::move(user_refs));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> ChannelEventsProducer::produce_direct_message_event_str(
    std::string room_id, proto::SubscribeServerEnvelope envelope,
    std::optional<std::string> user_refs) const {
  std::string event_type(event_type_from_payload(envelope));
  // A view into user_refs, which lives in this coroutine's frame. The builder copies it into the
  // table before anything is awaited, and an empty optional leaves the header out.
  std::optional<std::string_view> refs;
  if (user_refs) refs = *user_refs;
  auto op = publish(EventExchange::DirectMessage,
                    headers::build_direct_message_headers(room_id, event_type, refs), std::move(envelope));
  auto published = co_await std::move(op);
  if (!published) co_return published;
  vostrel_common::log::info(kLogTarget, "direct message event published",
                            {{"event_type", event_type}, {"room_id", room_id}});
  co_return Result<void>{};
}

// ---- detached publications: named coroutines with by-value parameters ----

namespace {

// Parameters are taken by value because the caller returns while the task may still be running;
// references to the caller's variables would dangle. The same holds for the tasks below.
asio::awaitable<void> channel_event_task(ChannelEventsProducer producer, Uuid7 community_id, Uuid7 channel_id,
                                         proto::SubscribeServerEnvelope envelope) {
  // The task is the last holder of the outcome: nobody awaits it, so a failure that is not passed
  // to log_outcome would vanish.
  auto op = producer.produce_channel_event(community_id, channel_id, std::move(envelope));
  log_outcome(channel_failures, co_await std::move(op));
}

asio::awaitable<void> channel_event_str_task(ChannelEventsProducer producer, std::string community_id,
                                             std::string channel_id,
                                             proto::SubscribeServerEnvelope envelope) {
  auto op =
      producer.produce_channel_event_str(std::move(community_id), std::move(channel_id), std::move(envelope));
  log_outcome(channel_failures, co_await std::move(op));
}

asio::awaitable<void> community_event_task(ChannelEventsProducer producer, std::string community_id,
                                           proto::SubscribeServerEnvelope envelope) {
  auto op = producer.produce_community_event(std::move(community_id), std::move(envelope));
  log_outcome(community_failures, co_await std::move(op));
}

asio::awaitable<void> user_status_event_task(ChannelEventsProducer producer, std::string user_ref,
                                             proto::SubscribeServerEnvelope envelope) {
  auto op = producer.produce_user_status_event(std::move(user_ref), std::move(envelope));
  log_outcome(user_status_failures, co_await std::move(op));
}

asio::awaitable<void> community_member_event_task(ChannelEventsProducer producer, std::string community_id,
                                                  std::string user_ref,
                                                  proto::SubscribeServerEnvelope envelope) {
  auto op = producer.produce_community_member_event(std::move(community_id), std::move(user_ref),
                                                    std::move(envelope));
  log_outcome(community_member_failures, co_await std::move(op));
}

asio::awaitable<void> community_member_events_task(
    ChannelEventsProducer producer, std::string community_id,
    std::vector<std::pair<std::string, proto::SubscribeServerEnvelope>> events) {
  // Events go out one at a time in list order, and a failure does not stop the rest: if the second
  // of three fails, the first and third are still sent and one failure is counted. community_id is
  // copied on each round because later rounds need it, while the event's own parts are moved.
  for (auto& [user_ref, envelope] : events) {
    auto op = producer.produce_community_member_event(community_id, std::move(user_ref), std::move(envelope));
    log_outcome(community_member_failures, co_await std::move(op));
  }
}

asio::awaitable<void> community_channel_event_task(ChannelEventsProducer producer, std::string community_id,
                                                   proto::SubscribeServerEnvelope envelope,
                                                   proto::EventMetadata metadata) {
  auto op = producer.produce_community_channel_event(std::move(community_id), std::move(envelope),
                                                     std::move(metadata));
  log_outcome(community_channel_failures, co_await std::move(op));
}

// Serves both detached direct message methods; the one without user references passes
// std::nullopt, and the header is then omitted.
asio::awaitable<void> direct_message_event_task(ChannelEventsProducer producer, Uuid7 room_id,
                                                proto::SubscribeServerEnvelope envelope,
                                                std::optional<std::string> user_refs) {
  auto op = producer.produce_direct_message_event(room_id, std::move(envelope), std::move(user_refs));
  log_outcome(direct_message_failures, co_await std::move(op));
}

}  // namespace

void ChannelEventsProducer::produce_channel_event_detached(Uuid7 community_id, Uuid7 channel_id,
                                                           proto::SubscribeServerEnvelope envelope) const {
  // The task gets a clone and not `this`, so the producer it was called on may be destroyed before
  // the publication finishes.
  run_detached(channel_event_task(clone(), community_id, channel_id, std::move(envelope)));
}
void ChannelEventsProducer::produce_channel_event_str_detached(
    std::string community_id, std::string channel_id, proto::SubscribeServerEnvelope envelope) const {
  run_detached(
      channel_event_str_task(clone(), std::move(community_id), std::move(channel_id), std::move(envelope)));
}
void ChannelEventsProducer::produce_community_event_detached(std::string community_id,
                                                             proto::SubscribeServerEnvelope envelope) const {
  run_detached(community_event_task(clone(), std::move(community_id), std::move(envelope)));
}
void ChannelEventsProducer::produce_user_status_event_detached(
    std::string user_ref, proto::SubscribeServerEnvelope envelope) const {
  run_detached(user_status_event_task(clone(), std::move(user_ref), std::move(envelope)));
}
void ChannelEventsProducer::produce_community_member_event_detached(
    std::string community_id, std::string user_ref, proto::SubscribeServerEnvelope envelope) const {
  run_detached(community_member_event_task(clone(), std::move(community_id), std::move(user_ref),
                                           std::move(envelope)));
}
void ChannelEventsProducer::produce_community_member_events_detached(
    std::string community_id, std::vector<std::pair<std::string, proto::SubscribeServerEnvelope>> events) const {
  // The whole batch is one task. Spawning a task per event would lose the list order and let the
  // publications overlap.
  run_detached(community_member_events_task(clone(), std::move(community_id), std::move(events)));
}
void ChannelEventsProducer::produce_community_channel_event_detached(std::string community_id,
                                                                     proto::SubscribeServerEnvelope envelope,
                                                                     proto::EventMetadata metadata) const {
  run_detached(community_channel_event_task(clone(), std::move(community_id), std::move(envelope),
                                            std::move(metadata)));
}
void ChannelEventsProducer::produce_direct_message_event_detached(
    Uuid7 room_id, proto::SubscribeServerEnvelope envelope) const {
  run_detached(direct_message_event_task(clone(), room_id, std::move(envelope), std::nullopt));
}
void ChannelEventsProducer::produce_direct_message_event_with_user_refs_detached(
    Uuid7 room_id, proto::SubscribeServerEnvelope envelope, std::string user_refs) const {
  run_detached(direct_message_event_task(clone(), room_id, std::move(envelope), std::move(user_refs)));
}

// Lets code outside this file report into the same throttle: presence::publish_user_status_change
// and produce_user_status_event_detached share one failure count.
void log_user_status_outcome(const Result<void>& outcome) { log_outcome(user_status_failures, outcome); }

void ChannelEventsProducer::run_detached(asio::awaitable<void> task) const {
  if (state_) {
    // asio::detached discards the result, including an exception that leaves the task, so tasks
    // have to report their own outcome before they end.
    asio::co_spawn(state_->executor, std::move(task), asio::detached);
    return;
  }
  // An empty producer awaits nothing, so a private context runs the task to its end at once.
  asio::io_context inline_context;
  // The task is expected to hold a clone of this same producer, so its publish also finds no state
  // and completes without waiting on a broker.
  asio::co_spawn(inline_context, std::move(task), asio::detached);
  // Blocks until the task has finished, so it is complete when the caller gets control back and
  // inline_context can be destroyed with no work left in it.
  inline_context.run();
}

}  // namespace vostrel_events
