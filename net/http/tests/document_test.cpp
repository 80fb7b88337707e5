/*
 * Builds OpenAPI documents from small hand-made operation groups and checks which parts come
 * through. Each group hands over its path items and a callback that registers schemas and tags;
 * the service joins the groups and returns the document as text or an error. The checks cover
 * schema reachability, path merging, tag order, name collisions, dangling references and the
 * joining of path pieces.
 */
#include "net/openapi/document.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

using namespace vostrel_net;
using openapi::DocumentRegistry;
using openapi::SchemaRecord;
using openapi::SchemaRef;

SchemaRecord object(std::string title, std::vector<std::pair<std::string, SchemaRef>> properties) {
  SchemaRecord record;
  record.type = "object";
  record.title = std::move(title);
  record.properties = std::move(properties);
  return record;
}

// A group described by plain data: its paths, and what it registers.
class Group final : public openapi::OperationGroup {
 public:
  Group(std::vector<openapi::PathItem> paths, std::function<void(DocumentRegistry&)> registrar)
      : paths_(std::move(paths)), registrar_(std::move(registrar)) {}
  // Succeeds without adding a route, which is enough because these tests ask the service for its
  // document and not for its routes.
  vostrel_common::Result<void> add_routes(rest::Router&) const override { return {}; }
  std::vector<openapi::PathItem> meta() const override { return paths_; }
  void register_items(DocumentRegistry& registry) const override { registrar_(registry); }

 private:
  std::vector<openapi::PathItem> paths_;
  std::function<void(DocumentRegistry&)> registrar_;
};

openapi::Operation get_returning(std::string id, std::string schema) {
  openapi::Operation op;
  op.method = "get";
  op.operation_id = std::move(id);
  openapi::ResponseDoc response;
  // Refers to the schema by name alone and does not check that it is registered, which lets a test
  // below point to "Missing".
  response.content = {{"application/json; charset=utf-8", SchemaRef::reference(std::move(schema))}};
  op.responses = {response};
  return op;
}

void register_chain(DocumentRegistry& registry) {
  auto& schemas = registry.schemas();
  // The builder of Outer registers Inner and Wrapped itself, through the registry it is handed, so
  // the test also covers schemas that arrive by nested registration.
  schemas.register_schema("Outer", "t::Outer", [](auto& r) {
    r.register_schema("Inner", "t::Inner", [](auto&) { return object("Inner", {}); });
    r.register_schema("Wrapped", "t::Wrapped", [](auto&) { return object("Wrapped", {}); });
    // In OpenAPI 3.0 the keywords next to a $ref are ignored, so a nullable reference puts the
    // $ref inside allOf and nullable beside it.
    SchemaRecord nullable_ref{.nullable = true, .all_of = {SchemaRef::reference("Wrapped")}};
    return object("Outer", {{"items", SchemaRef::inline_schema(vostrel_models::openapi::array_schema(
                                          SchemaRef::reference("Inner")))},
                            {"maybe", SchemaRef::inline_schema(std::move(nullable_ref))}});
  });
  schemas.register_schema("Lonely", "t::Lonely", [](auto&) { return object("Lonely", {}); });
  // Zeta comes before Alpha and is added twice. The expected list of Alpha, Beta, Zeta thus shows
  // sorting and the removal of doubles, with Beta coming from the other group.
  registry.add_tag("Zeta");
  registry.add_tag("Alpha");
  registry.add_tag("Zeta");
}

TEST(OpenApiDocument, KeepsOnlyReachedSchemasAndMergesPaths) {
  auto first = std::make_shared<Group>(
      std::vector<openapi::PathItem>{{"/things", {get_returning("things_get", "Outer")}}}, register_chain);
  openapi::Operation post = get_returning("things_post", "Outer");
  // Both groups describe /things, one with get and one with post, and the document must join them
  // into one path entry with two members.
  post.method = "post";
  auto second = std::make_shared<Group>(
      std::vector<openapi::PathItem>{{"/more", {get_returning("more_get", "Outer")}}, {"/things", {post}}},
      [](DocumentRegistry& registry) { registry.add_tag("Beta"); });
  openapi::OpenApiService service({"T", "1", std::nullopt}, {first, second});
  auto text = service.document_json();
  ASSERT_TRUE(text) << text.error().report();
  auto doc = boost::json::parse(*text).as_object();

  const auto& schemas = doc["components"].as_object()["schemas"].as_object();
  std::vector<std::string> names;
  for (const auto& member : schemas) names.emplace_back(member.key());
  // "Lonely" is unreached; "Wrapped" is reached only through an allOf.
  EXPECT_EQ(names, (std::vector<std::string>{"Inner", "Outer", "Wrapped"}));
  EXPECT_EQ(boost::json::serialize(schemas.at("Outer").at("properties").at("maybe")),
            R"({"nullable":true,"allOf":[{"$ref":"#/components/schemas/Wrapped"}]})");

  std::vector<std::string> tags;
  for (const auto& tag : doc["tags"].as_array()) tags.emplace_back(tag.as_object().at("name").as_string());
  EXPECT_EQ(tags, (std::vector<std::string>{"Alpha", "Beta", "Zeta"}));

  std::vector<std::string> paths;
  // Unlike the tags, paths are expected in the order they were first met: /things from the first
  // group stays ahead of /more.
  for (const auto& member : doc["paths"].as_object()) paths.emplace_back(member.key());
  EXPECT_EQ(paths, (std::vector<std::string>{"/things", "/more"}));
  EXPECT_EQ(doc["paths"].as_object()["/things"].as_object().size(), 2u);

  // Searches the text itself, because parsing would lose the line breaks and indentation that are
  // checked here.
  EXPECT_NE(text->find(R"("items": {
              "$ref": "#/components/schemas/Inner"
            })"),
            std::string::npos)
      << *text;
}

TEST(OpenApiDocument, ConstructionFaultsStopTheBuild) {
  auto colliding = std::make_shared<Group>(std::vector<openapi::PathItem>{}, [](DocumentRegistry& registry) {
    // One name with two different type identifiers is a collision. It is reported through the
    // result of document_json, with both identifiers in the message.
    registry.schemas().register_schema("Same", "t::A", [](auto&) { return object("Same", {}); });
    registry.schemas().register_schema("Same", "t::B", [](auto&) { return object("Same", {}); });
  });
  auto collided = openapi::OpenApiService({"T", "1", std::nullopt}, {colliding}).document_json();
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error().message(), "`t::A` and `t::B` have the same OpenAPI name `Same`");

  // The operation refers to Missing while the callback registers nothing, so the reference has no
  // target and the build must fail.
  auto dangling = std::make_shared<Group>(
      std::vector<openapi::PathItem>{{"/x", {get_returning("x", "Missing")}}}, [](DocumentRegistry&) {});
  EXPECT_FALSE(openapi::OpenApiService({"T", "1", std::nullopt}, {dangling}).document_json());
}

TEST(OpenApiDocument, JoinsGroupPrefixAndSuffix) {
  // A suffix of "/" stands for the prefix itself, so no trailing slash is left on the path.
  EXPECT_EQ(openapi::join_path("/api/v1/users", "/"), "/api/v1/users");
  EXPECT_EQ(openapi::join_path("/api/v1/users", "/me"), "/api/v1/users/me");
}

}  // namespace
