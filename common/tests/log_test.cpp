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

TEST(LogEventText, CarriesNamedFields) {
  EXPECT_EQ(vostrel_common::log::event_text("API server ready", {{"api_authority", "127.0.0.1:4442"}}),
            "API server ready api_authority=127.0.0.1:4442");
  EXPECT_EQ(vostrel_common::log::event_text("m", {{"a", "1"}, {"b", ""}}), "m a=1 b=\"\"");
  EXPECT_EQ(vostrel_common::log::event_text("no fields", {}), "no fields");
}

TEST(LogEventText, ValuesArePlainOnlyWhenNothingNeedsQuoting) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"ab:cd:0f", "ab:cd:0f"},
      {"vostrel_events::producer", "vostrel_events::producer"},
      {"", "\"\""},
      {"rabbitmq basic_publish", "\"rabbitmq basic_publish\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"one\ntwo\r\tx", "\"one\\ntwo\\r\\tx\""},
      {std::string("nul\0\x1b\x7f", 6), "\"nul\\u0000\\u001b\\u007f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vostrel_common::log::event_text("m", {{"k", c.value}}), "m k=" + c.written) << c.value;
  }
}

TEST(LogCapture, KeepsEventsWrittenWhileAlive) {
  using vostrel_common::log::Capture;
  vostrel_common::log::info("vostrel_common::log_test", "before");
  Capture outer;
  {
    Capture inner;
    vostrel_common::log::warn("vostrel_common::log_test", "during", {{"error", "timed out"}});
    vostrel_common::log::debug("vostrel_common::log_test", "below the level");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"warning vostrel_common::log_test during error=\"timed out\""});
  }
  vostrel_common::log::error("vostrel_common::log_test", "after", {{"queue", "q1"}});
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"warning vostrel_common::log_test during error=\"timed out\"",
                                                     "error vostrel_common::log_test after queue=q1"}));
  EXPECT_EQ(outer.matching("queue=q1").size(), 1u);
  outer.clear();
  EXPECT_TRUE(outer.lines().empty());
}

}  // namespace
