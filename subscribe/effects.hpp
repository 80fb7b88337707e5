#pragma once
// What handlers ask of a connection, as data: they return a list of ConnectionEffect and the
// driver runs it with apply_effects. Also the writer of one server message, the hang-up, and the
// guard whose drop removes a connection and cleans up its live presence.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error_chain.hpp"
#include "db/pool.hpp"
#include "events/producer.hpp"
#include "models/proto/messages.hpp"
#include "net/webtransport/webtransport.hpp"
#include "subscribe/connection/context.hpp"
#include "subscribe/connection/state.hpp"
#include "subscribe/connection_registry.hpp"
#include "subscribe/context.hpp"

namespace vostrel_subscribe {

// Every session of this service is closed with this code.
inline constexpr std::uint32_t kCloseCode = 1;

struct ConnectionEffect {
  // One server message for the stream. Its texts may view into the client batch being handled.
  struct Send {
    vostrel_models::proto::SubscribeServerEnvelope envelope;
  };
  // Hang-up message, a pause, then the close.
  struct HangupAndClose {
    std::string reason;
    std::uint32_t code = kCloseCode;
  };
  // Close at once with code 1 and "subscribe.disconnect".
  struct Close {};
  // Replace the connection's subscriptions.
  struct SetSubscriptions {
    std::vector<SubscriptionKey> keys;
  };
  // Start refreshing (or registering anew) the user's live-connection row beside the driver, unless
  // a refresh still runs: events keep flowing while the database is slow. Never fails.
  struct RefreshLiveConnection {};

  std::variant<Send, HangupAndClose, Close, SetSubscriptions, RefreshLiveConnection> value;
};
using ConnectionEffects = std::vector<ConnectionEffect>;

// The clocks and the session of a connection, with its context.
struct EffectTarget {
  ConnectionContext& context;
  ConnectionState& state;
  vostrel_net::webtransport::SendStream& send;
  const DriverTimings& timings;
};

// Runs the effects in order; stops at the first failure (returned), after a hang-up (its result)
// or a close (success).
boost::asio::awaitable<vostrel_common::Result<void>> apply_effects(ConnectionEffects effects, EffectTarget target);

// Encodes the payload length-delimited into `encode_buffer` and writes it; adds the bytes to
// `bytes_out`. Errors: "encode RX packet", "send outbound".
boost::asio::awaitable<vostrel_common::Result<void>> send_message(
    vostrel_models::proto::SubscribeServerEnvelope envelope, vostrel_net::webtransport::SendStream& send,
    vostrel_models::proto::Buffer& encode_buffer, std::uint64_t& bytes_out);

// SubscribeHangup{code = reason}, the pause of `timings.hangup_delay`, then the close of the
// session with `code` and `reason`. A failed hang-up message is returned at once, nothing closed.
boost::asio::awaitable<vostrel_common::Result<void>> hangup_and_close(EffectTarget target, std::string reason,
                                                                      std::uint32_t code);

// The reason bytes as text when valid UTF-8, else "unknown".
std::string close_reason_str(std::string_view reason);

// The timestamp of subscription answers: "YYYY-MM-DD hh:mm:ss[.fff|.ffffff|.fffffffff] UTC".
std::string answer_timestamp();

// Removes its connection from the registry when dropped, marks its live refresh ended and, when a
// user was authenticated on it, starts a task on `executor` that unregisters that user's live
// connection and publishes the user offline when it was the last one.
class ConnectionGuard {
 public:
  ConnectionGuard(std::string connection_id, ConnectionRegistryPtr registry, vostrel_db::PoolPtr pool,
                  std::shared_ptr<AuthenticatedUserCell> authenticated_user,
                  vostrel_events::ChannelEventsProducer producer, std::shared_ptr<LiveRefresh> live_refresh,
                  boost::asio::any_io_executor executor);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

 private:
  std::string connection_id_;
  ConnectionRegistryPtr registry_;
  vostrel_db::PoolPtr pool_;
  std::shared_ptr<AuthenticatedUserCell> authenticated_user_;
  vostrel_events::ChannelEventsProducer producer_;
  std::shared_ptr<LiveRefresh> live_refresh_;
  boost::asio::any_io_executor executor_;
};

// The clean-up of an authenticated connection that ended: unregister, then offline when last.
boost::asio::awaitable<void> clean_up_live_connection(vostrel_db::PoolPtr pool,
                                                      vostrel_events::ChannelEventsProducer producer,
                                                      std::string user_ref, std::string connection_id);

}  // namespace vostrel_subscribe
