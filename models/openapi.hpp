#pragma once
// The registry of named OpenAPI component schemas that body types and enumerations register into
// while the API document is built. One registry per build; not thread-safe (one task builds it).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vostrel_models::openapi {

struct SchemaRecord;

// A property's or array element's schema: a reference to a named component schema, or inline.
struct SchemaRef {
  std::string ref_name;                  // set: written as {"$ref": "#/components/schemas/<name>"}
  std::shared_ptr<SchemaRecord> inline_record;  // set when not a reference

  static SchemaRef reference(std::string name) { return SchemaRef{std::move(name), nullptr}; }
  static SchemaRef inline_schema(SchemaRecord record);
  bool is_reference() const { return !ref_name.empty(); }
};

// One schema object. Fields are written as JSON keys in this order, each only when set.
struct SchemaRecord {
  std::string type;  // "object", "string", "array", "boolean", "integer"; "" = any value; "fake" = placeholder
  std::optional<std::string> format;
  bool nullable = false;  // written as "nullable": true
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, SchemaRef>> properties;
  std::optional<SchemaRef> items;
  std::vector<std::string> enum_values;
  std::vector<SchemaRef> all_of;  // written as "allOf"
  // The full name of the type that built the record; empty on placeholders and inline records.
  std::string type_identity;
};

inline SchemaRef SchemaRef::inline_schema(SchemaRecord record) {
  return SchemaRef{{}, std::make_shared<SchemaRecord>(std::move(record))};
}

class SchemaRegistry {
 public:
  using Builder = std::function<SchemaRecord(SchemaRegistry&)>;

  // Registers `name` once per registry: a placeholder first (so self-references terminate), then
  // the built record. The same identity again is a no-op; a different identity under a taken name
  // records the collision, which `error()` then reports, and leaves the stored record alone.
  void register_schema(std::string_view name, std::string_view type_identity, const Builder& build);

  const SchemaRecord* find(std::string_view name) const;
  const std::map<std::string, SchemaRecord, std::less<>>& records() const { return records_; }
  // The first construction fault met, such as "`A` and `B` have the same OpenAPI name `N`".
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::map<std::string, SchemaRecord, std::less<>> records_;
  std::optional<std::string> error_;
};

// Property schemas of the standard field types.
SchemaRecord string_schema();
SchemaRecord boolean_schema();
SchemaRecord integer_schema(std::string format);  // "int64", "uint16", "uint64"
SchemaRecord uuid_schema();                       // standard UUID text
SchemaRecord date_time_schema();
SchemaRecord uuid7_schema();  // base62 identifier, described, no format
SchemaRecord any_schema();
SchemaRecord array_schema(SchemaRef items);

}  // namespace vostrel_models::openapi
