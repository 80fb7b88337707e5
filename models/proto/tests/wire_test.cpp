// Byte vectors and decoding rules of the generated codec, checked against hand-written bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "models/proto/messages.hpp"

namespace proto = vostrel_models::proto;

namespace {

// Turns text such as "0a 02" into the bytes 10 and 2. Spaces are dropped before pairing, so
// grouping does not matter; a lone last digit is ignored, and an empty text gives no bytes.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  // Written as i + 1 < size so that nothing is subtracted from an unsigned size, which would wrap
  // around for an empty text.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower case with one space between bytes, the exact form the expected strings use, because the
// two are compared as text.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    // High half first: 0xac gives 'a' from the shift and 'c' from the mask.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Encodes the message body alone, with no length in front, into a new buffer. A failed encode is
// reported but does not stop the test.
template <class M>
std::vector<std::uint8_t> plain(const M& message) {
  proto::Buffer out;
  EXPECT_TRUE(message.encode(out).has_value());
  return out;
}

// As plain(), but with the body's length as a varint in front: an envelope holding Ping{5} has the
// body 0a 02 08 05 and becomes 04 0a 02 08 05.
template <class M>
std::vector<std::uint8_t> framed(const M& message) {
  proto::Buffer out;
  EXPECT_TRUE(message.encode_length_delimited(out).has_value());
  return out;
}

// The arguments fill fields 1 and 2 in that order, so user("a", "b") encodes to 0a 01 61 12 01 62.
proto::UserRef user(std::string name, std::string home) { return {std::move(name), std::move(home)}; }

// A byte vector and whether the codec turns it back into the record that produced it.
struct VectorCase {
  std::string label;
  std::vector<std::uint8_t> encoded;
  // Used in both directions: the encoder's output must equal it, and the decoder is fed from it.
  std::string expected_hex;
  // Holds its own copy of the record, so cases of different message types can share one vector.
  std::function<bool(std::span<const std::uint8_t>)> decodes_back;
};

// Also checks encoded_len() against the bytes really written, because a length computed wrongly
// would corrupt the prefix of whatever contains the message.
template <class M>
VectorCase plain_case(std::string label, M message, std::string expected) {
  auto encoded = plain(message);
  // Has to come before the return statement, which moves the label and the bytes away.
  EXPECT_EQ(message.encoded_len(), encoded.size()) << label;
  return {std::move(label), std::move(encoded), std::move(expected),
          [message](std::span<const std::uint8_t> in) {
            auto decoded = M::decode(in);
            return decoded && *decoded == message;
          }};
}

// The same check for a message with its length in front.
template <class M>
VectorCase framed_case(std::string label, M message, std::string expected) {
  return {std::move(label), framed(message), std::move(expected),
          [message](std::span<const std::uint8_t> in) {
            std::size_t consumed = 0;
            // `consumed` counts the prefix as well as the body, so it must equal the whole input;
            // a decoder that stopped early or misjudged the prefix is caught even when the record
            // matches.
            auto decoded = M::decode_length_delimited(in, &consumed);
            return decoded && *decoded == message && consumed == in.size();
          }};
}

// Pins the exact bytes of chosen records. A key is the field number times 8 plus the wire type,
// written as a varint: 0a is field 1 with a length, 10 is field 2 as a varint.
TEST(ProtoWire, ByteVectors) {
  using SE = proto::SubscribeServerEnvelope;
  proto::UserStatusChange online{.user = user("a", "b"), .status = 1};
  // Zero is the default of a field without presence, so the status is not written and the body
  // shrinks from ten bytes to eight.
  proto::UserStatusChange offline{.user = user("a", "b"), .status = 0};
  // A negative int32 is widened to 64 bits with its sign before it is written, hence ten bytes for
  // -1.
  proto::UserStatusChange negative{.user = std::nullopt, .status = -1};
  // Packed into one field: key 32 (field 6, with a length), length 02, then 01 03. An empty list
  // writes nothing at all, as the next record shows.
  proto::ChannelRef caps{.id = "c", .capabilities = {1, 3}};
  proto::ChannelRef no_caps{.id = "c", .public_ = true};
  proto::SubscribeBrokerEnvelope broker_empty{.client_envelope = SE{proto::Ping{1}},
                                              .metadata = proto::EventMetadata{}};
  // An unset envelope that is present still writes 0a 00, and the empty string in the list keeps
  // its place as 0a 00. The audience therefore takes 5 + 2 + 5 = 12 bytes, length 0c.
  proto::SubscribeBrokerEnvelope broker_three{
      .client_envelope = SE{}, .metadata = proto::EventMetadata{.permitted_user_refs = {"a@x", "", "c@z"}}};
  proto::VoiceSessionJoinSuccess join{.connection_id = "k", .codec = proto::Codec{"opus", 256000, 48000}};
  // Filters that are present but empty write 12 00, which stays distinct from absent filters. The
  // next record sets an empty channel_id inside them, and that gives 12 02 12 00.
  proto::EventSubscription empty_filters{.event_type = "E", .filters = proto::SubscriptionFilters{}};
  proto::EventSubscription set_empty{.event_type = "E",
                                     .filters = proto::SubscriptionFilters{.channel_id = ""}};
  // Written in field number order whatever the order of the members here. The sequence 300 becomes
  // ac 02, and part_index 0 is skipped, so key 28 is followed directly by 38.
  proto::VideoRxPacket rx{.connection_id = "c",
                          .sequence = 300,
                          .sender = user("u", "h"),
                          .data = std::string("\x00\xff", 2),
                          .key_frame = true,
                          .part_index = 0,
                          .part_count = 1};
  // An edit date that was not set leaves no trace, while the empty message still writes 52 00.
  proto::ChatMessageDeleted never_edited{.id = "m", .date_deleted = "t", .message = proto::ChatMessage{}};
  proto::DirectMessageRoomDeleted unnamed{.room_id = "r", .name = ""};

  // Larger numbers show how varints spill over. Member 16 has the key 16 * 8 + 2 = 130, written 82
  // 01, and member 51 has 410, written 9a 03. The bitrate 256000 becomes 80 d0 0f, seven bits per
  // byte with the lowest first. Server ping and client pong share the same bytes because both are
  // member 1 of their envelope; the direction alone tells them apart.
  const std::vector<VectorCase> cases = {
      framed_case("Ping{5} frame", SE{proto::Ping{5}}, "04 0a 02 08 05"),
      framed_case("first server ping", SE{proto::Ping{2}}, "04 0a 02 08 02"),
      framed_case("its pong", proto::SubscribeClientEnvelope{proto::Pong{2}}, "04 0a 02 08 02"),
      framed_case("voice pong", proto::VoiceClientEnvelope{proto::Pong{2}}, "04 0a 02 08 02"),
      framed_case("ping 0 is key and zero length", SE{proto::Ping{0}}, "02 0a 00"),
      framed_case("unset envelope", SE{}, "00"),
      plain_case("unset envelope plain", SE{}, ""),
      plain_case("codec", proto::Codec{"opus", 256000, 48000}, "0a 04 6f 70 75 73 10 80 d0 0f 18 80 f7 02"),
      plain_case("join success carries codec as field 4", join,
                 "12 01 6b 22 0e 0a 04 6f 70 75 73 10 80 d0 0f 18 80 f7 02"),
      plain_case("user online", SE{online}, "6a 0a 0a 06 0a 01 61 12 01 62 10 01"),
      plain_case("user offline", SE{offline}, "6a 08 0a 06 0a 01 61 12 01 62"),
      plain_case("negative int32 takes ten bytes", negative, "10 ff ff ff ff ff ff ff ff ff 01"),
      plain_case("two-byte member key", SE{proto::VoiceSessionCreated{}}, "82 01 00"),
      plain_case("member 51", SE{proto::CommunityDeleted{}}, "9a 03 00"),
      plain_case("capabilities packed", caps, "12 01 63 32 02 01 03"),
      plain_case("no capabilities, public", no_caps, "12 01 63 28 01"),
      plain_case("empty subscription list", proto::SubscribeClientEnvelope{proto::SubscribeEventsRequest{}},
                 "1a 00"),
      plain_case("present but empty filters", empty_filters, "0a 01 45 12 00"),
      plain_case("filter set to empty text", set_empty, "0a 01 45 12 02 12 00"),
      plain_case("broker with empty audience", broker_empty, "0a 04 0a 02 08 01 12 00"),
      plain_case("broker with three users", broker_three, "0a 00 12 0c 0a 03 61 40 78 0a 00 0a 03 63 40 7a"),
      plain_case("success and events success differ in member only", SE{proto::SubscribeSuccess{"t", "c"}},
                 "12 06 0a 01 74 12 01 63"),
      plain_case("events success", SE{proto::SubscribeEventsSuccess{"t", "c"}}, "32 06 0a 01 74 12 01 63"),
      plain_case("video rx in number order", rx,
                 "0a 01 63 10 ac 02 1a 06 0a 01 75 12 01 68 22 02 00 ff 28 01 38 01"),
      plain_case("deleted, never edited", never_edited, "0a 01 6d 22 01 74 52 00"),
      plain_case("room deleted with empty name", unnamed, "12 01 72 1a 00"),
      plain_case("unmuted participant", proto::VoiceSessionParticipantChanged{.timestamp = "t"}, "0a 01 74"),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.encoded), c.expected_hex) << c.label;
    // Decodes the hand-written bytes and not our own output, so an error made alike in encoder and
    // decoder cannot cancel out. The temporary vector lives until the call returns, long enough
    // for a record that points into it.
    EXPECT_TRUE(c.decodes_back(hex(c.expected_hex))) << c.label;
  }
}

