#pragma once
// ChannelEventsProducer: the one publisher of domain events. A producer is a handle on one AMQP
// publish channel on which the six event exchanges were declared; copies share the channel and
// may publish from any task at once. Publications are not confirmed: one counts as done when the
// connection thread has written it.
//
// After the channel or its connection fails, a later publication (at most once a second) reopens
// the connection and the channel and declares the exchanges again; the failing publications still
// return their error. A default-constructed producer is empty: it publishes nothing and succeeds.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error_chain.hpp"
#include "events/amqp.hpp"
#include "events/exchange.hpp"
#include "models/proto/messages.hpp"
#include "models/uuid7.hpp"

namespace vostrel_events {

namespace proto = vostrel_models::proto;
using vostrel_models::uuid7::Uuid7;

// The event-type name of an envelope's payload ("_unknown_event" for no event).
std::string_view event_type_from_payload(const proto::SubscribeServerEnvelope& envelope);

class ChannelEventsProducer {
 public:
  ChannelEventsProducer() = default;

  // Opens a connection to `url` (error context "rabbitmq connection") and builds the producer on it.
  static boost::asio::awaitable<vostrel_common::Result<ChannelEventsProducer>> connect(std::string url);
  // Opens the publish channel ("rabbitmq publish channel") and declares the exchanges on it
  // ("declare exchange {}"). Detached publications run on the caller's executor.
  static boost::asio::awaitable<vostrel_common::Result<ChannelEventsProducer>> from_connection(
      std::shared_ptr<amqp::Connection> connection);

  ChannelEventsProducer clone() const { return *this; }
  bool is_empty() const { return state_ == nullptr; }

  // One publication with a plain envelope body. Errors: "encode subscribe envelope",
  // "rabbitmq basic_publish".
  boost::asio::awaitable<vostrel_common::Result<void>> publish(EventExchange exchange,
                                                               amqp::FieldTable headers,
                                                               proto::SubscribeServerEnvelope envelope) const;
  // The same with a SubscribeBrokerEnvelope body. Errors: "encode broker envelope", "rabbitmq basic_publish".
  boost::asio::awaitable<vostrel_common::Result<void>> publish_broker(EventExchange exchange,
                                                                      amqp::FieldTable headers,
                                                                      proto::SubscribeServerEnvelope envelope,
                                                                      proto::EventMetadata metadata) const;

  // Awaited publications; each logs its INFO line on success and returns failures unlogged.
  boost::asio::awaitable<vostrel_common::Result<void>> produce_channel_event_str(
      std::string community_id, std::string channel_id, proto::SubscribeServerEnvelope envelope) const;
  boost::asio::awaitable<vostrel_common::Result<void>> produce_channel_event(
      Uuid7 community_id, Uuid7 channel_id, proto::SubscribeServerEnvelope envelope) const;
  boost::asio::awaitable<vostrel_common::Result<void>> produce_community_event(
      std::string community_id, proto::SubscribeServerEnvelope envelope) const;
  boost::asio::awaitable<vostrel_common::Result<void>> produce_user_status_event(
      std::string user_ref, proto::SubscribeServerEnvelope envelope) const;
  boost::asio::awaitable<vostrel_common::Result<void>> produce_community_member_event(
      std::string community_id, std::string user_ref, proto::SubscribeServerEnvelope envelope) const;
  boost::asio::awaitable<vostrel_common::Result<void>> produce_community_channel_event(
      std::string community_id, proto::SubscribeServerEnvelope envelope, proto::EventMetadata metadata) const;
  boost::asio::awaitable<vostrel_common::Result<void>> produce_direct_message_event(
      Uuid7 room_id, proto::SubscribeServerEnvelope envelope, std::optional<std::string> user_refs) const;
  boost::asio::awaitable<vostrel_common::Result<void>> produce_direct_message_event_str(
      std::string room_id, proto::SubscribeServerEnvelope envelope,
      std::optional<std::string> user_refs) const;

  // Detached publications: each starts a task that publishes once and logs the outcome (INFO on
  // success, ERROR "failed to publish ... event" with `error` on failure); the caller never learns
  // the result. Call from a task of the runtime. An empty producer only logs the success line.
  void produce_channel_event_detached(Uuid7 community_id, Uuid7 channel_id,
                                      proto::SubscribeServerEnvelope envelope) const;
  void produce_channel_event_str_detached(std::string community_id, std::string channel_id,
                                          proto::SubscribeServerEnvelope envelope) const;
  void produce_community_event_detached(std::string community_id,
                                        proto::SubscribeServerEnvelope envelope) const;
  void produce_user_status_event_detached(std::string user_ref,
                                          proto::SubscribeServerEnvelope envelope) const;
  void produce_community_member_event_detached(std::string community_id, std::string user_ref,
                                               proto::SubscribeServerEnvelope envelope) const;
  // Several member events of one community, published one after another in list order by one
  // task, so that consumers see them in that order ({user_ref, envelope} pairs).
  void produce_community_member_events_detached(
      std::string community_id, std::vector<std::pair<std::string, proto::SubscribeServerEnvelope>> events) const;
  void produce_community_channel_event_detached(std::string community_id,
                                                proto::SubscribeServerEnvelope envelope,
                                                proto::EventMetadata metadata) const;
  void produce_direct_message_event_detached(Uuid7 room_id, proto::SubscribeServerEnvelope envelope) const;
  void produce_direct_message_event_with_user_refs_detached(Uuid7 room_id,
                                                            proto::SubscribeServerEnvelope envelope,
                                                            std::string user_refs) const;

  // Starts `task` the way the detached publications start theirs: on this producer's executor,
  // or, for an empty producer, run to its end at once on a private context.
  void run_detached(boost::asio::awaitable<void> task) const;

  struct State;

 private:
  explicit ChannelEventsProducer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  boost::asio::awaitable<vostrel_common::Result<void>> send(EventExchange exchange, amqp::FieldTable headers,
                                                            std::string body) const;

  std::shared_ptr<State> state_;
};

// Logs the outcome of a detached user status publication made elsewhere (presence) as the
// detached publications here log theirs: failures at a bounded rate, with their count.
void log_user_status_outcome(const vostrel_common::Result<void>& outcome);

}  // namespace vostrel_events
