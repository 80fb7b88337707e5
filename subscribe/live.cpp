/*
 * Sits between a subscription connection and the live-user store, and reports what registering or
 * removing a connection did to the user's presence. Both operations hand their arguments to the
 * store and translate the transition it returns into a PresenceChange. They only return that
 * change; announcing it takes a separate call to publish_presence. A store error comes back as a
 * new failure that carries just its text.
 */
#include "subscribe/live.hpp"

#include "events/presence.hpp"

#include "db/live_user.hpp"

namespace vostrel_subscribe::live {

namespace asio = boost::asio;
using vostrel_common::Result;

namespace store = vostrel_db::live_user;

namespace {
PresenceChange from_store(store::PresenceChange change) {
  PresenceChange out{PresenceChange::Status::unchanged, std::move(change.user_ref), std::move(change.username),
                     std::move(change.home_server)};
  // Moving the strings out above leaves `transition` readable. The status starts as unchanged, so
  // a transition that is neither Online nor Offline keeps that value, and publish_presence sends
  // nothing for it.
  if (change.transition == store::PresenceTransition::Online) out.status = PresenceChange::Status::online;
  if (change.transition == store::PresenceTransition::Offline) out.status = PresenceChange::Status::offline;
  return out;
}
}  // namespace

asio::awaitable<Result<PresenceChange>> register_connection(vostrel_db::PoolPtr pool, std::string user_ref,
                                                            std::string username, std::string home_server,
                                                            std::string connection_id) {
  auto change = co_await store::register_live_connection(std::move(pool), std::move(user_ref), std::move(username),
                                                         std::move(home_server), std::move(connection_id),
                                                         store::LiveConnectionKind::Subscribe, std::nullopt);
  if (!change) co_return vostrel_common::fail(change.error().text());
  co_return from_store(std::move(*change));
}

asio::awaitable<Result<bool>> refresh_connection(vostrel_db::PoolPtr pool, std::string user_ref,
                                                 std::string connection_id) {
  auto refreshed = co_await store::refresh_live_connection(std::move(pool), std::move(user_ref), std::move(connection_id));
  // A failed store call gives an error, while false is a successful answer, so a caller has to
  // test the result before its value.
  if (!refreshed) co_return vostrel_common::fail(refreshed.error().text());
  co_return *refreshed;
}

asio::awaitable<Result<PresenceChange>> unregister_connection(vostrel_db::PoolPtr pool, std::string user_ref,
                                                              std::string connection_id) {
  auto change = co_await store::unregister_live_connection(std::move(pool), std::move(user_ref), std::move(connection_id));
  if (!change) co_return vostrel_common::fail(change.error().text());
  co_return from_store(std::move(*change));
}

void publish_presence(const vostrel_events::ChannelEventsProducer& producer, const PresenceChange& change) {
  // Without this return the conditional below would yield 0, and an unchanged user would be
  // announced as offline.
  if (change.status == PresenceChange::Status::unchanged) return;
  vostrel_events::presence::publish_user_status_change(producer, change.user_ref, change.username,
                                                       change.home_server,
                                                       change.status == PresenceChange::Status::online ? 1 : 0);
}

}  // namespace vostrel_subscribe::live
