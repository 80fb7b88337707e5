#pragma once
// The REST body framework on Boost.JSON: the parse messages, value codecs and the readers,
// writers and schema builders of objects described by a field list. Include it from .cpp files;
// body headers include models/json_fwd.hpp.
//
// Reading follows the body conventions: a missing required property reads as null, an optional
// one absent or null is no value, the first failing property in declared order ends parsing and
// every enclosing type (object, list) appends one context suffix. Writing puts an object's keys
// in ascending byte order and writes absent optionals as null.
//
// A body describes its JSON properties once, in declared order, and derives the rest:
//   constexpr auto kFields = std::tuple{field("name", &Foo::name), field("roleIds", &Foo::role_ids)};
//   ParseResult<Foo> Foo::parse(const boost::json::value& v) { return read_object<Foo>(v, schema_name, kFields); }
//   boost::json::value to_json(const Foo& foo) { return write_object(foo, kFields); }
//   void Foo::register_schema(SchemaRegistry& r) { register_object_schema(r, schema_name, "ns::Foo", kFields); }
// A std::optional member is an optional property (not in the schema's required list); every
// other member is required. Member types need a Codec: std::string (text), bool, std::uint16_t,
// std::int64_t and std::uint64_t (written only), Uuid7, DateTime, PlainUuid (written only),
// boost::json::value (any), described enumerations, bodies, and std::vector of any of these.

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/time_text.hpp"
#include "models/body_types.hpp"
#include "models/json_fwd.hpp"
#include "models/openapi.hpp"
#include "models/uuid7.hpp"