// Client messages borrow from their input, so the inputs stay alive until the test ends.
std::vector<std::uint8_t>& kept(std::vector<std::uint8_t> bytes) {
  // A deque does not move existing elements when it grows at the end, so references returned
  // earlier remain valid.
  static std::deque<std::vector<std::uint8_t>> inputs;
  return inputs.emplace_back(std::move(bytes));
}

// Decodes text bytes and reports a failure with its error message. The input goes through kept()
// because the returned message may hold views into it, and copying the message copies the views,
// not the bytes.
template <class M>
M must_decode(std::string_view bytes) {
  const auto& data = kept(hex(bytes));
  auto decoded = M::decode(data);
  EXPECT_TRUE(decoded.has_value()) << bytes << ": " << (decoded ? "" : decoded.error().message());
  // After a failure the caller gets an empty message, so its own checks fail in the ordinary way
  // instead of reading an error as a value.
  return decoded ? *decoded : M{};
}

TEST(ProtoWire, RepeatedFieldsMergeOrReplace) {
  // A string given twice keeps the second; a nested message given twice is merged.
  auto ref = must_decode<proto::UserRef>("0a 01 61 0a 01 62");
  EXPECT_EQ(ref.username, "b");
  auto status = must_decode<proto::UserStatusChange>("0a 03 0a 01 61 0a 03 12 01 68");
  // The first copy holds just the username and the second just the home server; both survive, so
  // the second did not start from an empty user.
  EXPECT_EQ(status.user, user("a", "h"));

  // Capabilities also arrive unpacked, or packed and unpacked mixed.
  EXPECT_EQ(must_decode<proto::ChannelRef>("30 01 30 03").capabilities, (std::vector<int>{1, 3}));
  // Here 32 02 01 02 is the packed form of field 6 and 30 03 the single-value form. Values are
  // appended in the order they arrive.
  EXPECT_EQ(must_decode<proto::ChannelRef>("32 02 01 02 30 03").capabilities, (std::vector<int>{1, 2, 3}));

  // One-of: a different member replaces, the same member merges.
  auto auth = must_decode<proto::AuthenticateRequest>("0a 03 0a 01 61 12 03 0a 01 62");
  // The index matches the member number, with 0 for none, so 2 means the second credential
  // replaced the first. Checked fatally because std::get throws when another member is held.
  ASSERT_EQ(auth.credential.index(), 2u);
  EXPECT_EQ(std::get<2>(auth.credential).access_token, "b");
  auto client = must_decode<proto::SubscribeClientEnvelope>("12 00 1a 00");
  // An empty member counts as well: 1a 00 carries no content but still replaces member 2.
  EXPECT_EQ(client.payload.index(), 3u);
  auto chat = must_decode<proto::SubscribeServerEnvelope>("1a 03 0a 01 78 1a 03 12 01 79");
  ASSERT_EQ(chat.payload.index(), 3u);
  // Both parts carry member 3, so the id from the first and the date from the second end up in the
  // same message.
  EXPECT_EQ(std::get<3>(chat.payload).id, "x");
  EXPECT_EQ(std::get<3>(chat.payload).date_created, "y");
}

