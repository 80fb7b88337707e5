// The framing of the client's stream: complete frames come out in order, incomplete ones wait,
// and the length checks fail with their exact texts.

#include <gtest/gtest.h>

#include "subscribe/connection/framing.hpp"
#include "subscribe/connection/state.hpp"

namespace proto = vostrel_models::proto;
using vostrel_subscribe::ConnectionState;
using vostrel_subscribe::drain_client_envelopes;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes with the length prefix, giving the bytes a client would put on the stream.
Bytes frame(const proto::SubscribeClientEnvelope& envelope) {
  Bytes out;
  EXPECT_TRUE(envelope.encode_length_delimited(out));
  return out;
}

proto::SubscribeClientEnvelope pong(std::uint64_t id) {
  proto::SubscribeClientEnvelope e;
  e.payload = proto::Pong{id};
  return e;
}

// Checks two results for each input: how many envelopes come out and how many bytes stay pending
// for the next read.
TEST(Framing, Vectors) {
  struct Case {
    const char* name;
    Bytes input;
    std::size_t envelopes;
    std::size_t left;  // bytes still pending
  };
  // In the pong bytes, 0x04 is the body length, 0x0a is field 1 as a length-delimited value of
  // 0x02 bytes, and 0x08 0x02 is its field 1 as varint 2. Nine 0x80 bytes wait because a varint
  // may have ten bytes and could still end. In the last case 0x00 is consumed as a whole frame,
  // and the 3 bytes of the unfinished one remain.
  const Case cases[] = {
      {"empty input", {}, 0, 0},
      {"zero-length frame", {0x00}, 1, 0},
      {"pong 2", {0x04, 0x0a, 0x02, 0x08, 0x02}, 1, 0},
      {"nine continuation bytes wait", Bytes(9, 0x80), 0, 9},
      {"prefix only", {0x05}, 0, 1},
      {"frame and a half", {0x00, 0x04, 0x0a, 0x02}, 1, 3},
  };
  for (const auto& c : cases) {
    // A copy, because the drain removes the consumed bytes from the buffer it is given.
    Bytes pending = c.input;
    auto out = drain_client_envelopes(pending);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->envelopes.size(), c.envelopes) << c.name;
    EXPECT_EQ(pending.size(), c.left) << c.name;
  }

  // The table only counts envelopes; this decodes one and looks at its content.
  Bytes pong2{0x04, 0x0a, 0x02, 0x08, 0x02};
  auto out = drain_client_envelopes(pong2);
  ASSERT_TRUE(out);
  const auto* p = std::get_if<proto::Pong>(&out->envelopes.at(0).payload);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->msg_id, 2u);

  Bytes empty{0x00};
  out = drain_client_envelopes(empty);
  ASSERT_TRUE(out);
  // A frame without body still yields an envelope, whose payload is the empty alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out->envelopes.at(0).payload));
}

// The exact texts matter, as the driver's tests expect the same wording for the error that ends a
// session.
TEST(Framing, Errors) {
  struct Case {
    const char* name;
    Bytes input;
    std::string message;
  };
  // Seven bits per byte, lowest first: 0x81 gives 1, 0x80 gives 0, and 0x40 gives 64 * 16,384 =
  // 1,048,576, in sum 1,048,577.
  Bytes too_large{0x81, 0x80, 0x40};  // 1,048,577
  // Ten continuation bytes leave no room for the length to end. In the last case the call fails as
  // a whole, so the good frame ahead of the bad length isn't handed out.
  const Case cases[] = {
      {"ten continuation bytes", Bytes(10, 0x80), "client envelope length delimiter too long"},
      {"declared 1048577", too_large, "client envelope too large: 1048577 bytes (max 1048576)"},
      {"good frame then bad length", {0x00, 0x81, 0x80, 0x40}, "client envelope too large: 1048577 bytes (max 1048576)"},
  };
  for (const auto& c : cases) {
    Bytes pending = c.input;
    auto out = drain_client_envelopes(pending);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.message) << c.name;
  }
  // A body that is no envelope: a field with the end-group wire type.
  Bytes bad{0x02, 0x0c, 0x00};
  // The prefix announces 2 bytes and both are there, so this fails in decoding, not in framing:
  // 0x0c is field 1 with wire type 4.
  auto out = drain_client_envelopes(bad);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "decode envelope");
  // The decoder's own error is kept as the cause beneath the general text.
  EXPECT_EQ(out.error().causes().size(), 1u);
}