namespace vostrel_models::json_body {

// ---- messages -------------------------------------------------------------------------------

// The value as compact JSON text, numbers in their shortest form ("1.5", "1e20", "7").
std::string compact_text(const boost::json::value& value);

// "Expected input type \"<type>\", found <compact JSON>."
ParseError wrong_type(std::string_view type_name, const boost::json::value& found);
// "failed to parse \"<type>\": <reason>"
ParseError custom_parse(std::string_view type_name, std::string_view reason);
// Appends " (occurred while parsing \"<type>\")".
ParseError with_context(ParseError error, std::string_view enclosing_type);

// Parses JSON text, refusing an object in which a key occurs twice (for stored forms and peer
// documents, whose readers must not let a later duplicate win). The error describes the fault.
std::expected<boost::json::value, std::string> parse_strict(std::string_view text);

// ---- value codecs ---------------------------------------------------------------------------
// Codec<T> gives type_name(), read(value), write(value) and schema(registry) for one value type.

// Text: a JSON string only; any other value is the wrong type.
template <>
struct Codec<std::string> {
  static std::string type_name() { return "string"; }
  static ParseResult<std::string> read(const boost::json::value& value);
  static boost::json::value write(const std::string& value);
  static openapi::SchemaRef schema(openapi::SchemaRegistry&);
};

template <>
struct Codec<bool> {
  static std::string type_name() { return "boolean"; }
  static ParseResult<bool> read(const boost::json::value& value);
  static boost::json::value write(bool value);
  static openapi::SchemaRef schema(openapi::SchemaRegistry&);
};

// Port numbers: a non-negative JSON integer up to 65535.
template <>
struct Codec<std::uint16_t> {
  static std::string type_name() { return "integer_uint16"; }
  static ParseResult<std::uint16_t> read(const boost::json::value& value);
  static boost::json::value write(std::uint16_t value);
  static openapi::SchemaRef schema(openapi::SchemaRegistry&);
};

// Written only (counts and sizes).
template <>
struct Codec<std::int64_t> {
  static std::string type_name() { return "integer_int64"; }
  static boost::json::value write(std::int64_t value);
  static openapi::SchemaRef schema(openapi::SchemaRegistry&);
};

template <>
struct Codec<std::uint64_t> {
  static std::string type_name() { return "integer_uint64"; }
  static boost::json::value write(std::uint64_t value);
  static openapi::SchemaRef schema(openapi::SchemaRegistry&);
};

// Type name "string_uuid7_base62": only a JSON string, read as base62; a bad text gives the
// custom parse message with the Uuid7ParseError message as reason.
template <>
struct Codec<uuid7::Uuid7> {
  static std::string type_name() { return "string_uuid7_base62"; }
  static ParseResult<uuid7::Uuid7> read(const boost::json::value& value);
  static boost::json::value write(const uuid7::Uuid7& value);
  static openapi::SchemaRef schema(openapi::SchemaRegistry&);
};

// Type name "string_date-time": a JSON string holding an RFC 3339 date-time with any offset.
template <>
struct Codec<DateTime> {
  static std::string type_name() { return "string_date-time"; }
  static ParseResult<DateTime> read(const boost::json::value& value);
  static boost::json::value write(const DateTime& value);
  static openapi::SchemaRef schema(openapi::SchemaRegistry&);
};

// Written only: the hyphenated lower-case text of 36 characters.
template <>
struct Codec<PlainUuid> {
  static std::string type_name() { return "string_uuid"; }
  static boost::json::value write(const PlainUuid& value);
  static openapi::SchemaRef schema(openapi::SchemaRegistry&);
};

// Any JSON value, taken unchanged; a missing property reads as null.
template <>
struct Codec<boost::json::value> {
  static std::string type_name() { return "any"; }
  static ParseResult<boost::json::value> read(const boost::json::value& value) { return value; }
  static boost::json::value write(const boost::json::value& value) { return value; }
  static openapi::SchemaRef schema(openapi::SchemaRegistry&);
};

template <DescribedEnum E>
struct Codec<E> {
  static std::string type_name() { return std::string(describe_enum(E{}).schema_name); }
  static ParseResult<E> read(const boost::json::value& value) {
    if (const auto* text = value.if_string()) {
      if (auto found = enum_from_name<E>(std::string_view(*text))) return *found;
    }
    return std::unexpected(wrong_type(type_name(), value));
  }
  static boost::json::value write(E value) { return boost::json::string(enum_name(value)); }
  static openapi::SchemaRef schema(openapi::SchemaRegistry& registry);
};

template <class T>
concept Body = requires {
  { T::schema_name } -> std::convertible_to<std::string_view>;
  { T::register_schema(std::declval<openapi::SchemaRegistry&>()) };
};

template <Body T>
struct Codec<T> {
  static std::string type_name() { return std::string(T::schema_name); }
  static ParseResult<T> read(const boost::json::value& value) { return T::parse(value); }
  static boost::json::value write(const T& value) { return to_json(value); }
  static openapi::SchemaRef schema(openapi::SchemaRegistry& registry) {
    T::register_schema(registry);
    return openapi::SchemaRef::reference(std::string(T::schema_name));
  }
};

// A list: the JSON array of its elements, type name "list_" and the element's name.
template <class T>
struct Codec<std::vector<T>> {
  static std::string type_name() { return "list_" + Codec<T>::type_name(); }
  static ParseResult<std::vector<T>> read(const boost::json::value& value) {
    const auto* array = value.if_array();
    if (array == nullptr) return std::unexpected(wrong_type(type_name(), value));
    std::vector<T> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
      auto item = Codec<T>::read(element);
      if (!item) return std::unexpected(with_context(std::move(item.error()), type_name()));
      out.push_back(std::move(*item));
    }
    return out;
  }
  static boost::json::value write(const std::vector<T>& value) {
    boost::json::array out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(Codec<T>::write(element));
    return out;
  }
  static openapi::SchemaRef schema(openapi::SchemaRegistry& registry) {
    return openapi::SchemaRef::inline_schema(openapi::array_schema(Codec<T>::schema(registry)));
  }
};

