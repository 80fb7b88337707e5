/*
 * Validates JSON by walking a value and its schema together, recursing through references, allOf
 * parts, array items and object members. An empty string means a match; the first mismatch text is
 * handed straight up the recursion, while the path is extended on the way down. The overload for
 * body text parses it and checks it against the served document, which is fetched on first use and
 * then kept for the process.
 */
#include "tests/support/schema_check.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "tests/support/api_harness.hpp"

namespace vostrel_e2e {

namespace json = boost::json;

namespace {

// Tests presence and type at each level before descending, so a malformed document gives nullptr.
// The result points into `document` and must not outlive it.
const json::object* component(const json::object& document, std::string_view name) {
  const auto* components = document.if_contains("components");
  if (!components || !components->is_object()) return nullptr;
  const auto* schemas = components->as_object().if_contains("schemas");
  if (!schemas || !schemas->is_object()) return nullptr;
  const auto* schema = schemas->as_object().if_contains(name);
  return schema && schema->is_object() ? &schema->as_object() : nullptr;
}

std::string check(const json::object& document, const json::object& schema, const json::value& value,
                  const std::string& path);

std::string check_ref(const json::object& document, std::string_view ref, const json::value& value,
                      const std::string& path) {
  // Only references within the document resolve: "#/components/schemas/User" looks up "User". The
  // path stays as it is, since a reference adds no level to the value.
  constexpr std::string_view prefix = "#/components/schemas/";
  if (!ref.starts_with(prefix)) return path + ": unsupported reference " + std::string(ref);
  const auto* target = component(document, ref.substr(prefix.size()));
  if (!target) return path + ": no component schema " + std::string(ref);
  return check(document, *target, value, path);
}

std::string check(const json::object& document, const json::object& schema, const json::value& value,
                  const std::string& path) {
  // A reference replaces the whole schema: keywords beside it, nullable included, are not read,
  // and the target's own decide.
  if (const auto* ref = schema.if_contains("$ref")) return check_ref(document, ref->as_string(), value, path);
  // Null is settled before allOf and type, so a nullable schema accepts it without asking its
  // parts.
  if (value.is_null()) {
    const auto* nullable = schema.if_contains("nullable");
    return nullable && nullable->is_bool() && nullable->as_bool() ? std::string()
                                                                   : path + ": null where the schema is not nullable";
  }
  // Each part must accept the whole value; a type beside allOf is then checked as well.
  if (const auto* all_of = schema.if_contains("allOf")) {
    for (const auto& part : all_of->as_array()) {
      if (auto bad = check(document, part.as_object(), value, path); !bad.empty()) return bad;
    }
  }
  const auto* type = schema.if_contains("type");
  if (!type) return {};  // any value, or only what allOf says
  const std::string_view t = type->as_string();
  if (t == "string") {
    if (!value.is_string()) return path + ": expected a string, got " + json::serialize(value);
    // The enum is consulted for strings only; the other types ignore it.
    if (const auto* values = schema.if_contains("enum")) {
      for (const auto& allowed : values->as_array())
        if (allowed == value) return {};
      return path + ": " + json::serialize(value) + " is not among the enum values";
    }
    return {};
  }
  if (t == "boolean") return value.is_bool() ? std::string() : path + ": expected a boolean";
  // The parser keeps 3 as an integer and 3.0 as a double, so 3.0 fails here but passes as a
  // number. Values above the int64 range arrive as uint64.
  if (t == "integer") return value.is_int64() || value.is_uint64() ? std::string() : path + ": expected an integer";
  if (t == "number") return value.is_number() ? std::string() : path + ": expected a number";
  if (t == "array") {
    if (!value.is_array()) return path + ": expected an array";
    const auto* items = schema.if_contains("items");
    if (!items) return path + ": array schema without items";
    // Counts items for the path: the second item of "$.channels" is checked as "$.channels[1]".
    std::size_t i = 0;
    for (const auto& item : value.as_array()) {
      if (auto bad = check(document, items->as_object(), item, path + "[" + std::to_string(i++) + "]"); !bad.empty())
        return bad;
    }
    return {};
  }
  if (t != "object") return path + ": unsupported schema type " + std::string(t);
  if (!value.is_object()) return path + ": expected an object";
  const auto& object = value.as_object();
  // Stands in when the schema has no properties, so such a schema accepts no members at all.
  static const json::object no_properties;
  const auto* properties = schema.if_contains("properties");
  const auto& named = properties ? properties->as_object() : no_properties;
  // Only presence is tested here; a required member that is null passes this step and is judged by
  // its own schema below.
  if (const auto* required = schema.if_contains("required")) {
    for (const auto& name : required->as_array()) {
      const auto* member = object.if_contains(name.as_string());
      if (!member) return path + ": missing required member " + std::string(name.as_string());
    }
  }
  for (const auto& [key, member] : object) {
    const auto* property = named.if_contains(key);
    if (!property) return path + ": member " + std::string(key) + " is not named by the schema";
    if (auto bad = check(document, property->as_object(), member, path + "." + std::string(key)); !bad.empty())
      return bad;
  }
  return {};
}

}  // namespace

const json::object& api_document() {
  // Initialised once, on the first call. A failed fetch or parse is kept too: the document is then
  // an empty object, and later lookups report a missing component schema.
  static const json::object document = [] {
    auto r = request("GET", shared_api().url("/api/docs/openapi.json"));
    EXPECT_EQ(r.status, 200) << r.body;
    boost::system::error_code ec;
    auto parsed = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body.substr(0, 200);
    return ec || !parsed.is_object() ? json::object() : parsed.as_object();
  }();
  return document;
}

std::string schema_mismatch(const json::object& document, std::string_view schema_name, const json::value& value) {
  const auto* schema = component(document, schema_name);
  if (!schema) return "no component schema " + std::string(schema_name);
  return check(document, *schema, value, "$");
}

std::string schema_mismatch(std::string_view schema_name, const std::string& body) {
  boost::system::error_code ec;
  // The error_code overload turns malformed text into a mismatch string instead of an exception.
  auto value = json::parse(body, ec);
  if (ec) return "not JSON: " + body.substr(0, 200);
  return schema_mismatch(api_document(), schema_name, value);
}

}  // namespace vostrel_e2e
