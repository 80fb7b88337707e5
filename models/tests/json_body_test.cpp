/*
 * Exercises the framework that turns structs into JSON readers, writers and schema records. Small
 * structs each get a constexpr tuple of fields, and that one table drives whichever of reading,
 * writing and registration the struct offers. Reading follows the table's order and stops at the
 * first bad property, whereas writing sorts keys by byte. The direct text writer is held to the
 * output of boost::json::serialize, so the two ways of writing cannot drift apart unnoticed.
 */
#include "models/json_body.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace jb = vostrel_models::json_body;
namespace oa = vostrel_models::openapi;

namespace {

// A small body with one field of each standard kind, nested once, to exercise the framework.
enum class Colour { Red, DarkBlue };
// The parameter is unnamed because its type alone matters: it selects the overload for Colour.
// Keep the texts in the order of the enumerators, Red then DarkBlue, as nothing else in this
// description ties a text to its value.
constexpr jb::EnumDescription<2> describe_enum(Colour) { return {"Colour", {"red", "darkBlue"}}; }

// A nested body offers schema_name, register_schema, parse and a free to_json; with these, Outer
// can hold it in a list.
struct Inner {
  std::string label;
  static constexpr std::string_view schema_name = "Inner";
  static void register_schema(oa::SchemaRegistry& registry);
  static jb::ParseResult<Inner> parse(const boost::json::value& value);
};
// Each entry pairs a JSON key with a member. Registration, parse and to_json all take this table,
// so a key cannot differ between them.
constexpr auto kInnerFields = std::tuple{jb::field("label", &Inner::label)};
void Inner::register_schema(oa::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "test::Inner", kInnerFields);
}
jb::ParseResult<Inner> Inner::parse(const boost::json::value& value) {
  return jb::read_object<Inner>(value, schema_name, kInnerFields);
}
// Stands in the same namespace as Inner, where argument-dependent lookup finds it for calls made
// from other namespaces.
boost::json::value to_json(const Inner& inner) { return jb::write_object(inner, kInnerFields); }

// name, flag and items must be present in a body; the optional members may be absent or null.
struct Outer {
  std::string name;
  std::optional<std::string> note;
  bool flag{};
  std::vector<Inner> items;
  std::optional<Colour> colour;
  std::optional<std::uint16_t> port;
  static constexpr std::string_view schema_name = "Outer";
  static void register_schema(oa::SchemaRegistry& registry);
  static jb::ParseResult<Outer> parse(const boost::json::value& value);
};
// The order here is the order of reading, and so decides which of several errors is reported; it
// is also the order of the schema's properties. Being a constant at namespace scope, the table can
// be passed by reference as a template argument, which text_of needs.
constexpr auto kOuterFields =
    std::tuple{jb::field("name", &Outer::name),   jb::field("note", &Outer::note),
               jb::field("flag", &Outer::flag),   jb::field("items", &Outer::items),
               jb::field("colour", &Outer::colour), jb::field("port", &Outer::port)};
void Outer::register_schema(oa::SchemaRegistry& registry) {
  jb::register_object_schema(registry, schema_name, "test::Outer", kOuterFields);
}
jb::ParseResult<Outer> Outer::parse(const boost::json::value& value) {
  return jb::read_object<Outer>(value, schema_name, kOuterFields);
}
boost::json::value to_json(const Outer& outer) { return jb::write_object(outer, kOuterFields); }

// A written body: its optional members are nullable, and two properties carry their own texts.
struct Written {
  Inner inner;
  std::optional<Inner> spare;
  std::optional<std::string> note;
  std::string label;
  static constexpr std::string_view schema_name = "Written";
  // Registration is all this type offers: without parse or to_json it serves the schema test
  // alone.
  static void register_schema(oa::SchemaRegistry& registry);
};
// The third argument is the property's description; spare and note go without one.
constexpr auto kWrittenFields =
    std::tuple{jb::field("inner", &Written::inner, "The inner one."), jb::field("spare", &Written::spare),
               jb::field("note", &Written::note), jb::field("label", &Written::label, "A label.")};
void Written::register_schema(oa::SchemaRegistry& registry) {
  // nullable_optionals marks the optional members as nullable in the schema. Outer is registered
  // without it and gets no such marks.
  jb::register_object_schema(registry, schema_name, "test::Written", kWrittenFields,
                             {.description = "A written body.", .nullable_optionals = true});
}

