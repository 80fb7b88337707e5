/*
 * Exercises a schema registry through the builders it calls. A builder receives the registry, so
 * it can register and look up schemas while its own is still being built. The tests pin one build
 * per name and an error when two type identities claim that name.
 */
#include "models/openapi.hpp"

#include <gtest/gtest.h>

using namespace vostrel_models::openapi;

TEST(SchemaRegistry, BuildsEachNameOnceAndLetsSelfReferencesTerminate) {
  SchemaRegistry registry;
  int builds = 0;
  // The lambda captures its own variable by reference, which is why it is a named Builder and not
  // auto.
  SchemaRegistry::Builder node = [&](SchemaRegistry& r) {
    ++builds;
    // A type that refers to itself finds its own placeholder and returns at once.
    r.register_schema("Node", "ns::Node", node);
    EXPECT_EQ(r.find("Node")->type, "fake");
    SchemaRecord rec{.type = "object", .title = "Node"};
    rec.properties.emplace_back("next", SchemaRef::reference("Node"));
    return rec;
  };
  registry.register_schema("Node", "ns::Node", node);
  registry.register_schema("Node", "ns::Node", node);
  EXPECT_EQ(builds, 1);
  ASSERT_NE(registry.find("Node"), nullptr);
  EXPECT_EQ(registry.find("Node")->type, "object");
  EXPECT_EQ(registry.find("Node")->type_identity, "ns::Node");
  EXPECT_FALSE(registry.error());
}

TEST(SchemaRegistry, TwoTypesUnderOneNameAreReported) {
  SchemaRegistry registry;
  auto build = [](SchemaRegistry&) { return string_schema(); };
  registry.register_schema("Status", "a::Status", build);
  registry.register_schema("Status", "b::Status", build);
  ASSERT_TRUE(registry.error());
  EXPECT_EQ(*registry.error(), "`a::Status` and `b::Status` have the same OpenAPI name `Status`");
  // The first registration stays in place after the clash.
  EXPECT_EQ(registry.find("Status")->type_identity, "a::Status");
}
