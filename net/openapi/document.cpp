/*
 * Turns the descriptions supplied by operation groups into one indented OpenAPI JSON text.
 * `document_json` first lets the groups fill a `DocumentRegistry`, then merges their paths,
 * follows schema references from the operations, and finally builds a Boost.JSON tree that
 * `write_pretty` prints. The `write_` helpers produce parts of that tree, while the `collect_`
 * helpers gather the schema names it refers to. JSON objects keep insertion order, so the order of
 * assignments here is the order of members in the output.
 */
#include "net/openapi/document.hpp"

#include <algorithm>
#include <cctype>
#include <boost/json.hpp>
#include <deque>
#include <set>

namespace vostrel_net::openapi {

namespace json = boost::json;
using vostrel_common::fail;
using vostrel_common::Result;

namespace {

// Prepended to a schema name to form a reference: `User` gives `#/components/schemas/User`. It has
// to match the place where `document_json` puts the schemas.
constexpr std::string_view kRefPrefix = "#/components/schemas/";

// Declared ahead because records and references write each other recursively.
json::value write_ref(const SchemaRef& ref);

// Members that are unset, empty or false are left out rather than written as null or empty values.
// Nested inline records are expanded in place, but a named reference is written only as its name,
// so named schemas may refer to each other in a cycle without endless recursion.
json::object write_record(const SchemaRecord& record) {
  json::object out;
  if (!record.type.empty()) out["type"] = record.type;
  if (record.format) out["format"] = *record.format;
  if (record.nullable) out["nullable"] = true;
  if (record.title) out["title"] = *record.title;
  if (record.description) out["description"] = *record.description;
  if (!record.required.empty()) {
    json::array required;
    for (const auto& name : record.required) required.emplace_back(name);
    out["required"] = std::move(required);
  }
  if (!record.properties.empty()) {
    json::object properties;
    for (const auto& [name, ref] : record.properties) properties[name] = write_ref(ref);
    out["properties"] = std::move(properties);
  }
  if (record.items) out["items"] = write_ref(*record.items);
  if (!record.enum_values.empty()) {
    json::array values;
    for (const auto& value : record.enum_values) values.emplace_back(value);
    out["enum"] = std::move(values);
  }
  if (!record.all_of.empty()) {
    json::array all_of;
    for (const auto& ref : record.all_of) all_of.push_back(write_ref(ref));
    out["allOf"] = std::move(all_of);
  }
  return out;
}

json::value write_ref(const SchemaRef& ref) {
  if (ref.is_reference()) {
    json::object out;
    out["$ref"] = std::string(kRefPrefix) + ref.ref_name;
    return out;
  }
  if (ref.inline_record) return write_record(*ref.inline_record);
  // Neither a name nor an inline record: the empty schema `{}`, which in OpenAPI accepts any
  // value.
  return json::object();
}

void collect_refs(const SchemaRecord& record, std::deque<std::string>& pending);

// Queues a name without looking it up; the loop in `document_json` resolves it later. Inline
// records have no name of their own, so they are searched at once for the names inside them.
void collect_ref(const SchemaRef& ref, std::deque<std::string>& pending) {
  if (ref.is_reference()) {
    pending.push_back(ref.ref_name);
    return;
  }
  if (!ref.inline_record) return;
  collect_refs(*ref.inline_record, pending);
}

// Must visit the same three places where `write_record` emits references: properties, items and
// `allOf`. A reference written but not collected here could point to a schema that is absent from
// the document.
void collect_refs(const SchemaRecord& record, std::deque<std::string>& pending) {
  for (const auto& [_, property] : record.properties) collect_ref(property, pending);
  if (record.items) collect_ref(*record.items, pending);
  for (const auto& part : record.all_of) collect_ref(part, pending);
}

json::object write_content(const std::vector<MediaContent>& content) {
  json::object out;
  for (const auto& media : content) {
    json::object entry;
    entry["schema"] = write_ref(media.schema);
    // Keyed by media type, so a repeated type replaces the earlier entry.
    out[media.media_type] = std::move(entry);
  }
  return out;
}

json::object write_operation(const Operation& op) {
  json::object out;
  if (!op.tags.empty()) {
    json::array tags;
    for (const auto& tag : op.tags) tags.emplace_back(tag);
    out["tags"] = std::move(tags);
  }
  if (op.summary) out["summary"] = *op.summary;
  if (op.description) out["description"] = *op.description;
  out["operationId"] = op.operation_id;
  if (!op.parameters.empty()) {
    json::array parameters;
    for (const auto& p : op.parameters) {
      json::object param;
      param["name"] = p.name;
      param["in"] = p.in;
      if (p.description) param["description"] = *p.description;
      param["required"] = p.required;
      param["schema"] = write_ref(p.schema);
      parameters.push_back(std::move(param));
    }
    out["parameters"] = std::move(parameters);
  }
  if (op.request_body) {
    json::object body;
    if (op.request_body->description) body["description"] = *op.request_body->description;
    body["content"] = write_content(op.request_body->content);
    body["required"] = op.request_body->required;
    out["requestBody"] = std::move(body);
  }
  // Written even when empty, because OpenAPI requires `responses` in an operation. Entries are
  // keyed by status, so of two with the same status the later one stays.
  json::object responses;
  for (const auto& r : op.responses) {
    json::object response;
    response["description"] = r.description;
    if (!r.content.empty()) response["content"] = write_content(r.content);
    responses[r.status] = std::move(response);
  }
  out["responses"] = std::move(responses);
  if (!op.security.empty()) {
    json::array security;
    for (const auto& name : op.security) {
      json::object requirement;
      // The empty array means that no scopes are asked for; a requirement looks like
      // `{"TokenBasedAuth": []}`.
      requirement[name] = json::array();
      security.push_back(std::move(requirement));
    }
    out["security"] = std::move(security);
  }
  if (op.deprecated) out["deprecated"] = true;
  return out;
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// The caller has already placed the cursor, so the opening bracket gets no indentation; `depth` is
// the level of the closing one, and children go one level deeper. At depth 0, the member `a` of an
// object is indented by two spaces, and the elements of an array in `a` by four. No line break
// follows the value.
void write_pretty(const json::value& value, std::string& out, int depth) {
  if (value.is_object()) {
    const auto& object = value.get_object();
    if (object.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& member : object) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      // Serializing the key as a JSON string adds the quotes and escapes special characters.
      out += json::serialize(json::string(member.key()));
      out += ": ";
      write_pretty(member.value(), out, depth + 1);
    }
    out += "\n";
    indent(out, depth);
    out += "}";
  } else if (value.is_array()) {
    const auto& array = value.get_array();
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& element : array) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      write_pretty(element, out, depth + 1);
    }
    out += "\n";
    indent(out, depth);
    out += "]";
  } else {
    out += json::serialize(value);
  }
}

}  // namespace

