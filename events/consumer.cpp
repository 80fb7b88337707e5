/*
 * Consumes event messages from the broker queue of one instance and fans them out to an EventSink
 * as encoded frames under filter keys. The spawned task loops over attempts: each reopens the
 * connection if needed, takes a new channel, declares, consumes and passes deliveries through
 * process_delivery, which chooses keys from the message headers. Acknowledgements are batched by
 * count or by a short timer. The tasks share one state block and run on its strand, while atomics
 * carry the stop, close and task-count signals from other threads. To end an idle consumer, call
 * both stop(), which ends the loop, and close(), which ends the stream it waits on.
 */
#include "events/consumer.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "events/encode.hpp"
#include "events/exchange.hpp"
#include "events/filter.hpp"
#include "events/headers.hpp"
#include "common/log.hpp"
#include "models/identity.hpp"

namespace vostrel_events {

constexpr std::string_view kLogTarget = "vostrel_events::consumer";

namespace asio = boost::asio;
using vostrel_common::ErrorChain;
using vostrel_common::fail;
using vostrel_common::Result;
using vostrel_models::identity::UserRef;

namespace {

constexpr auto kRetryDelay = std::chrono::seconds(2);
constexpr std::size_t kEncodeBufferRoom = 8196;

// Groups event types by the headers that route them and the filter keys they go out under;
// process_delivery has one case per group.
enum class Family {
  ChannelOrDirectMessage,
  RoomLifecycle,
  User,
  ReadCursor,
  CommunityMember,
  CommunityScoped
};

// Works on the numeric values of SubscribeEventType, so renumbering that enum silently reroutes
// events. For example 31 is CommunityMember and 35 is CommunityScoped, while a value in none of
// the ranges, such as 23, falls through to ChannelOrDirectMessage.
Family family_of(SubscribeEventType type) {
  auto i = static_cast<int>(type);
  if (i == 19 || i == 20) return Family::RoomLifecycle;
  if (i == 24 || i == 25) return Family::User;
  if (i == 26 || i == 27) return Family::ReadCursor;
  if ((i >= 28 && i <= 32) || (i >= 40 && i <= 47)) return Family::CommunityMember;
  if (i >= 33 && i <= 39) return Family::CommunityScoped;
  return Family::ChannelOrDirectMessage;
}

// An empty audience means no restriction, so the frame goes to the unfiltered call. Otherwise the
// list becomes a set, which also drops duplicate entries.
void deliver_event(EventSink& sink, SubscribeEventType type, std::string_view key,
                   const std::vector<std::string>& audience, std::span<const std::uint8_t> frame) {
  if (audience.empty()) {
    sink.send_filtered_event(type, key, frame);
    return;
  }
  std::unordered_set<std::string> set;
  set.reserve(audience.size());
  set.insert(audience.begin(), audience.end());
  sink.send_audience_filtered_event(type, key, set, frame);
}

std::string user_text(const UserRef& user) { return user.to_at_string(); }

}  // namespace

// An error means the message could not be routed or decoded; success also covers messages skipped
// with a warning. The buffer is scratch space that the caller reuses between deliveries.
Result<void> process_delivery(EventSink& sink, vostrel_models::proto::Buffer& buffer,
                              std::span<const std::uint8_t> body, const amqp::FieldTable* table) {
  if (table == nullptr) return fail("amqp message received without headers");
  headers::RoutingHeaders h = headers::parse_amqp_headers(*table);
  if (h.event_type.empty()) return fail("amqp message missing event_type header");

  auto audience = encode::process_payload_for_delivery(body, h.broker_envelope, buffer);
  if (!audience) return std::unexpected(std::move(audience.error()));
  // Must come before any delivery: deliver_event reads an empty audience as unrestricted, so an
  // envelope that permits nobody would otherwise reach every matching subscriber.
  if (h.broker_envelope && audience->empty()) {
    vostrel_common::log::warn(kLogTarget, "broker envelope with empty permitted_user_refs; skipping",
                              {{"event_type", h.event_type}});
    return {};
  }
  auto type = event_type::from_str(h.event_type);
  if (!type) {
    vostrel_common::log::warn(kLogTarget, "event_type header not a valid SubscribeEventType",
                              {{"event_type", h.event_type}});
    return {};
  }
  // Taken after the payload was processed, because filling the buffer may move its storage. The
  // view holds until the buffer is next changed.
  std::span<const std::uint8_t> frame(buffer.data(), buffer.size());
  auto deliver = [&](std::string_view key) { deliver_event(sink, *type, key, *audience, frame); };

  switch (family_of(*type)) {
    case Family::RoomLifecycle: {
      if (h.user_refs.empty()) return fail("direct message room lifecycle event missing user_refs header");
      auto users = headers::parse_user_refs_header(h.user_refs);
      if (!users) return std::unexpected(std::move(users.error()));
      // The whole header is parsed before this loop, so a malformed list delivers to none of its
      // users rather than to the first few.
      for (const UserRef& user : *users) deliver(filter::dm_user_subscription_filter_key(user_text(user)));
      return {};
    }
    case Family::CommunityMember: {
      if (h.community_id.empty() || h.user_ref.empty()) {
        return fail("community member/recruitment event missing community_id/user_ref headers");
      }
      // The user is parsed before either delivery, so a bad header sends nothing. A good one sends
      // the same frame twice, under the user's key and under the community's.
      auto user = UserRef::from_at_str(h.user_ref);
      if (!user) return fail("community member/recruitment event has invalid user_ref header");
      deliver(filter::user_status_subscription_filter_key(user_text(*user)));
      deliver(filter::community_subscription_filter_key(h.community_id));
      return {};
    }
    case Family::ReadCursor: {
      if (h.user_ref.empty()) return fail("read cursor event missing user_ref header");
      auto user = UserRef::from_at_str(h.user_ref);
      if (!user) return fail("read cursor event has invalid user_ref header");
      deliver(filter::dm_user_subscription_filter_key(user_text(*user)));
      return {};
    }
    case Family::User: {
      if (h.user_ref.empty()) return fail("user status event missing user_ref header");
      auto user = UserRef::from_at_str(h.user_ref);
      if (!user) return fail("user status event has invalid user_ref header");
      deliver(filter::user_status_subscription_filter_key(user_text(*user)));
      return {};
    }
    case Family::CommunityScoped: {
      if (h.community_id.empty()) return fail("community scoped lifecycle event missing community_id header");
      deliver(filter::community_subscription_filter_key(h.community_id));
      return {};
    }
    case Family::ChannelOrDirectMessage: {
      // A room id takes precedence, even when community and channel headers are present too.
      // Without one, both of those are required.
      if (!h.room_id.empty()) {
        deliver(filter::dm_subscription_filter_key(h.room_id));
      } else if (!h.community_id.empty() && !h.channel_id.empty()) {
        deliver(filter::subscription_filter_key(h.community_id, h.channel_id));
      } else {
        return fail("channel event missing community_id/channel_id headers");
      }
      return {};
    }
  }
  return {};
}

// Held through shared_ptr by the consumer handle and by each running task, so it outlives a handle
// dropped while a task still runs.
struct ChannelEventsConsumer::Shared {
  std::shared_ptr<amqp::Connection> connection;
  std::shared_ptr<const std::string> identity;
  asio::strand<asio::any_io_executor> strand;
  // Declared after strand because it is constructed from it, and members initialise in declaration
  // order.
  asio::steady_timer retry_timer;
  // Set by close(); it bars a reconnect but does not end the retry loop.
  std::atomic<bool> closed{false};
  // Set by stop(); the consumer looks at it after each batch and around each attempt.
  std::atomic<bool> stopped{false};
  std::atomic<int> tasks{0};

