#include "events/presence.hpp"

namespace vostrel_events::presence {

proto::SubscribeServerEnvelope user_status_change_payload_from_parts(std::string_view username,
                                                                     std::string_view home_server,
                                                                     std::int32_t status) {
  using Text = decltype(proto::UserRef::username);
  proto::UserStatusChange change;
  change.user = proto::UserRef{.username = Text(username), .home_server = Text(home_server)};
  change.status = status;
  proto::SubscribeServerEnvelope envelope;
  envelope.payload = std::move(change);
  return envelope;
}

namespace {

// The event is built inside the task from the texts its frame owns, so views into them stay
// valid while it publishes (moving a string after taking a view would leave the view behind).
boost::asio::awaitable<void> user_status_change_task(ChannelEventsProducer producer, std::string user_ref,
                                                     std::string username, std::string home_server,
                                                     std::int32_t status) {
  auto envelope = user_status_change_payload_from_parts(username, home_server, status);
  auto op = producer.produce_user_status_event(user_ref, std::move(envelope));
  log_user_status_outcome(co_await std::move(op));
}

}  // namespace

void publish_user_status_change(const ChannelEventsProducer& producer, std::string user_ref,
                                std::string username, std::string home_server, std::int32_t status) {
  producer.run_detached(user_status_change_task(producer.clone(), std::move(user_ref), std::move(username),
                                                std::move(home_server), status));
}

}  // namespace vostrel_events::presence
