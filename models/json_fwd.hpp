#pragma once
// The light half of the REST body framework: what body headers need to declare their parse,
// write and schema hooks without pulling in Boost.JSON. The machinery is models/json_body.hpp,
// which only the .cpp files that read or write bodies include.
//
// A body type T offers:
//   static constexpr std::string_view schema_name;              the name in messages and the registry
//   static void register_schema(openapi::SchemaRegistry&);       registers T and what it nests
//   static ParseResult<T> parse(const boost::json::value&);       request bodies only
//   boost::json::value to_json(const T&);                         free function, response bodies only
// An enumeration E that travels as one of fixed names offers, in its own namespace,
//   constexpr json_body::EnumDescription<N> describe_enum(E);    value i has names[i]

#include <array>
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vostrel_models::openapi {
class SchemaRegistry;
}

namespace vostrel_models::json_body {

// A value that could not be read: the whole message as the API core reports it.
struct ParseError {
  std::string message;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

// Value codecs, specialised in models/json_body.hpp and models/core_json.hpp.
template <class T>
struct Codec;

template <std::size_t N>
struct EnumDescription {
  std::string_view schema_name;
  std::array<std::string_view, N> names;
  std::string_view description = {};  // the schema's description; none when empty
};

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires(E e) { describe_enum(e); };

// The JSON name of an enumeration value; the empty text for a value outside the description.
template <DescribedEnum E>
constexpr std::string_view enum_name(E value) {
  constexpr auto description = describe_enum(E{});
  const auto index = static_cast<std::size_t>(value);
  return index < description.names.size() ? description.names[index] : std::string_view{};
}

// The value whose name equals `name` byte for byte.
template <DescribedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  constexpr auto description = describe_enum(E{});
  for (std::size_t i = 0; i < description.names.size(); ++i) {
    if (description.names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace vostrel_models::json_body