  Shared(std::shared_ptr<amqp::Connection> conn, std::string id, asio::any_io_executor ex)
      : connection(std::move(conn)),
        identity(std::make_shared<const std::string>(std::move(id))),
        strand(asio::make_strand(ex)),
        retry_timer(strand) {}
};

namespace {

// Must stay well above the ack batch, or the broker would stall waiting for acks. Up to 127
// deliveries can wait unacknowledged when a batch of 128 is taken, 255 in all, which leaves 257 of
// the window for the broker to fill.
constexpr std::uint16_t kPrefetch = 512;
// Caps the stretch without suspension, so that other work on the strand and the stop flag get
// their turn under a steady flow.
constexpr std::size_t kTakeBatch = 128;
// Deliveries fanned out are acknowledged together once this many wait, or kAckDelay after the
// first of them: a trickle of events would otherwise cost the broker an ack each.
constexpr std::uint64_t kAckBatch = 128;
constexpr auto kAckDelay = std::chrono::milliseconds(5);

// The acknowledgements of one consumption, on the consumer's strand. Tags only grow, and each
// is covered by exactly one multiple ack: a second ack of a tag would close the channel.
struct Acks : std::enable_shared_from_this<Acks> {
  Acks(amqp::Channel ch, const asio::any_io_executor& ex) : channel(std::move(ch)), timer(ex) {}