SecurityScheme token_based_auth_scheme() {
  return SecurityScheme{
      "apiKey", "Authorization", "header",
      "Uses JWT access tokens passed in via `Authorization` header. Both `Bearer` and `DPoP` token\n"
      "schemes are accepted."};
}

// The first registration of a name wins; a later scheme under the same name is dropped even if its
// contents differ. Several groups can therefore register the same scheme.
void DocumentRegistry::add_security_scheme(std::string_view name, SecurityScheme scheme) {
  for (const auto& [existing, _] : schemes_) {
    if (existing == name) return;
  }
  schemes_.emplace_back(std::string(name), std::move(scheme));
}

void DocumentRegistry::add_tag(std::string_view name) {
  if (std::find(tags_.begin(), tags_.end(), name) == tags_.end()) tags_.emplace_back(name);
}

std::vector<std::string> DocumentRegistry::tags() const {
  // Sorts a copy, so the registry itself keeps registration order.
  auto sorted = tags_;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// Plain concatenation with no slash added: `/api/v1/users` and `/{userRef}` give
// `/api/v1/users/{userRef}`, so the suffix has to bring its own leading slash.
std::string join_path(std::string_view prefix, std::string_view suffix) {
  if (suffix == "/") return std::string(prefix);
  return std::string(prefix) + std::string(suffix);
}

OpenApiService::OpenApiService(Info info, std::vector<std::shared_ptr<const OperationGroup>> groups)
    : info_(std::move(info)), groups_(std::move(groups)) {}

// Stops at the first group that fails; the partly filled router is then discarded and only the
// error returned.
Result<std::shared_ptr<rest::Router>> OpenApiService::routes() const {
  auto router = std::make_shared<rest::Router>();
  for (const auto& group : groups_) {
    auto added = group->add_routes(*router);
    if (!added)
      return std::unexpected(std::move(added.error()).context("add the routes of an operation group"));
  }
  return router;
}

std::vector<rest::RouteKey> body_routes(const std::vector<PathItem>& items, std::string_view media_type) {
  std::vector<rest::RouteKey> out;
  for (const auto& item : items) {
    for (const auto& op : item.operations) {
      if (!op.request_body) continue;
      for (const auto& content : op.request_body->content) {
        if (content.media_type != media_type) continue;
        std::string method = op.method;
        // Operations store methods in lower case, while route keys need upper case. The `unsigned
        // char` parameter matters because `toupper` is undefined for negative values.
        std::transform(method.begin(), method.end(), method.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        out.push_back({std::move(method), item.path});
        // One match is enough; going on could add the same route twice if the media type were
        // listed again.
        break;
      }
    }
  }
  return out;
}

Result<std::string> OpenApiService::document_json() const {
  DocumentRegistry registry;
  for (const auto& group : groups_) group->register_items(registry);
  // Registration reports no result of its own, so a schema error is picked up here, after all
  // groups have run and before anything relies on the registry.
  if (registry.schemas().error()) return fail(*registry.schemas().error());

  // Paths in first-occurrence order; a path described by several groups gathers their operations.
  std::vector<PathItem> paths;
  for (const auto& group : groups_) {
    // `meta()` returns by value and the loop keeps that temporary alive, so the items can be moved
    // from.
    for (auto& item : group->meta()) {
      auto it =
          std::find_if(paths.begin(), paths.end(), [&](const PathItem& p) { return p.path == item.path; });
      if (it == paths.end()) {
        paths.push_back(std::move(item));
      } else {
        // If one group describes `get` on a path and another `post` on the same path, both end up
        // under a single path entry.
        for (auto& op : item.operations) it->operations.push_back(std::move(op));
      }
    }
  }

  // Schemas that some operation reaches, directly or through other schemas.
  std::deque<std::string> pending;
  for (const auto& item : paths) {
    for (const auto& op : item.operations) {
      for (const auto& p : op.parameters) collect_ref(p.schema, pending);
      if (op.request_body) {
        for (const auto& media : op.request_body->content) collect_ref(media.schema, pending);
      }
      for (const auto& r : op.responses) {
        for (const auto& media : r.content) collect_ref(media.schema, pending);
      }
    }
  }
  std::set<std::string, std::less<>> reached;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    // A name already handled is skipped, which also ends cycles: with A referring to B and B to A,
    // the second A is dropped here and the queue runs empty.
    if (!reached.insert(name).second) continue;
    const SchemaRecord* record = registry.schemas().find(name);
    // A dangling reference fails the whole document, so each `$ref` reached from an operation has
    // its target among the written schemas.
    if (record == nullptr) return fail("schema `" + name + "` is referred to but not registered");
    collect_refs(*record, pending);
  }

  json::object doc;
  doc["openapi"] = "3.0.0";
  json::object info;
  info["title"] = info_.title;
  if (info_.description) info["description"] = *info_.description;
  info["version"] = info_.version;
  doc["info"] = std::move(info);
  auto tag_names = registry.tags();
  if (!tag_names.empty()) {
    json::array tags;
    for (const auto& name : tag_names) {
      json::object tag;
      tag["name"] = name;
      tags.push_back(std::move(tag));
    }
    doc["tags"] = std::move(tags);
  }
  json::object path_objects;
  for (const auto& item : paths) {
    json::object operations;
    // The method is used as the key exactly as stored, which is why it must be lower case. Two
    // operations with the same path and method leave only the later one.
    for (const auto& op : item.operations) operations[op.method] = write_operation(op);
    path_objects[item.path] = std::move(operations);
  }
  doc["paths"] = std::move(path_objects);

  json::object components;
  json::object schemas;
  // Walks the registry rather than `reached`, so the output follows the registry's order and not
  // the order of discovery. Schemas that no operation leads to are left out.
  for (const auto& [name, record] : registry.schemas().records()) {
    if (reached.contains(name)) schemas[name] = write_record(record);
  }
  if (!schemas.empty()) components["schemas"] = std::move(schemas);
  if (!registry.security_schemes().empty()) {
    json::object schemes;
    // Unlike schemas, security schemes are written whether or not an operation names them.
    for (const auto& [name, scheme] : registry.security_schemes()) {
      json::object entry;
      entry["type"] = scheme.type;
      if (scheme.description) entry["description"] = *scheme.description;
      entry["name"] = scheme.name;
      entry["in"] = scheme.in;
      schemes[name] = std::move(entry);
    }
    components["securitySchemes"] = std::move(schemes);
  }
  if (!components.empty()) doc["components"] = std::move(components);

  std::string out;
  write_pretty(doc, out, 0);
  return out;
}

std::string pretty_json(std::string_view compact_json) {
  boost::system::error_code ec;
  // The error-code overload reports malformed input through `ec` instead of throwing, which allows
  // the fallback to the original text.
  json::value value = json::parse(compact_json, ec);
  if (ec) return std::string(compact_json);
  std::string out;
  write_pretty(value, out, 0);
  return out;
}

}  // namespace vostrel_net::openapi