TEST(ProtoWire, UnknownFieldsAreDropped) {
  // Unknown numbers of every wire type, including a well-formed group, around a known field.
  auto ref = must_decode<proto::UserRef>(
      "18 96 01 21 01 02 03 04 05 06 07 08 2a 02 ff ff 0a 01 61 35 01 02 03 04 3b 08 01 3c");
  // Read in order, the input is field 3 as varint 150, field 4 with eight bytes, field 5 with two,
  // the username, field 6 with four bytes, and a group numbered 7 that holds a varint. Skipping
  // each by the wrong size would lose the username or fail on a later key.
  EXPECT_EQ(ref, user("a", ""));
  EXPECT_EQ(plain(ref), hex("0a 01 61"));

  // Empty request messages skip whatever they carry.
  auto mute = must_decode<proto::VoiceClientEnvelope>("22 04 08 01 12 00");
  // Member 4 has four bytes of content, two fields it does not know. They must be stepped over
  // while the member itself is still selected.
  EXPECT_EQ(mute.payload.index(), 4u);
  auto disconnect = must_decode<proto::SubscribeClientEnvelope>("22 02 08 07");
  EXPECT_EQ(disconnect.payload.index(), 4u);

  // An unknown member number decodes to an envelope without payload and re-encodes to nothing.
  auto unknown = must_decode<proto::SubscribeServerEnvelope>("a2 03 00");
  // The key a2 03 is 418, which is 52 * 8 + 2, one past the member 51 encoded above.
  EXPECT_EQ(unknown.payload.index(), 0u);
  EXPECT_EQ(framed(unknown), hex("00"));
  EXPECT_EQ(must_decode<proto::VoiceClientEnvelope>("4a 00").payload.index(), 0u);
}

