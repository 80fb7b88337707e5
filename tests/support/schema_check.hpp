#pragma once
// Checks an answer's JSON against a component schema of the served OpenAPI document: every
// member named by the schema's properties, every required member present, and the types (with
// references, allOf, arrays and formats of ids) as the document gives them. Null only where the
// schema is nullable, which is how the document marks a member that answers write as null.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace vostrel_e2e {

// The served document of the shared API process (fetched once).
const boost::json::object& api_document();

// "" when `value` matches the component schema `schema_name`, else the first mismatch with its
// JSON path ("$.channels[0].sessions: missing required member screenshares").
std::string schema_mismatch(const boost::json::object& document, std::string_view schema_name,
                            const boost::json::value& value);
// The same for a body text that must parse as JSON.
std::string schema_mismatch(std::string_view schema_name, const std::string& body);

}  // namespace vostrel_e2e
