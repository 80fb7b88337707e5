/*
 * Pins user_search_tsquery to a table of inputs and expected prefix queries: words split at white
 * space, characters outside the allowed set dropped, and nullopt when no word is left.
 */
#include <gtest/gtest.h>

#include "db/user.hpp"

namespace vostrel_db::user {
namespace {

TEST(UserSearchTsquery, WorkedExamples) {
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  // Zoë gives only Zo: the two UTF-8 bytes of ë are dropped, not turned into e.
  const Case cases[] = {
      {"  alice  ", "alice:*"},
      {"Ann-Marie O'Neil", "Ann-Marie:* & ONeil:*"},
      {"x_y.z 42", "x_y.z:* & 42:*"},
      {"Zo\xc3\xab", "Zo:*"},
      {"a|b & c", "ab:* & c:*"},
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"!!! ???", std::nullopt},
      // Non-ASCII white space separates words (no-break space, ideographic space).
      {"bob\xc2\xa0" "carol\xe3\x80\x80" "dave", "bob:* & carol:* & dave:*"},
      {"u@host.test", "u@host.test:*"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_search_tsquery(c.input), c.want) << c.input;
}

}  // namespace
}  // namespace vostrel_db::user
