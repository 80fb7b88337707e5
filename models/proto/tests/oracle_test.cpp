// Our codec against libprotobuf's classes for the same schema: equal bytes both ways.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "models/proto/messages.hpp"
#include "vostrel.pb.h"

namespace proto = vostrel_models::proto;
namespace gp = google::protobuf;

namespace {

// Looks a message type up by its bare name in libprotobuf's registry and returns a new, empty
// instance owned by the caller. Both tables of cases reach libprotobuf through here, so a type is
// chosen at run time from a string such as "UserRef" and then handled through the abstract Message
// interface.
std::unique_ptr<gp::Message> new_oracle(std::string_view name) {
  // Naming one generated class keeps the oracle's registration linked in.
  static const auto* anchor = &vostrel::UserRef::default_instance();
  (void)anchor;
  // The registry is keyed by full name, package included, while our codec's names carry no
  // package: "UserRef" is looked up as "vostrel.UserRef".
  const gp::Descriptor* descriptor =
      gp::DescriptorPool::generated_pool()->FindMessageTypeByName("vostrel." + std::string(name));
  // A name the schema lacks gives null, which the callers assert on, so a mismatch between the two
  // schemas ends the test with a message instead of a null dereference.
  if (!descriptor) return nullptr;
  // GetPrototype hands back a shared default instance that the factory keeps; New() allocates a
  // separate message, and that one is what the unique_ptr has to own.
  return std::unique_ptr<gp::Message>(
      gp::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// Copies by iterator range, so zero bytes survive. libprotobuf reads and writes std::string here,
// and comparing two strings lets gtest print both sides.
std::string as_string(const proto::Buffer& bytes) { return {bytes.begin(), bytes.end()}; }

// One comparison with the C++ message type erased, so that messages of different types fit in one
// vector. Whatever still needs the concrete type is done while the case is built or is kept inside
// the closure.
struct OracleCase {
  std::string_view type;
  std::string text;  // the same message in libprotobuf's text format
  // What our encoder wrote for the message, produced when the case was built.
  proto::Buffer ours;
  // True when the given bytes decode without error and the result equals the original message.
  std::function<bool(std::span<const std::uint8_t>)> decodes_to_ours;
};

// Encodes the message at once and keeps a copy of it in the closure for the later decode check.
// The text is not looked at here; it must describe the same message by hand, and a slip in either
// shows up as unequal bytes.
template <class M>
OracleCase oracle_case(M message, std::string text) {
  proto::Buffer ours;
  // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so do not
  // compile in a function that returns one.
  EXPECT_TRUE(message.encode(ours).has_value());
  // The message is captured by value since the parameter is gone by the time the closure runs. The
  // check on `decoded` comes first, so a failed result is not dereferenced.
  return {M::kName, std::move(text), std::move(ours), [message](std::span<const std::uint8_t> in) {
            auto decoded = M::decode(in);
            return decoded && *decoded == message;
          }};
}

// Checks each case in three directions: our bytes against libprotobuf's, our bytes parsed by
// libprotobuf, and libprotobuf's bytes decoded by our codec. Equal bytes ask for more than equal
// meaning: field order, packing and the omission of default values must agree as well.
TEST(ProtoOracle, HandBuiltMessagesOfEveryKind) {
  using SE = proto::SubscribeServerEnvelope;
  // The explicit length is needed because the first byte is zero; built from the literal alone,
  // the string would be empty. The matching text writes the same four bytes in octal, 0xfe as \376
  // and 0xff as \377.
  const std::string bytes_with_nul("\x00\x01\xfe\xff", 4);
  // Presence has to match between the two notations. CommunityRef's empty name is written out as
  // name: "", since a set optional field takes bytes even when empty, while
  // DirectMessageRoomInfo's empty name is left out of its text and must take none. Empty nested
  // messages appear as owner {} or members {}. The numbers sit at the limits of their types:
  // 0xFFFFFFFFFFFFFFFF is 18446744073709551615, 1 << 40 is 1099511627776, and the smallest int32
  // is spelled -2147483647 - 1 because 2147483648 does not fit an int.
  const std::vector<OracleCase> cases = {
      oracle_case(proto::UserRef{"\xc3\xa9mile", "ex.org"},
                  R"(username: "\303\251mile" home_server: "ex.org")"),
      oracle_case(proto::CommunityRef{.home_server = "h", .id = "1", .name = "", .icon = "i"},
                  R"(home_server: "h" id: "1" name: "" icon: "i")"),
      oracle_case(
          proto::ChannelRef{
              .community_id = "c", .id = "d", .name = "n", .public_ = true, .capabilities = {1, 2, 3, -5}},
          R"(community_id: "c" id: "d" name: "n" public: true capabilities: [1, 2, 3, -5])"),
      oracle_case(
          proto::ChatMessageAttachment{
              .mime_type = "image/png", .size = 0xFFFFFFFFFFFFFFFFull, .file_name = "a.png"},
          R"(mime_type: "image/png" size: 18446744073709551615 file_name: "a.png")"),
      oracle_case(
          proto::DirectMessageRoomInfo{
              .id = "r", .name = "", .owner = proto::UserRef{}, .members = {{"a", "x"}, {}, {"b", "y"}}},
          R"(id: "r" owner {} members { username: "a" home_server: "x" } members {}
                     members { username: "b" home_server: "y" })"),
      oracle_case(proto::CommunityJoinRecruitmentRecord{.id = "j",
                                                        .user = proto::UserRef{"u", "h"},
                                                        .community = proto::CommunityRef{.home_server = "h",
                                                                                         .id = "c"},
                                                        .state = 3,
                                                        .date_expires = "2026-01-02T03:04:05.678Z"},
                  R"(id: "j" user { username: "u" home_server: "h" }
                     community { home_server: "h" id: "c" } state: 3
                     date_expires: "2026-01-02T03:04:05.678Z")"),
      oracle_case(
          proto::UserProfileUpdated{
              .user = proto::UserRef{"u", "h"}, .description = "d", .status = -2147483647 - 1},
          R"(user { username: "u" home_server: "h" } description: "d" status: -2147483648)"),
      oracle_case(proto::Codec{"opus", 256000, 48000}, R"(name: "opus" bitrate: 256000 sample_rate: 48000)"),
      oracle_case(proto::VideoCodec{"vp09.00.41.08", 30, 1280, 4294967295u},
                  R"(name: "vp09.00.41.08" frame_rate: 30 width: 1280 height: 4294967295)"),
      oracle_case(proto::VoiceRxPacket{.connection_id = "c",
                                       .sequence = 1ull << 40,
                                       .sender = proto::UserRef{"u", "h"},
                                       .data = bytes_with_nul},
                  R"(connection_id: "c" sequence: 1099511627776
                     sender { username: "u" home_server: "h" } data: "\000\001\376\377")"),
      oracle_case(
          proto::ScreenshareTxPacket{
              .data = "\x80\x81", .msg_id = 9, .part_index = 2, .part_count = 3, .key_frame = true},
          R"(data: "\200\201" msg_id: 9 part_index: 2 part_count: 3 key_frame: true)"),
      oracle_case(proto::AuthenticateRequest{proto::DpopAuthenticate{"tok", "proof"}},
                  R"(dpop { access_token: "tok" proof: "proof" })"),
      oracle_case(proto::SubscribeClientEnvelope{proto::SubscribeEventsRequest{
                      .subscriptions = {{.event_type = "ChatMessageCreated",
                                         .filters = proto::SubscriptionFilters{.community_id = "c",
                                                                               .channel_id = ""}},
                                        {.event_type = "UserStatusChange"}}}},
                  R"(subscribe_events_request {
                       subscriptions { event_type: "ChatMessageCreated"
                                       filters { community_id: "c" channel_id: "" } }
                       subscriptions { event_type: "UserStatusChange" } })"),
      oracle_case(
          SE{proto::ChatMessageDeleted{
              .id = "m",
              .date_created = "a",
              .date_edited = "b",
              .date_deleted = "c",
              .community = proto::CommunityRef{.home_server = "h", .id = "1", .name = "n"},
              .channel = proto::ChannelRef{.id = "2", .name = ""},
              .created_by = proto::UserRef{"u", "h"},
              .edited_by = proto::UserRef{"v", "h"},
              .deleted_by = proto::UserRef{"w", "h"},
              .message = proto::ChatMessage{.text = "hi",
                                            .attachment =
                                                proto::ChatMessageAttachment{.mime_type = "t", .size = 5}}}},
          R"(chat_message_deleted { id: "m" date_created: "a" date_edited: "b"
                       date_deleted: "c" community { home_server: "h" id: "1" name: "n" }
                       channel { id: "2" name: "" } created_by { username: "u" home_server: "h" }
                       edited_by { username: "v" home_server: "h" }
                       deleted_by { username: "w" home_server: "h" }
                       message { text: "hi" attachment { mime_type: "t" size: 5 } } })"),
      oracle_case(SE{proto::CommunityMemberRolesUpdated{
                      .community = proto::CommunityRef{.home_server = "h", .id = "1"},
                      .user = proto::UserRef{"u", "h"},
                      .roles = {{"0", "default"}, {"r", std::nullopt}}}},
                  R"(community_member_roles_updated { community { home_server: "h" id: "1" }
                       user { username: "u" home_server: "h" }
                       roles { id: "0" name: "default" } roles { id: "r" } })"),
      oracle_case(SE{proto::SubscribeEventsFailed{
                      .timestamp = "2026-01-02 03:04:05.5 UTC",
                      .connection_id = "c",
                      .reason = "forbidden: subscription_denied",
                      .failed_subscriptions = {{.subscription = proto::EventSubscription{.event_type = "X"},
                                                .reason = "no"}}}},
                  R"(subscribe_events_failed { timestamp: "2026-01-02 03:04:05.5 UTC"
                       connection_id: "c" reason: "forbidden: subscription_denied"
                       failed_subscriptions { subscription { event_type: "X" } reason: "no" } })"),
      oracle_case(SE{proto::ScreenshareSessionViewerLeave{.timestamp = "t",
                                                          .community = proto::CommunityRef{.id = "c"},
                                                          .channel = proto::ChannelRef{.id = "d"},
                                                          .broadcaster = proto::UserRef{"b", "h"},
                                                          .viewer = proto::UserRef{}}},
                  R"(screenshare_session_viewer_leave { timestamp: "t" community { id: "c" }
                       channel { id: "d" } broadcaster { username: "b" home_server: "h" }
                       viewer {} })"),
      oracle_case(
          proto::SubscribeBrokerEnvelope{.client_envelope = SE{proto::CommunityChannelUpdated{
                                             .community = proto::CommunityRef{.home_server = "h", .id = "1"},
                                             .channel = proto::ChannelRef{.community_id = "1",
                                                                          .id = "2",
                                                                          .name = "c",
                                                                          .description = "d",
                                                                          .capabilities = {3}}}},
                                         .metadata = proto::EventMetadata{{"a@h", "", "b@h"}}},
          R"(client_envelope { community_channel_updated {
                       community { home_server: "h" id: "1" }
                       channel { community_id: "1" id: "2" name: "c" description: "d"
                                 capabilities: 3 } } }
                     metadata { permitted_user_refs: "a@h" permitted_user_refs: ""
                                permitted_user_refs: "b@h" })"),
      oracle_case(proto::VideoServerEnvelope{proto::VideoSessionLeave{.timestamp = "t",
                                                                      .connection_id = "c",
                                                                      .session_id = "s",
                                                                      .community = proto::CommunityRef{},
                                                                      .channel = proto::ChannelRef{},
                                                                      .user = proto::UserRef{"u", ""}}},
                  R"(video_session_leave { timestamp: "t" connection_id: "c" session_id: "s"
                       community {} channel {} user { username: "u" } })"),
      oracle_case(proto::ScreenshareServerEnvelope{proto::ScreenshareSessionJoinSuccess{
                      .timestamp = "t",
                      .connection_id = "c",
                      .session_id = "s",
                      .codec = proto::ScreenshareCodec{"vp09.00.41.08", 30, 1280, 720},
                      .broadcaster_user_ref = "b@h"}},
                  R"(screenshare_session_join_success { timestamp: "t" connection_id: "c"
                       session_id: "s" codec { name: "vp09.00.41.08" frame_rate: 30
                       width: 1280 height: 720 } broadcaster_user_ref: "b@h" })"),
      oracle_case(proto::VoiceClientEnvelope{proto::VoiceUndeafen{}}, R"(voice_undeafen {})"),
      oracle_case(proto::VideoClientEnvelope{proto::VideoCameraOff{}}, R"(video_camera_off {})"),
  };

  for (const auto& c : cases) {
    // Adds the type and text to any failure below, which would otherwise point at the same loop
    // line for every case. The type is turned into a std::string first because a string_view
    // cannot be joined with + here.
    SCOPED_TRACE(std::string(c.type) + ": " + c.text);
    auto expected = new_oracle(c.type);
    ASSERT_NE(expected, nullptr);
    // Parsing fails on a field name or value the schema does not accept, so a typing slip in the
    // text stops the test here instead of showing up as a difference in bytes.
    ASSERT_TRUE(gp::TextFormat::ParseFromString(c.text, expected.get()));
    std::string theirs;
    ASSERT_TRUE(expected->SerializeToString(&theirs));
    // Not fatal, so after a mismatch the checks below still run and tell whether our bytes at
    // least carry the same message.
    EXPECT_EQ(as_string(c.ours), theirs);

    // A second instance, because parsing replaces a message's contents and `expected` is still
    // needed for the comparison.
    auto parsed = new_oracle(c.type);
    ASSERT_TRUE(parsed->ParseFromString(as_string(c.ours)));
    // Compares field by field, including whether an optional field is set, and prints what
    // libprotobuf understood from our bytes.
    EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*parsed, *expected)) << parsed->ShortDebugString();

    // The decoder takes unsigned bytes. The vector also stays alive during the call, which matters
    // for message types whose decoded form points into its input.
    std::vector<std::uint8_t> their_bytes(theirs.begin(), theirs.end());
    EXPECT_TRUE(c.decodes_to_ours(their_bytes));
  }
}