// Reads an Outer and gives "ok" or the error message. Bodies must be well-formed JSON, because
// boost::json::parse throws on bad syntax.
std::string parse_message(std::string_view text) {
  auto result = Outer::parse(boost::json::parse(text));
  return result ? std::string("ok") : result.error().message;
}

}  // namespace

TEST(JsonBody, ParseMessages) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // Suffixes run from the innermost type outward: an item without label names Inner, then
  // list_Inner, then Outer, and one bad item fails the whole list. For port, -1 and 1.5 are not
  // valid unsigned integers, whereas 65536 and 1e30 are whole but too large, so the messages
  // differ. The last row shows that 65535 still passes and that an unknown key is ignored.
  const Case cases[] = {
      {R"([1])", R"(Expected input type "Outer", found [1].)"},
      {R"({})", R"(Expected input type "string", found null. (occurred while parsing "Outer"))"},
      {R"({"name":null})", R"(Expected input type "string", found null. (occurred while parsing "Outer"))"},
      {R"({"name":{"a":[1,2.5,"x\n"]}})",
       R"(Expected input type "string", found {"a":[1,2.5,"x\n"]}. (occurred while parsing "Outer"))"},
      // The first failing property in declared order is the one reported.
      {R"({"name":"n","flag":"yes"})",
       R"(Expected input type "boolean", found "yes". (occurred while parsing "Outer"))"},
      {R"({"name":"n","flag":true})",
       R"(Expected input type "list_Inner", found null. (occurred while parsing "Outer"))"},
      {R"({"name":"n","flag":true,"items":[{"label":"a"},{}]})",
       R"(Expected input type "string", found null. (occurred while parsing "Inner"))"
       R"( (occurred while parsing "list_Inner") (occurred while parsing "Outer"))"},
      {R"({"name":"n","flag":true,"items":[7]})",
       R"(Expected input type "Inner", found 7. (occurred while parsing "list_Inner"))"
       R"( (occurred while parsing "Outer"))"},
      // Enumerations compare exactly.
      {R"({"name":"n","flag":true,"items":[],"colour":"Red"})",
       R"(Expected input type "Colour", found "Red". (occurred while parsing "Outer"))"},
      {R"({"name":"n","flag":true,"items":[],"colour":1})",
       R"(Expected input type "Colour", found 1. (occurred while parsing "Outer"))"},
      {R"({"name":"n","flag":true,"items":[],"port":-1})",
       R"(failed to parse "integer_uint16": invalid integer (occurred while parsing "Outer"))"},
      {R"({"name":"n","flag":true,"items":[],"port":1.5})",
       R"(failed to parse "integer_uint16": invalid integer (occurred while parsing "Outer"))"},
      {R"({"name":"n","flag":true,"items":[],"port":65536})",
       R"(failed to parse "integer_uint16": Only integers from 0 to 65535 are accepted. (occurred while parsing "Outer"))"},
      {R"({"name":"n","flag":true,"items":[],"port":1e30})",
       R"(failed to parse "integer_uint16": Only integers from 0 to 65535 are accepted. (occurred while parsing "Outer"))"},
      {R"({"name":"n","flag":true,"items":[],"port":"80"})",
       R"(Expected input type "integer_uint16", found "80". (occurred while parsing "Outer"))"},
      {R"({"name":"n","flag":true,"items":[],"port":65535,"colour":"darkBlue","extra":1})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_message(c.body), c.message) << c.body;
}

// Text is a JSON string only: a number or boolean is never stored as its text.
TEST(JsonBody, TextPropertiesRefuseValuesOfOtherTypes) {
  auto text = jb::Codec<std::string>::read(boost::json::parse(R"("x")"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "x");
  // The codec is called on its own here, so the messages lack the suffix that a surrounding object
  // adds.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"true", R"(Expected input type "string", found true.)"},
      {"12", R"(Expected input type "string", found 12.)"},
      {"1.5", R"(Expected input type "string", found 1.5.)"},
      {"[]", R"(Expected input type "string", found [].)"},
      {"{}", R"(Expected input type "string", found {}.)"},
  };
  for (const auto& [json, message] : refused) {
    auto value = jb::Codec<std::string>::read(boost::json::parse(json));
    ASSERT_FALSE(value) << json;
    EXPECT_EQ(value.error().message, message);
  }
}

TEST(JsonBody, OptionalsAbsentOrNullMeanNoValue) {
  // The empty piece leaves the key out and the other adds it as null. The object's closing brace
  // is appended after the piece, so both give valid JSON.
  for (std::string_view note : {"", R"(,"note":null)"}) {
    auto outer = Outer::parse(boost::json::parse(std::string(R"({"name":"n","flag":false,"items":[])") +
                                                 std::string(note) + "}"));
    ASSERT_TRUE(outer);
    EXPECT_FALSE(outer->note);
  }
}

TEST(JsonBody, WritesKeysInByteOrderAndNullForAbsentOptionals) {
  // note and port are left unset and must show as null rather than vanish from the output.
  Outer outer{.name = "n", .flag = true, .items = {Inner{"a"}}, .colour = Colour::DarkBlue};
  EXPECT_EQ(boost::json::serialize(to_json(outer)),
            R"({"colour":"darkBlue","flag":true,"items":[{"label":"a"}],"name":"n","note":null,"port":null})");
  // Byte order, not case-insensitive order: upper case sorts before lower case.
  auto sorted = jb::sorted_object({{"b", 1}, {"B", 2}, {"a", 3}, {"_", 4}});
  // The byte values are B 66, _ 95, a 97 and b 98, so the underscore falls between the two cases.
  EXPECT_EQ(boost::json::serialize(sorted), R"({"B":2,"_":4,"a":3,"b":1})");
}

// Written directly, an object's text is byte for byte what serializing its built value gives:
// every kind of member, optionals present and absent, and texts that need escaping.
struct Scalars {
  std::int64_t count{};
  std::uint64_t size{};
  vostrel_models::DateTime at{};
  std::optional<vostrel_models::DateTime> seen;
  std::string Z;
};
// Z is declared last but has to be written first, since its byte 90 sorts before the lower-case
// letters, which start at 97. A writer that kept declared order would fail on this table.
constexpr auto kScalarFields =
    std::tuple{jb::field("count", &Scalars::count), jb::field("size", &Scalars::size),
               jb::field("at", &Scalars::at), jb::field("seen", &Scalars::seen), jb::field("Z", &Scalars::Z)};

// Writes the value directly and also through write_object and serialize, and fails the test if the
// texts differ. Callers that ignore the returned text still get this comparison.
template <const auto& fields, class T>
std::string text_of(const T& value) {
  std::string out;
  jb::append_object<fields>(out, value);
  EXPECT_EQ(out, boost::json::serialize(jb::write_object(value, fields)));
  return out;
}

TEST(JsonBody, TextWrittenDirectlyIsTheSerializedValue) {
  EXPECT_EQ(
      text_of<kOuterFields>(
          Outer{.name = "n", .flag = true, .items = {Inner{"a"}}, .colour = Colour::DarkBlue}),
      R"({"colour":"darkBlue","flag":true,"items":[{"label":"a"}],"name":"n","note":null,"port":null})");
  // Covers a tab, quotes, a backslash, control bytes 1 and 31, byte 127 and a letter outside
  // ASCII, along with the largest port.
  text_of<kOuterFields>(
      Outer{.name = "tab\there \"quoted\" back\\slash \x01\x1f\x7f é", .note = "note\n", .port = 65535});
  // A default Outer has empty text, an empty list, a false flag and no optional values, so it
  // tests the empty forms.
  text_of<kOuterFields>(Outer{});
  using namespace std::chrono;
  const vostrel_models::DateTime at{sys_days{2026y / 12 / 18} + 6h + 30min + 123456us};
  // The int64 minimum is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal. size is the uint64 maximum, 2^64 - 1.
  text_of<kScalarFields>(Scalars{
      .count = -9223372036854775807 - 1, .size = 18446744073709551615u, .at = at, .seen = at, .Z = "z"});
  // seen stays unset here, so the direct writer has to produce null for an optional time.
  text_of<kScalarFields>(Scalars{.count = 7, .at = vostrel_models::DateTime{}});
}

TEST(JsonBody, StringsEscapedAsBoostJsonEscapesThem) {
  // The counter is an int because an eight-bit one could not reach 256 to end the loop. Bytes from
  // 128 up are not valid UTF-8 between "a" and "b", and must still come out just as serialize
  // gives them.
  for (int byte = 0; byte < 256; ++byte) {
    // Adding a char keeps byte 0 inside the string, where a C string would end at it.
    const std::string text = std::string("a") + static_cast<char>(byte) + "b";
    std::string out;
    jb::append_json_string(out, text);
    EXPECT_EQ(out, boost::json::serialize(boost::json::string(text))) << "byte " << byte;
  }
  // The function appends: text already in out stays, and an empty string still adds its two
  // quotes.
  std::string out = "kept ";
  jb::append_json_string(out, "");
  EXPECT_EQ(out, R"(kept "")");
}

TEST(JsonBody, RegistersObjectSchemasWithRequiredListAndReferences) {
  oa::SchemaRegistry registry;
  // Registering Outer must also record Inner and Colour, which are looked up below without being
  // registered here.
  jb::register_schema<Outer>(registry);
  const oa::SchemaRecord* outer = registry.find("Outer");
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->type, "object");
  EXPECT_EQ(outer->title, "Outer");
  // Required properties are the members that are not std::optional, in declared order.
  EXPECT_EQ(outer->required, (std::vector<std::string>{"name", "flag", "items"}));
  // An ASSERT, so that a wrong count ends the test before the indexing below could run out of
  // range.
  ASSERT_EQ(outer->properties.size(), 6u);
  EXPECT_EQ(outer->properties[3].first, "items");
  const auto& items = outer->properties[3].second;
  ASSERT_FALSE(items.is_reference());
  EXPECT_EQ(items.inline_record->type, "array");
  // The array's element is a reference by name, so Inner's properties are held once, in its own
  // record.
  EXPECT_EQ(items.inline_record->items->ref_name, "Inner");
  EXPECT_EQ(outer->properties[4].second.ref_name, "Colour");
  EXPECT_EQ(outer->properties[5].second.inline_record->format, "uint16");

  const oa::SchemaRecord* colour = registry.find("Colour");
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour->type, "string");
  EXPECT_EQ(colour->enum_values, (std::vector<std::string>{"red", "darkBlue"}));
  ASSERT_NE(registry.find("Inner"), nullptr);
  EXPECT_EQ(registry.find("Inner")->required, std::vector<std::string>{"label"});
  EXPECT_FALSE(registry.error());
}

