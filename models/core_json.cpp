/*
 * Supplies the JSON forms of the basic values that other bodies are built from (ids, times, user
 * references, profiles and permissions). The codecs turn a single value into a JSON string and,
 * when reading, first check that the JSON is a string and then hand its text to the matching
 * parser. The identity and auth bodies are objects driven by field tuples. Permissions also have a
 * stored list form, whose reader reports plain strings, while the codecs and body parsers report
 * ParseResult errors.
 */
#include "models/core_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "models/json_body.hpp"

namespace vostrel_models::json_body {

// Handles the JSON type and leaves the text to read_uuid7_param, so an id in a body and an id
// given as plain text are judged by the same rule and give the same error.
ParseResult<uuid7::Uuid7> Codec<uuid7::Uuid7>::read(const boost::json::value& value) {
  const auto* text = value.if_string();
  if (text == nullptr) return std::unexpected(wrong_type(type_name(), value));
  return read_uuid7_param(std::string_view(*text));
}
// Must stay the counterpart of the parse_base62 call in read_uuid7_param; changing the text form
// on one side alone would make ids that were written here unreadable.
boost::json::value Codec<uuid7::Uuid7>::write(const uuid7::Uuid7& value) {
  return boost::json::string(value.to_base62());
}
// The registry goes unused because the schema is placed inline wherever an id occurs, not
// registered under a name.
openapi::SchemaRef Codec<uuid7::Uuid7>::schema(openapi::SchemaRegistry&) {
  return openapi::SchemaRef::inline_schema(openapi::uuid7_schema());
}

ParseResult<uuid7::Uuid7> read_uuid7_param(std::string_view text) {
  auto id = uuid7::Uuid7::parse_base62(text);
  if (!id) return std::unexpected(custom_parse("string_uuid7_base62", uuid7::message(id.error())));
  return *id;
}

// Keeps two failures apart: the number 5 gives the wrong-type error, while the string "yesterday"
// gets as far as the RFC 3339 parser and carries that parser's message.
ParseResult<DateTime> Codec<DateTime>::read(const boost::json::value& value) {
  const auto* text = value.if_string();
  if (text == nullptr) return std::unexpected(wrong_type(type_name(), value));
  auto time = vostrel_common::parse_rfc3339(std::string_view(*text));
  if (!time) return std::unexpected(custom_parse(type_name(), vostrel_common::message(time.error())));
  return *time;
}
boost::json::value Codec<DateTime>::write(const DateTime& value) {
  return boost::json::string(vostrel_common::to_rfc3339(value));
}
openapi::SchemaRef Codec<DateTime>::schema(openapi::SchemaRegistry&) {
  return openapi::SchemaRef::inline_schema(openapi::date_time_schema());
}

// Written in hyphenated form, unlike Uuid7, which travels as base62; the two id types are not
// interchangeable in JSON.
boost::json::value Codec<PlainUuid>::write(const PlainUuid& value) { return boost::json::string(value.to_hyphenated()); }
openapi::SchemaRef Codec<PlainUuid>::schema(openapi::SchemaRegistry&) {
  return openapi::SchemaRef::inline_schema(openapi::uuid_schema());
}

}  // namespace vostrel_models::json_body

namespace vostrel_models::identity {

namespace jb = json_body;

namespace {
constexpr auto kUserRefFields =
    std::tuple{jb::field("username", &UserRef::username), jb::field("homeServer", &UserRef::home_server)};
// Used for the schema and for writing; unlike UserRef, a profile has no parse here.
constexpr auto kProfileFields =
    std::tuple{jb::field("user", &UserProfile::user), jb::field("description", &UserProfile::description),
               jb::field("status", &UserProfile::status), jb::field("avatar", &UserProfile::avatar)};
}  // namespace

void UserRef::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::identity::UserRef", kUserRefFields,
      {.description =
           "Canonical user identity: `username` + `home_server` (wire form `username@home_server`)."});
}
jb::ParseResult<UserRef> UserRef::parse(const boost::json::value& value) {
  return jb::read_object<UserRef>(value, schema_name, kUserRefFields);
}
boost::json::value to_json(const UserRef& ref) { return jb::write_object(ref, kUserRefFields); }