  // Acknowledges everything fanned out so far.
  asio::awaitable<Result<void>> send() {
    if (handled == acked) co_return Result<void>{};
    // Recorded before the await. While this coroutine is suspended the timer or the consume loop
    // may call send() again, and would otherwise acknowledge the same tag twice.
    acked = handled;
    auto ack = channel.ack(acked, /*multiple=*/true);
    co_return co_await std::move(ack);
  }

  // Sends the ack kAckDelay from now, unless one is due already.
  void arm() {
    // An armed timer is left running when a full batch is acknowledged meanwhile. Deliveries
    // arriving after that ack are then covered when it fires, sooner than the full delay.
    if (armed || handled == acked) return;
    armed = true;
    timer.expires_after(kAckDelay);
    timer.async_wait([self = shared_from_this()](boost::system::error_code) {
      self->armed = false;
      // The error code is ignored because a cancelled wait runs this handler too, and one already
      // queued cannot be cancelled; the ended flag is what stops a late ack.
      if (self->ended || self->handled == self->acked) return;
      asio::co_spawn(self->timer.get_executor(), send_later(self), asio::detached);
    });
  }

  // A failed ack shows as the end of the delivery stream.
  static asio::awaitable<void> send_later(std::shared_ptr<Acks> self) {
    auto ack = self->send();
    (void)co_await std::move(ack);
  }

