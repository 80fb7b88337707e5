/*
 * Keeps a map of named schema records and supplies small factories for common field schemas.
 * Registering a name stores a placeholder, runs the caller's builder on the same registry so that
 * it can register the names it depends on, then swaps the result in. Only the first name collision
 * is kept as the error.
 */
#include "models/openapi.hpp"

#include <fmt/format.h>

namespace vostrel_models::openapi {

void SchemaRegistry::register_schema(std::string_view name, std::string_view type_identity,
                                     const Builder& build) {
  if (auto it = records_.find(name); it != records_.end()) {
    const std::string& stored = it->second.type_identity;
    // An empty stored identity marks a placeholder still being built, so a builder that reaches
    // its own name again returns without reporting a collision.
    if (!stored.empty() && stored != type_identity && !error_) {
      error_ = fmt::format("`{}` and `{}` have the same OpenAPI name `{}`", stored, type_identity, name);
    }
    return;
  }
  SchemaRecord placeholder;
  placeholder.type = "fake";
  records_.emplace(std::string(name), std::move(placeholder));
  SchemaRecord built = build(*this);
  // Set after the builder returns, so later collision checks compare the identity given at
  // registration.
  built.type_identity = std::string(type_identity);
  // Look up again: the builder may have inserted other names meanwhile.
  records_.find(name)->second = std::move(built);
}

const SchemaRecord* SchemaRegistry::find(std::string_view name) const {
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : &it->second;
}

SchemaRecord string_schema() { return SchemaRecord{.type = "string"}; }
SchemaRecord boolean_schema() { return SchemaRecord{.type = "boolean"}; }
SchemaRecord integer_schema(std::string format) {
  return SchemaRecord{.type = "integer", .format = std::move(format)};
}
SchemaRecord uuid_schema() { return SchemaRecord{.type = "string", .format = "uuid"}; }
SchemaRecord date_time_schema() { return SchemaRecord{.type = "string", .format = "date-time"}; }
SchemaRecord uuid7_schema() {
  return SchemaRecord{.type = "string",
                      .description = "Base62-encoded UUID (u128 from RFC UUID wire bytes, MSB first)."};
}
SchemaRecord any_schema() { return SchemaRecord{}; }
SchemaRecord array_schema(SchemaRef items) {
  return SchemaRecord{.type = "array", .items = std::move(items)};
}

}  // namespace vostrel_models::openapi