// The limit is inclusive: a length equal to it is accepted, and the 3 prefix bytes stay pending
// until the body follows.
TEST(Framing, ExactlyTheLargestBodyWaitsForItsBytes) {
  Bytes pending{0x80, 0x80, 0x40};  // 1,048,576
  auto out = drain_client_envelopes(pending);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->envelopes.empty());
  EXPECT_EQ(pending.size(), 3u);
}

// Before authentication the largest body is the client's byte budget: an announcement above it
// fails at once, one at it waits for its bytes.
TEST(Framing, AnUnauthenticatedClientAnnouncesNoMoreThanItsBudget) {
  struct Case {
    Bytes prefix;
    const char* error;  // empty: waits for the body
  };
  // 0x40 in the second byte is 64 * 128 = 8,192; a first byte of 0x81 adds 1. The third length is
  // within the default limit but far above this one.
  const Case cases[] = {
      {{0x80, 0x40}, ""},                                                // 8,192
      {{0x81, 0x40}, "client envelope too large: 8193 bytes (max 8192)"},  // 8,193
      {{0x80, 0x80, 0x40}, "client envelope too large: 1048576 bytes (max 8192)"},
  };
  for (const Case& c : cases) {
    Bytes pending = c.prefix;
    // The second argument replaces the default limit of 1,048,576 that the other tests run with.
    auto out = drain_client_envelopes(pending, 8192);
    if (*c.error == '\0') {
      ASSERT_TRUE(out);
      EXPECT_TRUE(out->envelopes.empty());
      // Waiting must leave the prefix untouched, since the length is read again on the next call.
      EXPECT_EQ(pending, c.prefix);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
}

TEST(Framing, FramesSplitAndJoinedAcrossReads) {
  Bytes stream = frame(pong(7));
  auto second = frame(pong(8));
  stream.insert(stream.end(), second.begin(), second.end());
  // Fed one byte at a time, each frame comes out once, when its last byte arrives.
  Bytes pending;
  std::vector<std::uint64_t> ids;
  // The buffer carries over between calls, as it does between reads. A pong frame with a small id
  // takes 5 bytes, so envelopes are due after bytes 5 and 10 only.
  for (auto b : stream) {
    pending.push_back(b);
    auto out = drain_client_envelopes(pending);
    ASSERT_TRUE(out);
    // std::get throws on any other payload, so a wrongly decoded frame fails the test here.
    for (const auto& e : out->envelopes) ids.push_back(std::get<proto::Pong>(e.payload).msg_id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{7, 8}));
  EXPECT_TRUE(pending.empty());
  // Both at once: both, in order.
  pending = stream;
  auto out = drain_client_envelopes(pending);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->envelopes.size(), 2u);
  EXPECT_EQ(std::get<proto::Pong>(out->envelopes[1].payload).msg_id, 8u);
}

// The decoded envelopes must not depend on the read buffer, which is reused as soon as the drain
// returns.
TEST(Framing, DecodedTextsOutliveTheConsumedBytes) {
  proto::SubscribeClientEnvelope request;
  proto::SubscribeEventsRequest events;
  events.subscriptions.push_back(proto::EventSubscription{"UserStatusChange", std::nullopt});
  request.payload = events;
  Bytes pending = frame(request);
  auto out = drain_client_envelopes(pending);
  ASSERT_TRUE(out);
  // Overwriting the buffer would corrupt any text that still pointed into it.
  pending.assign(64, 0xff);  // the consumed bytes are gone from the pending buffer
  // Moving the result as well checks that the texts stay valid when it changes hands.
  auto moved = std::move(*out);
  const auto& got = std::get<proto::SubscribeEventsRequest>(moved.envelopes.at(0).payload);
  EXPECT_EQ(got.subscriptions.at(0).event_type, "UserStatusChange");
}

// A new connection is unauthenticated and has no liveness deadline, matching the driver's silence
// before authentication.
TEST(ConnectionStateTest, StartValues) {
  ConnectionState state;
  EXPECT_EQ(state.last_ping_id, 1u);
  EXPECT_EQ(state.read_buffer.size(), 4096u);
  EXPECT_FALSE(state.authenticated);
  EXPECT_FALSE(state.liveness_deadline);
}

}  // namespace