// Registers an enumeration as a string schema with its names in declared order.
template <DescribedEnum E>
void register_enum_schema(openapi::SchemaRegistry& registry, std::string_view type_identity) {
  constexpr auto description = describe_enum(E{});
  registry.register_schema(description.schema_name, type_identity, [](openapi::SchemaRegistry&) {
    constexpr auto description = describe_enum(E{});
    openapi::SchemaRecord record = openapi::string_schema();
    if (!description.description.empty()) record.description = std::string(description.description);
    for (auto name : description.names) record.enum_values.emplace_back(name);
    return record;
  });
}

// The type identity of an enumeration's schema: its schema name in the models namespace.
// Enumerations have distinct schema names, so this identifies them well enough.
template <DescribedEnum E>
openapi::SchemaRef Codec<E>::schema(openapi::SchemaRegistry& registry) {
  constexpr auto description = describe_enum(E{});
  register_enum_schema<E>(registry, std::string("vostrel_models::") + std::string(description.schema_name));
  return openapi::SchemaRef::reference(std::string(description.schema_name));
}

// ---- objects described by a field list ------------------------------------------------------

template <class Owner, class Member>
struct Field {
  std::string_view json_name;
  Member Owner::*member;
  std::string_view description = {};  // the property's own description in the schema; none when empty
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view json_name, Member Owner::*member,
                                     std::string_view description = {}) {
  return {json_name, member, description};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using element = T;
};

const boost::json::value& null_value();

// Reads one property; the first failure is kept in `error` and later fields are skipped.
template <class Owner, class Member>
bool read_field(const boost::json::object& object, const Field<Owner, Member>& f, Owner& out,
                std::optional<ParseError>& error) {
  const boost::json::value* found = object.if_contains(f.json_name);
  if constexpr (IsOptional<Member>::value) {
    if (found == nullptr || found->is_null()) {
      (out.*f.member).reset();
      return true;
    }
    auto value = Codec<typename IsOptional<Member>::element>::read(*found);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    out.*f.member = std::move(*value);
  } else {
    auto value = Codec<Member>::read(found != nullptr ? *found : null_value());
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    out.*f.member = std::move(*value);
  }
  return true;
}

// Reads an object of type T: a JSON object else the wrong-type message for `type_name`; the
// first failing field's message gains the context suffix of `type_name`.
template <class T, class... Fields>
ParseResult<T> read_object(const boost::json::value& value, std::string_view type_name,
                           const std::tuple<Fields...>& fields) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::unexpected(wrong_type(type_name, value));
  T out{};
  std::optional<ParseError> error;
  std::apply([&](const auto&... f) { (read_field(*object, f, out, error) && ...); }, fields);
  if (error) return std::unexpected(with_context(std::move(*error), type_name));
  return out;
}

// Builds an object from (key, value) pairs, keys in ascending byte order.
boost::json::value sorted_object(std::vector<std::pair<std::string_view, boost::json::value>> entries);

template <class Member>
boost::json::value write_member(const Member& member) {
  if constexpr (IsOptional<Member>::value) {
    if (!member) return nullptr;
    return Codec<typename IsOptional<Member>::element>::write(*member);
  } else {
    return Codec<Member>::write(member);
  }
}

template <class T, class... Fields>
boost::json::value write_object(const T& value, const std::tuple<Fields...>& fields) {
  std::vector<std::pair<std::string_view, boost::json::value>> entries;
  entries.reserve(sizeof...(Fields));
  std::apply([&](const auto&... f) { (entries.emplace_back(f.json_name, write_member(value.*f.member)), ...); },
             fields);
  return sorted_object(std::move(entries));
}

// ---- text written directly ------------------------------------------------------------------
// The same text that boost::json::serialize gives for what write_object builds, appended to
// `out` without building the value first (`append_object<kFields>(text, foo)`): for answers on hot
// paths, where the value would only be serialized and dropped.

// A JSON string: quotes, backslashes and control characters escaped; every other byte as it is.
void append_json_string(std::string& out, std::string_view text);

template <class T>
void append_json(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    append_json_string(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                       std::is_same_v<T, std::uint16_t>) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    // Digits and "-:T.+": nothing in it is escaped.
    out += '"';
    vostrel_common::append_rfc3339(out, value);
    out += '"';
  } else {
    out += boost::json::serialize(Codec<T>::write(value));
  }
}

