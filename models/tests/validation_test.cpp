/*
 * Checks how a single validation failure is written as text, and how failures gathered under keys
 * are merged and reported. Nested sets get their keys prefixed as they are merged outwards, so a
 * key in the outermost set spells the full path to the property.
 */
#include "models/validation.hpp"

#include <gtest/gtest.h>

namespace {

using vostrel_models::validation::Param;
using vostrel_models::validation::ValidationError;
using vostrel_models::validation::ValidationErrors;

TEST(Validation, FailureTexts) {
  EXPECT_EQ(ValidationError::with_message("length", "username length invalid").text(),
            "username length invalid");
  // Without a message the text is built from code and parameters. A quote inside a value is
  // escaped, and a bound that was not given is left out, as the missing min below shows.
  EXPECT_EQ(ValidationError::length(1, 64, "a\"b").text(),
            "Validation error: length [min: 1, max: 64, value: \"a\\\"b\"]");
  EXPECT_EQ(ValidationError::with_params("email", {Param{"value", std::string("x")}}).text(),
            "Validation error: email [value: \"x\"]");
  EXPECT_EQ(ValidationError::length(std::nullopt, 10, "").text(),
            "Validation error: length [max: 10, value: \"\"]");
}

TEST(Validation, ReportJoinsFailuresPerKeyAndLinesByLineFeed) {
  ValidationErrors errors;
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(errors.report(), "");
  errors.add("username", "length", "username length invalid");
  errors.add("username", "user_ref_at", "username and home_server must not contain '@'");
  errors.add("home_server", "length", "home_server length invalid");
  EXPECT_FALSE(errors.empty());
  // Keys come out sorted: home_server was added last but is reported first. Failures within a key
  // keep their order of arrival.
  EXPECT_EQ(errors.report(),
            "home_server: home_server length invalid\n"
            "username: username length invalid, username and home_server must not contain '@'");
}

TEST(Validation, NestedAndListElementKeys) {
  ValidationErrors inner;
  inner.add("username", "length", "username length invalid");

  ValidationErrors deeper;
  deeper.merge_nested("owner", inner);

  ValidationErrors outer;
  outer.merge_indexed("memberlist", 1, inner);
  // The second merge prefixes a key that has a prefix already: "username" became "owner.username"
  // and now becomes "body.owner.username".
  outer.merge_nested("body", deeper);
  outer.add("homeServer", "format", "camelCase key");  // hand-written checks use JSON names
  ASSERT_NE(outer.find("memberlist[1].username"), nullptr);
  ASSERT_NE(outer.find("body.owner.username"), nullptr);
  ASSERT_NE(outer.find("homeServer"), nullptr);
  EXPECT_EQ(outer.find("username"), nullptr);
  EXPECT_EQ(outer.fields().size(), 3u);
}

TEST(Validation, MergeKeepsOrderWithinKey) {
  ValidationErrors a;
  a.add("name", "length", "first");
  ValidationErrors b;
  b.add("name", "other", "second");
  b.add("description", "length", "third");
  a.merge(b);
  ASSERT_NE(a.find("name"), nullptr);
  // Merging appends to a key that both sets hold and does not replace its failures.
  ASSERT_EQ(a.find("name")->size(), 2u);
  EXPECT_EQ((*a.find("name"))[0].text(), "first");
  EXPECT_EQ((*a.find("name"))[1].text(), "second");
  EXPECT_EQ(a.report(), "description: third\nname: first, second");
}

}  // namespace