  amqp::Channel channel;
  asio::steady_timer timer;
  // Zero stands for nothing yet, since the broker numbers deliveries on a channel from 1.
  std::uint64_t handled = 0;  // the last tag fanned out
  std::uint64_t acked = 0;    // the last tag acknowledged, or whose ack is on its way
  bool armed = false;
  bool ended = false;
};

// Hands one delivery to the sink; returns its tag for the acknowledgement.
std::uint64_t fan_out_delivery(EventSink& sink, vostrel_models::proto::Buffer& buffer, const amqp::Delivery& delivery) {
  std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(delivery.body.data()),
                                     delivery.body.size());
  auto processed = process_delivery(sink, buffer, body, delivery.headers ? &*delivery.headers : nullptr);
  // The failure is logged and the tag still returned, so a bad message is acknowledged like the
  // others and does not come back to block the queue.
  if (!processed) {
    vostrel_common::log::warn(kLogTarget, "subscribe events process delivery error",
                              {{"error", processed.error().message()}});
  }
  return delivery.delivery_tag;
}

// Holds the sink's wake-ups for the synchronous stretch of one batch.
struct HeldWakeups {
  explicit HeldWakeups(EventSink& s) : sink(s) { sink.hold_wakeups(); }
  ~HeldWakeups() { sink.release_wakeups(); }
  HeldWakeups(const HeldWakeups&) = delete;
  HeldWakeups& operator=(const HeldWakeups&) = delete;
  EventSink& sink;
};

// Declarations and consumption on the attempt's channel, until the stream ends or fails.
asio::awaitable<Result<void>> consume_on(amqp::Channel* channel, const ChannelEventsConsumer::Shared* shared,
                                         EventSink* sink) {
  const std::string& identity = *shared->identity;
  auto ensure = exchange::ensure_subscribe_queue(*channel, identity);
  auto queue = co_await std::move(ensure);
  if (!queue) co_return std::unexpected(std::move(queue.error()));

  // A window of deliveries in flight, so that the broker streams them; they are acknowledged
  // together, once each has been fanned out.
  auto window = channel->qos(kPrefetch);
  // Has to precede consume: the limit applies to consumers started after it.
  if (auto set = co_await std::move(window); !set) co_return with_context(std::move(set), "rabbitmq basic_qos");

  auto consume = channel->consume(*queue, "subscribe-" + identity);
  auto stream = co_await std::move(consume);
  if (!stream) co_return std::unexpected(std::move(stream.error()).context("rabbitmq basic_consume"));

  vostrel_models::proto::Buffer buffer;
  buffer.reserve(kEncodeBufferRoom);
  // The executor is the consumer's strand, so the timer handler never runs at the same time as the
  // loop below. Shared ownership lets a delayed ack finish after this coroutine has gone.
  auto acks = std::make_shared<Acks>(*channel, co_await asio::this_coro::executor);
  // Whatever way the consumption ends, a pending delayed ack is not sent on a later channel.
  struct Disarm {
    ~Disarm() {
      acks->ended = true;
      acks->timer.cancel();
    }
    std::shared_ptr<Acks> acks;
  } disarm{acks};
  while (true) {
    auto take = stream->next();
    auto next = co_await std::move(take);
    if (!next) co_return std::unexpected(std::move(next.error()).context("rabbitmq delivery stream ended"));
    if (!next->has_value()) co_return Result<void>{};
    // What has arrived meanwhile is handled too. Its receivers are woken once the batch is
    // handed over, so each takes the batch in one write.
    {
      // No co_await may enter this scope, or the sink's receivers would stay asleep for as long as
      // the coroutine is suspended.
      HeldWakeups held(*sink);
      acks->handled = fan_out_delivery(*sink, buffer, **next);
      // Starts at 1 because the delivery from next() already counts towards the batch.
      for (std::size_t taken = 1; taken < kTakeBatch; ++taken) {
        auto ready = stream->try_next();
        if (!ready) break;
        acks->handled = fan_out_delivery(*sink, buffer, *ready);
      }
    }
    // Read once so that the ack and the return below agree: a stop always acknowledges what was
    // handled before leaving.
    const bool stopping = shared->stopped.load();
    // With acked at 1000 and handled at 1100, 100 wait and the timer is armed. If the next batch
    // reaches 1130 before it fires, 130 wait and one ack covers 1001 to 1130.
    if (stopping || acks->handled - acks->acked >= kAckBatch) {
      auto ack = acks->send();
      if (auto acked = co_await std::move(ack); !acked)
        co_return with_context(std::move(acked), "rabbitmq ack");
    } else {
      acks->arm();
    }
    if (stopping) co_return Result<void>{};
  }
}

// One consume attempt: channel, declarations, consumption until the stream ends or fails.
asio::awaitable<Result<void>> run_until_disconnect(std::shared_ptr<ChannelEventsConsumer::Shared> shared,
                                                   std::shared_ptr<EventSink> sink) {
  if (!shared->connection->is_open() && !shared->closed.load()) {
    auto reconnect = shared->connection->reconnect();
    if (auto reconnected = co_await std::move(reconnect); !reconnected) {
      co_return with_context(std::move(reconnected), "rabbitmq connection");
    }
  }
  auto open = shared->connection->open_channel();
  auto channel = co_await std::move(open);
  if (!channel) co_return std::unexpected(std::move(channel.error()).context("rabbitmq consume channel"));
  // The raw pointers are good for the whole await, because this coroutine's frame owns the channel
  // and both shared pointers.
  auto consumed = consume_on(&*channel, shared.get(), sink.get());
  auto result = co_await std::move(consumed);
  // A consumption the broker cancelled (its queue deleted) leaves the channel open; left so, every
  // such end would hold one more channel id until the connection has none to give.
  auto close = channel->close();
  co_await std::move(close);  // a failed close shows as a lost connection on the next attempt
  co_return result;
}

// Ends the count of a task that was counted when it was spawned.
struct TaskCount {
  // Runs however the coroutine ends, by return or by exception, so is_running() cannot stay true
  // for a finished task.
  ~TaskCount() { --count; }
  std::atomic<int>& count;
};

asio::awaitable<void> consumer_task(std::shared_ptr<ChannelEventsConsumer::Shared> shared,
                                    std::shared_ptr<EventSink> sink) {
  TaskCount counted{shared->tasks};
  const std::string queue = exchange::subscribe_queue_name(*shared->identity);
  vostrel_common::log::info(kLogTarget, "subscribe events consumer starting", {{"queue", queue}});
  while (!shared->stopped.load()) {
    auto attempt = run_until_disconnect(shared, sink);
    auto result = co_await std::move(attempt);
    if (shared->stopped.load()) break;
    // Both outcomes lead to another attempt; a stream that ended cleanly differs from a failure
    // just in the log line.
    if (result) {
      vostrel_common::log::error(kLogTarget, "subscribe events consumer ended; reconnecting",
                                 {{"queue", queue}});
    } else {
      vostrel_common::log::error(kLogTarget, "subscribe events consumer error; retrying",
                                 {{"error", result.error().message()}, {"queue", queue}});
    }
    // A stop arriving after this check is not missed: its cancel is posted to the strand, so it
    // runs once the wait below has begun.
    if (shared->stopped.load()) break;
    shared->retry_timer.expires_after(kRetryDelay);
    boost::system::error_code ec;
    // Cancellation lands in ec instead of being thrown out of the coroutine; the loop condition
    // then decides whether to go on.
    co_await shared->retry_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> close_task(std::shared_ptr<ChannelEventsConsumer::Shared> shared) {
  TaskCount counted{shared->tasks};
  auto close = shared->connection->close(200, "shutdown");
  if (auto closed = co_await std::move(close); !closed) {
    vostrel_common::log::warn(kLogTarget, "rabbitmq connection close error",
                              {{"error", closed.error().message()}});
  }
}

}  // namespace

// A failure of this first connection goes to the caller without a retry; later losses are handled
// by the consumer loop. The strand is built on the awaiting coroutine's executor.
asio::awaitable<Result<ChannelEventsConsumer>> ChannelEventsConsumer::connect(std::string url,
                                                                              std::string instance_identity) {
  auto open = amqp::Connection::open(std::move(url));
  auto connection = co_await std::move(open);
  if (!connection) co_return std::unexpected(std::move(connection.error()).context("rabbitmq connection"));
  ChannelEventsConsumer consumer;
  consumer.shared_ = std::make_shared<Shared>(std::move(*connection), std::move(instance_identity),
                                              co_await asio::this_coro::executor);
  co_return consumer;
}

void ChannelEventsConsumer::spawn(std::shared_ptr<EventSink> sink) const {
  if (!shared_) return;
  // Counted before the spawn, so is_running() is true at once and not just when the task first
  // gets to run.
  ++shared_->tasks;
  asio::co_spawn(shared_->strand, consumer_task(shared_, std::move(sink)), asio::detached);
}

void ChannelEventsConsumer::close() const {
  if (!shared_) return;
  // Set before the closing task starts, so an attempt that begins afterwards does not reopen the
  // connection being shut down.
  shared_->closed.store(true);
  ++shared_->tasks;
  asio::co_spawn(shared_->strand, close_task(shared_), asio::detached);
}

// Counts closing tasks as well as consumers, so it turns false after the broker connection's close
// has completed too.
bool ChannelEventsConsumer::is_running() const { return shared_ && shared_->tasks.load() > 0; }

void ChannelEventsConsumer::stop() const {
  if (!shared_) return;
  shared_->stopped.store(true);
  // The timer may be touched on the strand alone, so the cancel is posted there. It cuts short a
  // retry delay but does not wake a consumer waiting for a delivery.
  asio::post(shared_->strand, [shared = shared_] { shared->retry_timer.cancel(); });
}

}  // namespace vostrel_events