TEST(ProtoWire, VarintBounds) {
  // Nine bytes of 80 contribute seven zero bits each, 63 in all, so the final 01 lands on bit 63.
  auto high = must_decode<proto::Ping>("08 80 80 80 80 80 80 80 80 80 01");
  EXPECT_EQ(high.msg_id, 1ull << 63);
  auto max = must_decode<proto::Ping>("08 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(max.msg_id, ~0ull);
  // uint32 and int32 keep the low 32 bits.
  auto codec = must_decode<proto::Codec>("10 ff ff ff ff 1f");
  // Four ff bytes give 28 one bits and 1f adds five more, 33 in total. The excess bit is cut off
  // without an error.
  EXPECT_EQ(codec.bitrate, 0xFFFFFFFFu);
}

// Reads frames the two ways a transport delivers them: several in a row, where the caller advances
// by `consumed`, and one per datagram.
TEST(ProtoWire, FramesOnAStreamAndInADatagram) {
  proto::Buffer stream;
  ASSERT_TRUE(proto::SubscribeServerEnvelope{proto::Ping{7}}.encode_length_delimited(stream));
  ASSERT_TRUE(proto::SubscribeServerEnvelope{}.encode_length_delimited(stream));
  ASSERT_TRUE(proto::SubscribeServerEnvelope{proto::SubscribeHangup{"x.y"}}.encode_length_delimited(stream));

  std::span<const std::uint8_t> rest(stream);
  std::vector<std::size_t> kinds;
  while (!rest.empty()) {
    std::size_t consumed = 0;
    auto frame = proto::SubscribeServerEnvelope::decode_length_delimited(rest, &consumed);
    // Must be fatal: after a failed decode there may be nothing to advance by, and the loop could
    // go on forever.
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    kinds.push_back(frame->payload.index());
    rest = rest.subspan(consumed);
  }
  // Ping is member 1, the unset envelope has index 0 yet still takes a frame of its own, and the
  // hangup is member 30.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 0, 30}));

  // A datagram's bytes after its frame are not looked at.
  auto datagram = hex("04 0a 02 08 05 ff ff ff");
  std::size_t consumed = 0;
  auto pong = proto::VoiceClientEnvelope::decode_length_delimited(datagram, &consumed);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(std::get<1>(pong->payload).msg_id, 5u);
  // One byte of prefix plus four of body; the three ff bytes after them would not decode as a
  // field.
  EXPECT_EQ(consumed, 5u);

  // Only the prefix is present, so reading it must not depend on the body having arrived. ac 02 is
  // 44 + 2 * 128 = 300.
  auto prefix = proto::read_frame_prefix(hex("ac 02"));
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->body_len, 300u);
  EXPECT_EQ(prefix->prefix_len, 2u);
}

