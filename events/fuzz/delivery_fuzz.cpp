// Broker input: the user_refs header text and delivery bodies under each routing family.

#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "events/consumer.hpp"
#include "events/headers.hpp"

using namespace vostrel_events;

namespace {

// Discards what it is given, so a run exercises decoding and routing without real subscribers.
struct NullSink : EventSink {
  void send_filtered_event(SubscribeEventType, std::string_view, std::span<const std::uint8_t>) override {}
  void send_audience_filtered_event(SubscribeEventType, std::string_view,
                                    const std::unordered_set<std::string>&,
                                    std::span<const std::uint8_t>) override {}
};

constexpr std::array<const char*, 8> kTypes = {
    "ChatMessageCreated", "DirectMessageRoomCreated", "UserStatusChange", "ChannelReadCursorUpdated",
    "CommunityUpdated",   "CommunityRoleAdded",       "_unknown_event",   "CommunityChannelAdded"};

}  // namespace

// libFuzzer calls this once before the first input; with logging off, refused inputs do not flood
// the output or slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte steers the run and the rest is the input. With the top bit clear, the low three
  // bits pick the event type and 0x08 sets the envelope flag: 0x0A gives index 10 % 8 = 2,
  // "UserStatusChange", with broker_envelope "true".
  const std::uint8_t selector = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (selector & 0x80) {
    (void)headers::parse_user_refs_header(rest);
    return 0;
  }
  auto text = [](const char* name, std::string value) {
    return amqp::Field{name, amqp::FieldValue::long_string(std::move(value))};
  };
  // Routing headers stay fixed and well formed, so the variation falls on the event type, the
  // envelope flag and the body.
  amqp::FieldTable table{text("event_type", kTypes[selector % kTypes.size()]),
                         text("broker_envelope", (selector & 0x08) ? "true" : "false"),
                         text("community_id", "C"),
                         text("channel_id", "H"),
                         text("user_ref", "a@h"),
                         text("user_refs", R"([["a","h"]])")};
  NullSink sink;
  vostrel_models::proto::Buffer buffer;
  (void)process_delivery(sink, buffer, {data + 1, size - 1}, &table);
  return 0;
}
