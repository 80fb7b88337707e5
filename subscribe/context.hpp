#pragma once
// SubscribeServerContext: what every session of the subscription service shares. Copying it
// copies the configuration and shares everything else (registry, pool, replay set, consumer,
// producer) with the copy it came from.

#include <chrono>
#include <memory>

#include "auth/dpop.hpp"
#include "config/vostrel_config.hpp"
#include "db/pool.hpp"
#include "events/consumer.hpp"
#include "events/producer.hpp"
#include "subscribe/connection_registry.hpp"

namespace vostrel_subscribe {

// The clocks of a connection. The service runs with the defaults; tests shorten them.
struct DriverTimings {
  std::chrono::milliseconds ping_interval{10000};
  // A pong later than this after its ping neither refreshes presence nor moves the deadline.
  std::chrono::milliseconds pong_window{10000};
  // How far ahead the liveness deadline is set by the first ping and by each timely pong.
  std::chrono::milliseconds liveness_timeout{20000};
  // Between a hang-up message and the close of the session.
  std::chrono::milliseconds hangup_delay{1000};
};

struct SubscribeServerContext {
  vostrel_config::VostrelConfig config;
  ConnectionRegistryPtr registry;
  vostrel_db::PoolPtr pool;
  // DPoP proof ids seen by this service; the set prunes proofs older than their age window.
  std::shared_ptr<vostrel_auth::dpop::SharedReplaySet> replay_set;
  vostrel_events::ChannelEventsConsumer consumer;
  vostrel_events::ChannelEventsProducer producer;
  DriverTimings timings;
};

}  // namespace vostrel_subscribe
