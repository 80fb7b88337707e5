#include "common/log.hpp"

#include <gtest/gtest.h>

namespace {

using spdlog::level::level_enum;
using vostrel_common::log::parse_log_filter;

TEST(LogFilter, DirectivesInSpdlogSyntax) {
  struct Case {
    const char* text;
    level_enum global;
    std::map<std::string, level_enum> per_logger;
    std::vector<std::string> invalid;
  };
  const Case cases[] = {
      {"", level_enum::info, {}, {}},
      {"debug", level_enum::debug, {}, {}},
      {"WARN,vostrel_server::tls=trace", level_enum::warn, {{"vostrel_server::tls", level_enum::trace}}, {}},
      {"loud, x=off ,=debug,y=nope",
       level_enum::info,
       {{"x", level_enum::off}},
       {"loud", "=debug", "y=nope"}},
  };
  for (const auto& c : cases) {
    auto f = parse_log_filter(c.text);
    EXPECT_EQ(f.global, c.global) << c.text;
    EXPECT_EQ(f.per_logger, c.per_logger) << c.text;
    EXPECT_EQ(f.invalid, c.invalid) << c.text;
  }
}

TEST(LogFilter, EventTextCarriesNamedFields) {
  EXPECT_EQ(vostrel_common::log::event_text("API server ready", {{"api_authority", "127.0.0.1:4442"}}),
            "API server ready api_authority=127.0.0.1:4442");
}

}  // namespace