void UserProfile::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::identity::UserProfile", kProfileFields,
      {.description = "Public profile for a user (no email or other private account fields).",
       .nullable_optionals = true});
}
boost::json::value to_json(const UserProfile& profile) { return jb::write_object(profile, kProfileFields); }

}  // namespace vostrel_models::identity

namespace vostrel_models::auth {

namespace jb = json_body;

namespace {
constexpr auto kPermissionFields =
    std::tuple{jb::field("entity", &Permission::entity), jb::field("action", &Permission::action),
               jb::field("instance", &Permission::instance)};
}  // namespace

void Permission::register_schema(openapi::SchemaRegistry& registry) {
  jb::register_object_schema(
      registry, schema_name, "vostrel_models::auth::Permission", kPermissionFields,
      {.description = "Single permission: `entity:action:instance` (JSON `entity`, `action`, `instance`)."});
}
jb::ParseResult<Permission> Permission::parse(const boost::json::value& value) {
  return jb::read_object<Permission>(value, schema_name, kPermissionFields);
}
boost::json::value to_json(const Permission& permission) { return jb::write_object(permission, kPermissionFields); }

// Keeps the order and any duplicates of the input; an empty list is stored as "[]", which reads
// back as an empty list.
std::string permissions_to_stored(std::span<const Permission> permissions) {
  boost::json::array out;
  out.reserve(permissions.size());
  for (const Permission& permission : permissions) out.push_back(to_json(permission));
  return boost::json::serialize(out);
}

// All or nothing: the first bad element fails the whole read, so a caller never gets a shortened
// permission list. Keys other than the three are ignored.
std::expected<std::vector<Permission>, std::string> permissions_from_stored(std::string_view json_text) {
  boost::system::error_code ec;
  // The error_code overload reports malformed text through ec; the overload without it would throw
  // instead of giving the caller a description.
  const boost::json::value parsed_value = boost::json::parse(json_text, ec);
  if (ec) return std::unexpected("permission list: " + ec.message());
  const boost::json::value* parsed = &parsed_value;
  const auto* array = parsed->if_array();
  if (array == nullptr) return std::unexpected("permission list: expected an array, found " + jb::compact_text(*parsed));
  std::vector<Permission> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    const auto* object = element.if_object();
    if (object == nullptr) return std::unexpected("permission: expected an object, found " + jb::compact_text(element));
    const auto* entity = object->if_contains("entity");
    const auto* action = object->if_contains("action");
    const auto* instance = object->if_contains("instance");
    // Tests presence alone. A key holding null counts as present and is refused further down, so
    // `"entity": null` is reported as an unknown entity, not as missing.
    if (entity == nullptr || action == nullptr || instance == nullptr) {
      return std::unexpected("permission: missing entity, action or instance in " + jb::compact_text(element));
    }
    std::optional<PermissionEntity> kind;
    // A non-string entity leaves kind empty, so the number 7 gets the same message as a name that
    // is not recognised.
    if (entity->is_string()) kind = entity_from_name(std::string_view(entity->get_string()));
    if (!kind) return std::unexpected("permission: unknown entity " + jb::compact_text(*entity));
    // Checks the type and not the content: an empty action or instance is accepted as it stands.
    if (!action->is_string() || !instance->is_string()) {
      return std::unexpected("permission: action and instance must be strings in " + jb::compact_text(element));
    }
    // Filled by position. Action and instance are both strings, so swapping them would still
    // compile and quietly change what the permission means.
    out.push_back(Permission{*kind, std::string(action->get_string()), std::string(instance->get_string())});
  }
  return out;
}

}  // namespace vostrel_models::auth