template <class Member>
void append_member(std::string& out, const Member& member) {
  if constexpr (IsOptional<Member>::value) {
    if (!member) {
      out += "null";
      return;
    }
    append_json(out, *member);
  } else {
    append_json(out, member);
  }
}

template <const auto& fields, std::size_t I, class T>
void append_field(std::string& out, const T& value) {
  append_member(out, value.*std::get<I>(fields).member);
}

// The object of a field list with static storage (`append_object<kFields>(text, foo)`), whose keys
// must differ, as an object's do.
template <const auto& fields, class T>
void append_object(std::string& out, const T& value) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Each key written once, as `"key":`, with the field it names, in the keys' byte order.
    static const auto keys = [] {
      std::array<std::pair<std::string_view, std::size_t>, sizeof...(I)> sorted{
          std::pair{std::get<I>(fields).json_name, I}...};
      std::sort(sorted.begin(), sorted.end());
      std::array<std::pair<std::string, std::size_t>, sizeof...(I)> written;
      for (std::size_t k = 0; k < sorted.size(); ++k) {
        append_json_string(written[k].first, sorted[k].first);
        written[k].first += ':';
        written[k].second = sorted[k].second;
      }
      return written;
    }();
    static constexpr void (*writers[])(std::string&, const T&) = {&append_field<fields, I, T>...};
    out += '{';
    for (std::size_t k = 0; k < n; ++k) {
      if (k != 0) out += ',';
      out += keys[k].first;
      writers[keys[k].second](out, value);
    }
    out += '}';
  }
  (std::make_index_sequence<n>{});
}

// How an object schema is written beyond its fields.
struct ObjectSchemaOptions {
  std::string_view description = {};  // none when empty
  // The body is written in answers, which write an absent optional as null: its optional
  // properties are marked nullable so that a strict client accepts those nulls.
  bool nullable_optionals = false;
};

// A property's schema with its own description and nullable mark laid over the type's schema. An
// inline schema takes them itself; a reference cannot carry siblings, so it is wrapped in an
// inline schema whose allOf holds the reference.
openapi::SchemaRef property_schema(openapi::SchemaRef type_schema, std::string_view description,
                                   bool nullable);

template <class Owner, class Member>
void add_property_schema(openapi::SchemaRegistry& registry, openapi::SchemaRecord& record,
                         const Field<Owner, Member>& f, const ObjectSchemaOptions& options = {}) {
  if constexpr (IsOptional<Member>::value) {
    auto schema = Codec<typename IsOptional<Member>::element>::schema(registry);
    record.properties.emplace_back(std::string(f.json_name), property_schema(std::move(schema), f.description,
                                                                             options.nullable_optionals));
  } else {
    record.properties.emplace_back(std::string(f.json_name),
                                   property_schema(Codec<Member>::schema(registry), f.description, false));
    record.required.emplace_back(f.json_name);
  }
}

// Registers the object schema of a field list: title, properties in declared order (named types
// registered first and referred to, standard types inline) and the non-optional fields as required.
template <class... Fields>
void register_object_schema(openapi::SchemaRegistry& registry, std::string_view schema_name,
                            std::string_view type_identity, const std::tuple<Fields...>& fields,
                            ObjectSchemaOptions options = {}) {
  registry.register_schema(schema_name, type_identity, [&](openapi::SchemaRegistry& r) {
    openapi::SchemaRecord record{.type = "object", .title = std::string(schema_name)};
    if (!options.description.empty()) record.description = std::string(options.description);
    std::apply([&](const auto&... f) { (add_property_schema(r, record, f, options), ...); }, fields);
    return record;
  });
}

// Registers T's schema whether T is a body or an enumeration.
template <class T>
void register_schema(openapi::SchemaRegistry& registry) {
  (void)Codec<T>::schema(registry);
}

}  // namespace vostrel_models::json_body