// Fills every field of `message` with random values under proto3 presence (nested messages up
// to a few levels, one member of each one-of or none).
class RandomFiller {
 public:
  // The same seed gives the same run of messages with a given standard library. The engine's
  // output is fixed by the C++ standard, but the way uniform_int_distribution maps it to a range
  // is not.
  explicit RandomFiller(std::uint32_t seed) : rng_(seed) {}

  // Works in two passes, first the one-ofs and then the remaining fields. `depth` is the number of
  // nested levels still allowed: from 5, a message can have five levels below it, and at 0 no
  // nested message is created, which also ends the recursion for types that contain themselves.
  // Repeated fields are appended to, so a reused message must be cleared beforehand.
  void fill(gp::Message* message, int depth) {
    const gp::Descriptor* d = message->GetDescriptor();
    const gp::Reflection* r = message->GetReflection();
    for (int i = 0; i < d->oneof_decl_count(); ++i) {
      const gp::OneofDescriptor* oneof = d->oneof_decl(i);
      // A proto3 optional field is represented as a one-of with a single member. Skipping it here
      // leaves it to the second pass; MutableMessage below would abort on such a field if it were
      // a scalar.
      if (oneof->is_synthetic()) continue;
      // One more outcome than there are members: with three members the pick is 0 to 3, and 3
      // leaves the one-of unset.
      const int pick = pick_below(oneof->field_count() + 1);
      // Assumes that members of a real one-of are messages, as MutableMessage requires.
      if (pick < oneof->field_count() && depth > 0)
        fill(r->MutableMessage(message, oneof->field(pick)), depth - 1);
    }
    // Singular fields are set in about three of four draws, so absent fields turn up too, and a
    // drawn value may itself be empty or zero.
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      // Setting a member clears its siblings, so going over them again would undo the pick made
      // above. Optional fields pass this test because their one-of is not a real one.
      if (f->real_containing_oneof()) continue;
      if (f->is_repeated()) {
        // Zero to three elements, so empty lists occur as well.
        const int count = pick_below(4);
        for (int n = 0; n < count; ++n) add(message, r, f, depth);
      } else if (pick_below(4) != 0) {
        set(message, r, f, depth);
      }
    }
  }

 private:
  // Uniform over 0 to n - 1. `n` must be at least 1, since the distribution does not allow an
  // upper bound below the lower one.
  int pick_below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::uint64_t any64() {
    // Small and large values alike, so one- and ten-byte varints both occur.
    const std::uint64_t v = rng_();
    // The shift stays below 64, as shifting a 64-bit value by its full width is undefined. A shift
    // of 57 or more leaves at most seven bits, a one-byte varint; a shift of 0 can keep the top
    // bit, which takes ten bytes.
    return v >> std::uniform_int_distribution<int>(0, 63)(rng_);
  }
  // Joins up to five pieces. Each piece is whole UTF-8 characters or empty, so the result is valid
  // UTF-8, which proto3 requires of string fields and our decoder enforces.
  std::string text() {
    // Apart from the empty piece, these cover characters of one, two, three and four bytes.
    static const std::vector<std::string> pieces = {
        "", "a", "Z9", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "@", " "};
    std::string out;
    for (int n = pick_below(6); n > 0; --n) out += pieces[pick_below(static_cast<int>(pieces.size()))];
    return out;
  }
  // Arbitrary bytes, zeros and invalid UTF-8 included, which a bytes field must carry unchanged.
  // Lengths run from 0 to 299, so the length prefix takes one byte up to 127 and two from 128.
  std::string bytes() {
    std::string out(static_cast<std::size_t>(pick_below(300)), '\0');
    for (char& c : out) c = static_cast<char>(rng_());
    return out;
  }

  // Gives one singular field a value. With no depth left a message field stays absent, which is
  // different from present but empty.
  void set(gp::Message* m, const gp::Reflection* r, const gp::FieldDescriptor* f, int depth) {
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_STRING:
        // String and bytes fields share a C++ type, so the declared type decides whether random
        // bytes are allowed.
        r->SetString(m, f, f->type() == gp::FieldDescriptor::TYPE_BYTES ? bytes() : text());
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(m, f, any64());
        break;
      case gp::FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(m, f, static_cast<std::uint32_t>(any64()));
        break;
      case gp::FieldDescriptor::CPPTYPE_INT32:
        // Keeps the low 32 bits. When bit 31 is set the value is negative, and its varint is then
        // ten bytes long.
        r->SetInt32(m, f, static_cast<std::int32_t>(any64()));
        break;
      case gp::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(m, f, pick_below(2) == 1);
        break;
      case gp::FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth > 0) fill(r->MutableMessage(m, f), depth - 1);
        break;
      default:
        // Ends just this helper but marks the test as failed, so a field kind new to the schema is
        // noticed until it gets a case here.
        FAIL() << "field kind not in the schema: " << f->full_name();
    }
  }

  // The repeated counterpart of set(): each call appends one element. With no depth left a message
  // element is not added, so such a list stays empty at the deepest level.
  void add(gp::Message* m, const gp::Reflection* r, const gp::FieldDescriptor* f, int depth) {
    switch (f->cpp_type()) {
      case gp::FieldDescriptor::CPPTYPE_STRING:
        r->AddString(m, f, text());
        break;
      case gp::FieldDescriptor::CPPTYPE_INT32:
        r->AddInt32(m, f, static_cast<std::int32_t>(any64()));
        break;
      case gp::FieldDescriptor::CPPTYPE_MESSAGE:
        if (depth > 0) fill(r->AddMessage(m, f), depth - 1);
        break;
      default:
        FAIL() << "repeated kind not in the schema: " << f->full_name();
    }
  }

  // Shared by all draws, so the order of calls shapes the output: an extra draw anywhere changes
  // every message after it for the same seed.
  std::mt19937_64 rng_;
};