TEST(JsonBody, PropertyDescriptionsAndNullableOptionals) {
  oa::SchemaRegistry registry;
  jb::register_schema<Written>(registry);
  // Both types refer to Inner, and sharing it in one registry must not count as a conflict, as the
  // last check shows.
  jb::register_schema<Outer>(registry);
  const oa::SchemaRecord* written = registry.find("Written");
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(written->description, "A written body.");
  EXPECT_EQ(written->required, (std::vector<std::string>{"inner", "label"}));
  ASSERT_EQ(written->properties.size(), 4u);
  // A reference cannot carry siblings: a described or nullable one is wrapped in an allOf.
  const auto& inner = written->properties[0].second;
  ASSERT_FALSE(inner.is_reference());
  EXPECT_EQ(inner.inline_record->description, "The inner one.");
  EXPECT_FALSE(inner.inline_record->nullable);
  ASSERT_EQ(inner.inline_record->all_of.size(), 1u);
  EXPECT_EQ(inner.inline_record->all_of[0].ref_name, "Inner");
  const auto& spare = written->properties[1].second;
  ASSERT_FALSE(spare.is_reference());
  // spare has no description, so being nullable is enough by itself to need the wrapper.
  EXPECT_TRUE(spare.inline_record->nullable);
  EXPECT_FALSE(spare.inline_record->description);
  ASSERT_EQ(spare.inline_record->all_of.size(), 1u);
  EXPECT_EQ(spare.inline_record->all_of[0].ref_name, "Inner");
  // Inline schemas take the marks themselves; a required member is never nullable.
  const auto& note = written->properties[2].second.inline_record;
  EXPECT_EQ(note->type, "string");
  EXPECT_TRUE(note->nullable);
  EXPECT_TRUE(note->all_of.empty());
  const auto& label = written->properties[3].second.inline_record;
  EXPECT_EQ(label->description, "A label.");
  EXPECT_FALSE(label->nullable);

  // Without the option nothing is marked and references stay plain.
  const oa::SchemaRecord* outer = registry.find("Outer");
  // Index 1 is note and index 4 is colour: both are optional in Outer.
  EXPECT_FALSE(outer->properties[1].second.inline_record->nullable);
  EXPECT_EQ(outer->properties[4].second.ref_name, "Colour");
  EXPECT_FALSE(registry.error());
}
