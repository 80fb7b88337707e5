#pragma once
// For broker tests: publishes an event under a fresh community id (starting with `tag`) until the
// consumer feeding `sink` hands one over, or `limit` passes; whether one arrived.

#include <chrono>
#include <string>

#include "events/producer.hpp"
#include "events/tests/mq_fixture.hpp"
#include "events/tests/recording_sink.hpp"

namespace vostrel_events::testing {

inline bool delivered_once(Runtime& rt, const ChannelEventsProducer& producer, const RecordingSink& sink,
                           const vostrel_models::proto::SubscribeServerEnvelope& event, const std::string& tag,
                           std::chrono::seconds limit) {
  return eventually(
      [&] {
        std::string c = tag + unique_name("");
        (void)rt.run(producer.produce_community_event(c, event));
        return eventually([&] { return !sink.with_key_part(c).empty(); }, std::chrono::seconds(1));
      },
      limit);
}

}  // namespace vostrel_events::testing