// Every message of the schema, filled at random by libprotobuf: decoding its serialisation with
// our codec and encoding again gives the same bytes.
TEST(ProtoOracle, EveryMessageReencodesLibprotobufBytes) {
  // With an empty table the loop below would check nothing and still pass.
  ASSERT_GT(proto::message_codecs().size(), 0u);
  // Created once outside the loops, so every type and round continues the same random sequence
  // instead of repeating it.
  RandomFiller filler(20261214);
  for (const proto::MessageCodec& codec : proto::message_codecs()) {
    auto message = new_oracle(codec.name);
    ASSERT_NE(message, nullptr) << codec.name;
    for (int round = 0; round < 30; ++round) {
      // fill() appends to lists and skips fields at random, so leftovers from the previous round
      // would otherwise pile up.
      message->Clear();
      filler.fill(message.get(), 5);
      std::string theirs;
      ASSERT_TRUE(message->SerializeToString(&theirs));
      std::vector<std::uint8_t> input(theirs.begin(), theirs.end());
      proto::Buffer ours;
      // The table's type-erased entry point, so this loop needs no C++ type per message. The
      // output buffer is new in each round, which keeps earlier bytes out of the comparison.
      auto status = codec.reencode(input, ours);
      ASSERT_TRUE(status.has_value()) << codec.name << ": " << status.error().message() << "\n"
                                      << message->ShortDebugString();
      // Fatal, so the first mismatch stops the test and prints the message that caused it.
      ASSERT_EQ(as_string(ours), theirs) << codec.name << ": " << message->ShortDebugString();
    }
  }
}