TEST(ProtoWire, ClientMessagesBorrowTheInput) {
  proto::Buffer frame;
  std::string audio(1100, 'x');
  proto::VoiceClientEnvelope tx{proto::VoiceTxPacket{audio}};
  ASSERT_TRUE(tx.encode_length_delimited(frame));
  auto decoded = proto::VoiceClientEnvelope::decode_length_delimited(frame);
  ASSERT_TRUE(decoded.has_value());
  // A view into `frame`, which therefore must not be changed or destroyed while the view is in
  // use.
  const std::string_view data = std::get<3>(decoded->payload).data;
  EXPECT_EQ(data, audio);
  const auto* begin = reinterpret_cast<const char*>(frame.data());
  // Equal contents would also hold for a copy; the address range shows that the data lies inside
  // the frame's own memory.
  EXPECT_TRUE(data.data() >= begin && data.data() + data.size() <= begin + frame.size());
}

TEST(ProtoWire, OptionalStringKeepsSetEmpty) {
  auto bytes = hex("0a 00 1a 01 72");
  auto filters = must_decode<proto::SubscriptionFilters>("0a 00 1a 01 72");
  // Field 1 came with length zero, so it is set and empty, while field 2 did not come at all. The
  // two must stay apart, and encoding again must give back the same bytes.
  EXPECT_EQ(filters.community_id, std::optional<std::string_view>(""));
  EXPECT_EQ(filters.channel_id, std::nullopt);
  EXPECT_EQ(plain(filters), bytes);
}

// Builds a nesting of `depth` empty groups as unknown field 15.
std::vector<std::uint8_t> nested_groups(int depth) {
  // Parentheses matter: they ask for `depth` copies of the byte, where braces would make a
  // two-element list. For depth 2 the whole result is 7b 7b 7c 7c.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(depth), 0x7b);  // field 15, StartGroup
  out.insert(out.end(), static_cast<std::size_t>(depth), 0x7c);          // field 15, EndGroup
  return out;
}

// Finds the exact nesting limit from both sides. A plain message takes 100 nested groups and
// refuses 101; a frame uses up one level itself, so there 99 pass and 100 fail.
TEST(ProtoWire, NestingBudget) {
  struct Case {
    int depth;
    bool framed;
    bool ok;
  };
  for (const Case c :
       {Case{100, false, true}, Case{101, false, false}, Case{99, true, true}, Case{100, true, false}}) {
    auto body = nested_groups(c.depth);
    proto::DecodeResult<proto::SubscribeClientEnvelope> decoded;
    if (c.framed) {
      proto::Buffer frame;
      // The buffer must have room before the prefix is written through its pointer. The bodies
      // here are 198 and 200 bytes long, so the prefix takes two.
      frame.resize(proto::detail::varint_len(body.size()));
      proto::detail::write_varint(frame.data(), body.size());
      frame.insert(frame.end(), body.begin(), body.end());
      decoded = proto::SubscribeClientEnvelope::decode_length_delimited(frame);
    } else {
      decoded = proto::SubscribeClientEnvelope::decode(body);
    }
    EXPECT_EQ(decoded.has_value(), c.ok) << c.depth << (c.framed ? " framed" : " plain");
    // The error is read only when there is one; an unexpected success has already been reported
    // above.
    if (!c.ok && !decoded) {
      EXPECT_EQ(decoded.error().message(), "failed to decode Protobuf message: recursion limit reached");
    }
  }
}