// Fields unknown to the reader's schema are dropped on re-encoding, unlike libprotobuf which
// keeps them: a newer envelope member reaches clients as an empty envelope.
TEST(ProtoOracle, UnknownFieldsAreNotCarriedOver) {
  vostrel::UserRef with_unknown;
  with_unknown.set_username("u");
  // Unknown fields can only be added through reflection, as the generated class has no setters for
  // them.
  auto* unknown = with_unknown.GetReflection()->MutableUnknownFields(&with_unknown);
  // UserRef has no field 9 or 10. The serialised message is 0a 01 75 for the username, then 48 01
  // and 52 01 78 for the two additions.
  unknown->AddVarint(9, 1);
  unknown->AddLengthDelimited(10, "x");
  std::string bytes;
  ASSERT_TRUE(with_unknown.SerializeToString(&bytes));
  const std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  auto decoded = proto::UserRef::decode(input);
  ASSERT_TRUE(decoded.has_value());
  proto::Buffer ours;
  ASSERT_TRUE(decoded->encode(ours));
  vostrel::UserRef known_only;
  known_only.set_username("u");
  // Compared with a second message that was not given the extra fields, because libprotobuf would
  // write them again for the first. What remains is 0a 01 75.
  EXPECT_EQ(as_string(ours), known_only.SerializeAsString());
}

}  // namespace