// Fixes the wording of decoding errors, including the path of field names in front of the cause.
// The path runs from the innermost field outwards, as the UserRef, ChatMessageCreated,
// SubscribeServerEnvelope case shows.
TEST(ProtoWire, DecodeFailureTexts) {
  struct Case {
    std::string bytes;
    std::function<std::string(std::span<const std::uint8_t>)> decode;
    std::string expected;
  };
  // The pointer argument serves to deduce the message type and is not dereferenced, so the null
  // pointers passed below are enough.
  auto as = []<class M>(M*) {
    return [](std::span<const std::uint8_t> in) {
      auto decoded = M::decode(in);
      // Success gives a text of its own, so input that decodes by mistake is reported as a plain
      // mismatch.
      return decoded ? std::string("decoded") : decoded.error().message();
    };
  };
  auto framed_as = []<class M>(M*) {
    return [](std::span<const std::uint8_t> in) {
      auto decoded = M::decode_length_delimited(in);
      return decoded ? std::string("decoded") : decoded.error().message();
    };
  };
  const auto ping = as(static_cast<proto::Ping*>(nullptr));
  const auto user_ref = as(static_cast<proto::UserRef*>(nullptr));
  const auto server = as(static_cast<proto::SubscribeServerEnvelope*>(nullptr));
  const auto voice = as(static_cast<proto::VoiceClientEnvelope*>(nullptr));
  const auto broker = as(static_cast<proto::SubscribeBrokerEnvelope*>(nullptr));
  const auto channel = as(static_cast<proto::ChannelRef*>(nullptr));
  const auto chat = as(static_cast<proto::ChatMessageCreated*>(nullptr));
  const auto framed_client = framed_as(static_cast<proto::SubscribeClientEnvelope*>(nullptr));
  const std::string p = "failed to decode Protobuf message: ";
  const std::string not_utf8 = "invalid string value: data is not UTF-8 encoded";

  // Neighbouring cases differ in small ways. An underflow means the input ran out: 2a 03 0a 01
  // promises three bytes and has two. A length exceeded means the bytes were there but a field ran
  // past its container: 2a 02 0a 03 61 62 63 puts a three-byte string in a two-byte message. The
  // key 80 80 80 80 10 is 2^32, one more than 32 bits hold. Invalid UTF-8 includes the overlong c0
  // 80 and the surrogate ed a0 80. In 7b 74, group 15 is closed by the end tag of group 14.
  const std::vector<Case> cases = {
      {"08 ff", ping, p + "Ping.msg_id: invalid varint"},
      {"08 ff ff ff ff ff ff ff ff ff 02", ping, p + "Ping.msg_id: invalid varint"},
      {"08", ping, p + "Ping.msg_id: invalid varint"},
      {"ff", ping, p + "invalid varint"},
      {"80 80 80 80 10", ping, p + "invalid key value: 4294967296"},
      {"0f", ping, p + "invalid wire type value: 7"},
      {"0e", ping, p + "invalid wire type value: 6"},
      {"00", ping, p + "invalid tag value: 0"},
      {"08 01 02", ping, p + "invalid tag value: 0"},
      {"08 01", user_ref, p + "UserRef.username: invalid wire type: Varint (expected LengthDelimited)"},
      {"0a 02 61", user_ref, p + "UserRef.username: buffer underflow"},
      {"12 01 ff", user_ref, p + "UserRef.home_server: " + not_utf8},
      {"12 02 c0 80", user_ref, p + "UserRef.home_server: " + not_utf8},
      {"12 03 ed a0 80", user_ref, p + "UserRef.home_server: " + not_utf8},
      {"0a 02 69 64", ping, p + "Ping.msg_id: invalid wire type: LengthDelimited (expected Varint)"},
      {"1a 06 2a 04 0a 02 c3 28", server,
       p + "UserRef.username: ChatMessageCreated.created_by: SubscribeServerEnvelope.payload: " + not_utf8},
      {"12 05 0a 03 0a 01 ff", voice,
       p +
           "BearerAuthenticate.token: AuthenticateRequest.credential: "
           "VoiceClientEnvelope.payload: " +
           not_utf8},
      {"12 03 0a 01 ff", broker,
       p + "EventMetadata.permitted_user_refs: SubscribeBrokerEnvelope.metadata: " + not_utf8},
      {"0a 04 6a 02 08 01", broker,
       p + "UserStatusChange.user: SubscribeServerEnvelope.payload: "
           "SubscribeBrokerEnvelope.client_envelope: invalid wire type: Varint (expected "
           "LengthDelimited)"},
      {"2a 03 0a 01", chat, p + "ChatMessageCreated.created_by: buffer underflow"},
      {"2a 02 0a 03 61 62 63", chat, p + "ChatMessageCreated.created_by: delimited length exceeded"},
      {"32 01 ff 01", channel, p + "ChannelRef.capabilities: delimited length exceeded"},
      {"35 01 00 00 00", channel,
       p + "ChannelRef.capabilities: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"7c", user_ref, p + "unexpected end group tag"},
      {"7b 74", user_ref, p + "unexpected end group tag"},
      {"7b", user_ref, p + "invalid varint"},
      {"79 01 02", user_ref, p + "buffer underflow"},
      {"7a 05 00", user_ref, p + "buffer underflow"},
      {"22 02 79 00", voice, p + "VoiceClientEnvelope.payload: buffer underflow"},
      {"05 0a 00", framed_client, p + "buffer underflow"},
      {"01 0a 00", framed_client, p + "delimited length exceeded"},
      {"", framed_client, p + "invalid varint"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(hex(c.bytes)), c.expected) << c.bytes;
}

TEST(ProtoWire, NestedMessageNeedsBudgetLeft) {
  // Just the nested message's length, zero. The key is left out because merge_field receives the
  // field number and wire type as arguments.
  const auto bytes = hex("00");
  for (int budget : {0, 1}) {
    // A new reader for each budget, since the previous pass may have moved its reader past the
    // byte.
    proto::Reader in(bytes);
    proto::UserStatusChange status;
    auto merged = status.merge_field(1, proto::WireType::LengthDelimited, in, budget);
    // Entering the nested user costs one level even when it is empty, so a budget of 1 is enough
    // and 0 is not.
    EXPECT_EQ(merged.has_value(), budget == 1);
    if (!merged) {
      EXPECT_EQ(merged.error().message(),
                "failed to decode Protobuf message: UserStatusChange.user: recursion limit reached");
    }
  }
}

TEST(ProtoWire, MemberNames) {
  // No member held gives an empty name; otherwise it is the message type's name, whichever
  // envelope holds it.
  EXPECT_EQ(proto::oneof_member_name(proto::SubscribeServerEnvelope{}.payload), "");
  EXPECT_EQ(proto::oneof_member_name(
                proto::SubscribeServerEnvelope{proto::VideoSessionParticipantChanged{}}.payload),
            "VideoSessionParticipantChanged");
  EXPECT_EQ(proto::oneof_member_name(proto::AuthenticateRequest{proto::BearerAuthenticate{}}.credential),
            "BearerAuthenticate");
}

TEST(ProtoWire, EncodeAppendsToTheBuffer) {
  proto::Buffer out = {0xAA};
  ASSERT_TRUE(proto::Ping{1}.encode(out));
  ASSERT_TRUE(proto::Ping{300}.encode_length_delimited(out));
  // The byte aa from before the calls is still in front. Then come 08 01 without a prefix and 03
  // 08 ac 02, whose length 3 counts its own body and not what the buffer already held.
  EXPECT_EQ(out, hex("aa 08 01 03 08 ac 02"));
}

}  // namespace
